#include "python/module.hpp"

#include "common/quiet_thread.hpp"
#include "log/targets.hpp"
#include "python/bind.hpp"
#include "python/data_path.hpp"
#include "python/registry.hpp"

namespace orvia::python {

int init_module(PyObject* module, SourceLocation entry) {
    // The module's state (run times, log bridge, exception classes) serves one interpreter, the
    // main one (id 0): another is refused before anything of it is made or touched.
    if (PyInterpreterState_GetID(PyInterpreterState_Get()) != 0) {
        PyErr_SetString(PyExc_ImportError, "orvia_sdk works in the main interpreter only");
        return -1;
    }
    return boundary_status([&] {
        create_exception_types();
        if (!PyModule_Check(module)) raise(PyExc_TypeError, "init_module needs a module object");
        install_log_bridge();
        constexpr std::string_view kTarget = log::target::py_module;
        if (log::enabled(log::Level::Info, kTarget)) {
            log_with_location(log::Level::Info, kTarget, entry,
                              "orvia_sdk version: " ORVIA_SDK_VERSION);
        }
        register_finalization_hook();
        register_held_counts_hook();
        // Callables and log handlers run on the module's threads get the importing thread's mask.
        record_application_signals();
        install_data_path();
        register_exports(module, module_exports());
        // What pickled enum members and records load through; not one of the names of __all__.
        add_restore_function(module);
        // Found where its __module__ says, so that a pickled range error loads again; not one of
        // the names of __all__.
        check_status(
            PyModule_AddObjectRef(module, "ArgumentRangeError", argument_range_error_type()));
        return 0;
    });
}

}  // namespace orvia::python
