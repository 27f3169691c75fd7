// Signals passed to and from the filter functions: sequences of numbers as 64-bit floats. Lists
// of floats, by far the common case, take a direct path; every other sequence or item goes
// through the generic conversion, so errors read the same.
#pragma once

#include <utility>
#include <vector>

#include "python/convert.hpp"
#include "python/py.hpp"

namespace orvia::python {

struct Signal {
    std::vector<double> values;
};

template <>
struct Converter<Signal> {
    static Signal from(PyObject* object, const char* arg) {
        if (!PyList_Check(object)) return {from_python<std::vector<double>>(object, arg)};
        const Py_ssize_t size = PyList_Size(object);
        std::vector<double> values(static_cast<std::size_t>(size));
        for (Py_ssize_t i = 0; i < size; ++i) {
            check_signals_every(i);
            // A conversion that runs Python code may shrink the list: re-fetch every item.
            PyObject* item = PyList_GetItem(object, i);
            if (item == nullptr) raise_argument_error(arg);
            if (PyFloat_Check(item)) {  // floats and their subclasses (numpy.float64) never fail
                values[static_cast<std::size_t>(i)] = PyFloat_AsDouble(item);
            } else {
                const Ref held = Ref::borrow(item);  // kept alive while its conversion runs
                values[static_cast<std::size_t>(i)] = from_python<double>(held.get(), arg);
            }
        }
        return {std::move(values)};
    }

    static Ref to(const Signal& signal) { return to(signal.values); }

    static Ref to(const std::vector<double>& values) {
        Ref list = check(PyList_New(static_cast<Py_ssize_t>(values.size())));
        PyObject* raw = list.get();
        for (std::size_t i = 0; i < values.size(); ++i) {
            PyObject* item = PyFloat_FromDouble(values[i]);
            if (item == nullptr) throw_error_set();
            PyList_SetItem(raw, static_cast<Py_ssize_t>(i), item);
        }
        return list;
    }
};

}  // namespace orvia::python
