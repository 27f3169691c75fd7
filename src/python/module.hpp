// Module initialisation shared by the product module and the test-only module.
#pragma once

#include "python/log_bridge.hpp"
#include "python/py.hpp"

namespace orvia::python {

// Runs the module's start-up on a freshly created module object: creates the exception classes
// (once per process), installs the log bridge, writes the version line (with `entry` as its source
// location) and registers the classes and functions in order. Returns 0, or -1 with an exception
// set: in any interpreter but the main one ImportError, before anything is made.
int init_module(PyObject* module, SourceLocation entry);

}  // namespace orvia::python
