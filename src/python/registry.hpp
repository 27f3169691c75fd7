// Registration of the module's classes and functions, in the order of registry_table.inc.
#pragma once

#include <span>

#include "python/py.hpp"

namespace orvia::python {

// One registered name: a class (its class object, made on first use) or a function (its method
// record, which must live for the process).
struct Export {
    const char* name;
    PyTypeObject* (*make_class)();
    const PyMethodDef* (*method)();
};

// The product module's exports, in registration order.
std::span<const Export> module_exports();

// Binds each export to `module` and appends its name to `__all__` (created on first use).
void register_exports(PyObject* module, std::span<const Export> exports);

}  // namespace orvia::python

// Defines the export of the C++ function `name` (see registry_table.inc). In a process forked
// after the module started its threads it refuses (bind.hpp), unless exported as thread-free.
#define ORVIA_EXPORT_FUNCTION_IN(name, text_signature, doc, forked_child)                   \
    const PyMethodDef* function_##name() {                                                  \
        static const PyMethodDef def =                                                      \
            ::orvia::python::function<&name, forked_child>(#name, text_signature, doc);     \
        return &def;                                                                        \
    }
#define ORVIA_EXPORT_FUNCTION_DOC(name, text_signature, doc) \
    ORVIA_EXPORT_FUNCTION_IN(name, text_signature, doc, ::orvia::python::ForkedChild::refuses)
#define ORVIA_EXPORT_FUNCTION(name, text_signature) \
    ORVIA_EXPORT_FUNCTION_DOC(name, text_signature, nullptr)
// A function that needs none of the module's threads and takes no lock they take: it works in a
// forked child as anywhere.
#define ORVIA_EXPORT_THREAD_FREE_FUNCTION(name, text_signature) \
    ORVIA_EXPORT_FUNCTION_IN(name, text_signature, nullptr, ::orvia::python::ForkedChild::works)
