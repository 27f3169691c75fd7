// Signals passed to and from the filter functions: sequences of numbers as 64-bit floats. Arrays
// of float64 or float32 (numpy, array.array, memoryview) are read as one block; lists of floats,
// by far the common list case, take a direct path; every other sequence or item goes through the
// generic conversion, so errors read the same.
#pragma once

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "python/convert.hpp"
#include "python/py.hpp"

namespace orvia::python {

struct Signal {
    std::vector<double> values;
};

// Reads a one-dimensional float64/float32 buffer (any stride but zero) into `out` and returns
// true; returns false, touching nothing, for objects that are no such buffer. A buffer of zero or two
// and more dimensions is refused (TypeError, ValueError) whatever its item type.
bool samples_from_buffer(PyObject* object, const char* arg, std::vector<double>& out);

template <>
struct Converter<Signal> {
    static Signal from(PyObject* object, const char* arg) {
        if (!PyList_Check(object)) {
            Signal signal;
            if (samples_from_buffer(object, arg, signal.values)) return signal;
            return {from_python<std::vector<double>>(object, arg)};
        }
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

class BufferView;

// Samples that a call only reads: a float64 buffer of unit stride is read where it lies (its
// buffer held for the call, so that the exporter can neither resize nor free it), anything else
// is converted as a `Signal`.
class SignalView {
public:
    std::span<const double> samples() const { return samples_; }
    Signal copy() const { return {{samples_.begin(), samples_.end()}}; }

private:
    friend struct Converter<SignalView>;
    struct Release {
        void operator()(BufferView* view) const;
    };
    std::unique_ptr<BufferView, Release> buffer_;
    Signal converted_;
    std::span<const double> samples_;
};

template <>
struct Converter<SignalView> {
    static SignalView from(PyObject* object, const char* arg);
};

// A list of `size` floats filled by `run(out)`, which calls out(i, value) once for every index:
// each float is made as its value comes, overlapping the work that computes the next ones.
template <class Run>
Ref filtered_list(std::size_t size, Run&& run) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(size)));
    PyObject* raw = list.get();
    bool failed = false;
    auto out = [raw, &failed](std::size_t i, double value) {
        if (failed) return;  // the run goes on to its end, as the state must
        PyObject* item = PyFloat_FromDouble(value);
        if (item == nullptr) {
            failed = true;
        } else {
            PyList_SetItem(raw, static_cast<Py_ssize_t>(i), item);
        }
    };
    run(out);
    if (failed) throw_error_set();
    return list;
}

}  // namespace orvia::python
