#include "python/module.hpp"

namespace orvia::python {

int init_module(PyObject* module) {
    PyObject* all = PyList_New(0);
    if (all == nullptr) return -1;
    return PyModule_AddObject(module, "__all__", all) == 0 ? 0 : (Py_DECREF(all), -1);
}

}  // namespace orvia::python
