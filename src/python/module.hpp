// Module initialisation shared by the product module and the test-only module.
#pragma once

#include <Python.h>

namespace orvia::python {

// Runs the module's start-up on a freshly created module object; returns 0 or -1 with an
// exception set.
int init_module(PyObject* module);

}  // namespace orvia::python
