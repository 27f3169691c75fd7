// Entry point of the product module orvia_sdk._orvia_sdk.
//
// The interpreter calls PyInit__orvia_sdk, which hands it the module definition (multi-phase
// initialisation: no per-module state, no method table, no hooks, one execution step). The
// interpreter then creates the module object and runs the execution step, `init_module`, which
// installs the log bridge, writes the version line and registers every class and function.
#include "python/module.hpp"

namespace {

int exec_module(PyObject* module);

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_orvia_sdk", "", 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

// The version line names this file and this line as its source.
int exec_module(PyObject* module) {
    return orvia::python::init_module(module, {__FILE__, __LINE__});
}

}  // namespace

PyMODINIT_FUNC PyInit__orvia_sdk() {
    return PyModuleDef_Init(&module_def);
}
