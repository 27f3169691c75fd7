// Entry point of the product module orvia_sdk._orvia_sdk.
#include "python/module.hpp"

namespace {

int exec_module(PyObject* module) { return orvia::python::init_module(module); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_orvia_sdk", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__orvia_sdk() { return PyModuleDef_Init(&module_def); }
