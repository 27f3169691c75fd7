/*
 * Builds the module's export table and binds it to a module. One list, registry_table.inc, is
 * expanded twice under different macro definitions: first into declarations, then into table rows,
 * so both follow the same order.
 */
#include "python/registry.hpp"

#include <array>

namespace orvia::python {

#define ORVIA_CLASS(name) PyTypeObject* class_##name();
#define ORVIA_FUNCTION(name) const PyMethodDef* function_##name();
#include "python/registry_table.inc"
#undef ORVIA_CLASS
#undef ORVIA_FUNCTION

namespace {

// Each row sets exactly one of the two pointers, and register_exports tells classes from functions
// by testing make_class.
constexpr Export kModuleExports[] = {
#define ORVIA_CLASS(name) {#name, &class_##name, nullptr},
#define ORVIA_FUNCTION(name) {#name, nullptr, &function_##name},
#include "python/registry_table.inc"
#undef ORVIA_CLASS
#undef ORVIA_FUNCTION
};

}  // namespace

std::span<const Export> module_exports() {
    return kModuleExports;
}

void register_exports(PyObject* module, std::span<const Export> exports) {
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // The failed lookup leaves a Python exception set, which must be cleared before further
        // API calls.
        PyErr_Clear();
        all = check(PyList_New(0));
        check_status(PyObject_SetAttrString(module, "__all__", all.get()));
    }
    Ref module_name = check(PyModule_GetNameObject(module));
    for (const Export& entry : exports) {
        Ref object;
        if (entry.make_class != nullptr) {
            object = Ref::borrow(reinterpret_cast<PyObject*>(entry.make_class()));
        } else {
            object = check(PyCFunction_NewEx(const_cast<PyMethodDef*>(entry.method()), module,
                                             module_name.get()));
        }
        Ref name;
        if (entry.make_class != nullptr) {
            name = check(PyUnicode_FromString(entry.name));
        } else {
            // A function is bound under the name in its method record, not under entry.name, which
            // serves classes only.
            name = check(PyObject_GetAttrString(object.get(), "__name__"));
        }
        check_status(PyList_Append(all.get(), name.get()));
        check_status(PyObject_SetAttr(module, name.get(), object.get()));
    }
}

}  // namespace orvia::python
