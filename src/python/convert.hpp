// Conversions between Python objects and C++ values, the same for every typed argument:
// - float: anything Python converts to a float (ints too);
// - integer: anything with an integer conversion but a float; out of its type's range: ValueError
//   (also an OverflowError) "argument 'port': 70000 is out of range (0 to 65535)";
// - bool: only a bool;
// - std::string: only a str (None only as std::optional);
// - std::vector<T>: any sequence but a str, every item converted;
// - std::optional<T>: None or a T (a parameter shown with a default may also be left out);
// - Default<T>: a parameter with a default that may be left out but is never None;
// - PyObject*: the object itself, borrowed for the call;
// - CallableOrNone: a callable or None.
// A failed conversion raises TypeError (an integer out of range: the error above) whose text
// starts "argument 'name': " and names the Python types: "argument 'x': must be str, not int".
// A value that converts but cannot work raises ValueError with the same start (`raise_bad_value`).
// Return values convert back: void -> None, Unit -> (), Result<T> -> T or RuntimeError.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "python/py.hpp"

namespace orvia::python {

// A parameter shown with a default in its text signature, which is not None.
template <class T>
struct Default {
    std::optional<T> value;
    T value_or(T fallback) && { return value ? std::move(*value) : std::move(fallback); }
};

// The empty tuple that an awaitable without a value of its own resolves to.
struct Unit {};
// Python's None as a return value (awaitables that resolve to None).
struct None {};

// Specialise `Converter<T>` with `static T from(PyObject*, const char* arg)` and/or
// `static Ref to(T)` to teach the binding layer a new type.
template <class T>
struct Converter;

[[noreturn]] void raise_argument_error(const char* arg);  // prefixes the pending error
// ValueError "argument 'arg': text": the caller passed a value that converted but cannot work.
[[noreturn]] void raise_bad_value(std::string_view arg, std::string_view text);
// ArgumentRangeError "argument 'arg': text": an integer outside the range its parameter takes.
[[noreturn]] void raise_argument_range(std::string_view arg, std::string_view text);
// ValueError "argument 'fs': nan is out of range (finite, fs > 0)"; `allowed` says what can work.
[[noreturn]] void raise_out_of_range(std::string_view arg, std::string_view value,
                                     std::string_view allowed);
// The same for a float unless `ok`.
void require_in_range(bool ok, std::string_view arg, double value, std::string_view allowed);
// TypeError "argument 'arg': must be <expected>, not <type of object>"; `expected` in Python's
// words ("str", "a sequence of numbers").
[[noreturn]] void raise_argument_type(const char* arg, PyObject* object, std::string_view expected);

// The value of a core result whose refusal is about the caller's argument `arg`: the refusal's
// text becomes ValueError for that argument.
template <class T>
T accepted(Result<T> result, std::string_view arg) {
    if (!result) raise_bad_value(arg, result.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(result).value();
}

template <class T>
T from_python(PyObject* object, const char* arg) {
    return Converter<T>::from(object, arg);
}

// A new Python object of a bound class T (bind.hpp) holding `value`.
template <class T>
Ref make_instance(T value, PyTypeObject* type = nullptr);

template <class T>
Ref to_python(T&& value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (requires { Converter<V>::to(std::forward<T>(value)); }) {
        return Converter<V>::to(std::forward<T>(value));
    } else {
        return make_instance<V>(std::forward<T>(value));
    }
}

// ---- scalars ----------------------------------------------------------------------------------

template <>
struct Converter<bool> {
    static bool from(PyObject* object, const char* arg) {
        if (!PyBool_Check(object)) raise_argument_type(arg, object, "bool");
        return object == Py_True;
    }
    static Ref to(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
};

std::int64_t integer_from_python(PyObject* object, const char* arg, std::int64_t min,
                                 std::int64_t max);
// An int from 0 to `max`; out of range, the range error names 0 to `named_max` (below `max` for a
// parameter whose callee refuses the values above `named_max` itself, in the same words).
std::uint64_t unsigned_from_python(PyObject* object, const char* arg, std::uint64_t max,
                                   std::uint64_t named_max);

template <std::integral T>
    requires(!std::same_as<T, bool>)
struct Converter<T> {
    static T from(PyObject* object, const char* arg) {
        if constexpr (std::is_signed_v<T>) {
            return static_cast<T>(integer_from_python(object, arg, std::numeric_limits<T>::min(),
                                                      std::numeric_limits<T>::max()));
        } else {
            constexpr std::uint64_t max = std::numeric_limits<T>::max();
            return static_cast<T>(unsigned_from_python(object, arg, max, max));
        }
    }
    static Ref to(T value) {
        if constexpr (std::is_signed_v<T>) {
            return check(PyLong_FromLongLong(value));
        } else {
            return check(PyLong_FromUnsignedLongLong(value));
        }
    }
};

double float_from_python(PyObject* object, const char* arg);

template <std::floating_point T>
struct Converter<T> {
    static T from(PyObject* object, const char* arg) {
        return static_cast<T>(float_from_python(object, arg));
    }
    static Ref to(T value) { return check(PyFloat_FromDouble(static_cast<double>(value))); }
};

std::string string_from_python(PyObject* object, const char* arg);
Ref string_to_python(std::string_view text);

template <>
struct Converter<std::string> {
    static std::string from(PyObject* object, const char* arg) {
        return string_from_python(object, arg);
    }
    static Ref to(std::string_view text) { return string_to_python(text); }
};
template <>
struct Converter<std::string_view> {
    static Ref to(std::string_view text) { return string_to_python(text); }
};
template <>
struct Converter<const char*> {
    static Ref to(const char* text) { return string_to_python(text); }
};

template <>
struct Converter<PyObject*> {
    static PyObject* from(PyObject* object, const char*) { return object; }
    static Ref to(PyObject* object) { return Ref::borrow(object); }
};

// A parameter that takes a callable, or None to clear what it set.
struct CallableOrNone {
    PyObject* object;  // borrowed for the call; Py_None for None
};

template <>
struct Converter<CallableOrNone> {
    static CallableOrNone from(PyObject* object, const char* arg) {
        if (object != Py_None && PyCallable_Check(object) == 0) {
            raise_argument_type(arg, object, "callable or None");
        }
        return {object};
    }
};

template <>
struct Converter<Ref> {
    static Ref to(Ref ref) { return ref; }
};

template <>
struct Converter<Unit> {
    static Ref to(Unit) { return check(PyTuple_New(0)); }
};
template <>
struct Converter<None> {
    static Ref to(None) { return Ref::borrow(Py_None); }
};

// ---- containers -------------------------------------------------------------------------------

template <class T>
struct Converter<std::optional<T>> {
    static std::optional<T> from(PyObject* object, const char* arg) {
        if (object == Py_None) return std::nullopt;
        return from_python<T>(object, arg);
    }
    static Ref to(std::optional<T> value) {
        if (!value) return Ref::borrow(Py_None);
        return to_python(std::move(*value));
    }
};

template <class T>
struct Converter<Default<T>> {
    static Default<T> from(PyObject* object, const char* arg) {
        return {from_python<T>(object, arg)};
    }
};

// Checks the sequence protocol (refusing str; TypeError "must be <expected>") and returns its
// length; a length whose items of `item_size` bytes could never fit in memory is refused with
// MemoryError.
Py_ssize_t sequence_length(PyObject* object, const char* arg, std::size_t item_size,
                           std::string_view expected);

// What a sequence of T is called in a type error.
template <class T>
constexpr std::string_view sequence_of() {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
        return "bytes or a sequence of ints";
    } else if constexpr (std::is_integral_v<T>) {
        return "a sequence of ints";
    } else if constexpr (std::is_floating_point_v<T>) {
        return "a sequence of numbers";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "a sequence of str";
    } else {
        return "a sequence";
    }
}
// Every `kSignalCheckInterval` items a long conversion lets Python handle pending signals, so
// that Ctrl-C stops it; a handler's exception ends the conversion.
inline constexpr Py_ssize_t kSignalCheckInterval = 4096;
inline void check_signals_every(Py_ssize_t index) {
    if (index % kSignalCheckInterval == kSignalCheckInterval - 1 && PyErr_CheckSignals() < 0) {
        throw_error_set();
    }
}
// Bytes and bytearray are read at once; other sequences item by item.
bool bytes_view(PyObject* object, const char** data, Py_ssize_t* size);

// A list of `values`' items, each converted.
template <class Range>
Ref list_of(const Range& values) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(std::size(values))));
    Py_ssize_t i = 0;
    for (const auto& value : values)
        PyList_SetItem(list.get(), i++, to_python(value).release());
    return list;
}

template <class T>
struct Converter<std::vector<T>> {
    static std::vector<T> from(PyObject* object, const char* arg) {
        if constexpr (std::is_same_v<T, std::uint8_t>) {
            const char* data = nullptr;
            Py_ssize_t size = 0;
            if (bytes_view(object, &data, &size)) {
                // As unsigned bytes: one block copy instead of a loop converting char by char.
                const auto* bytes = reinterpret_cast<const T*>(data);
                return std::vector<T>(bytes, bytes + size);
            }
        }
        const Py_ssize_t size = sequence_length(object, arg, sizeof(T), sequence_of<T>());
        std::vector<T> out;
        // Only a plain list or tuple reports its true length; any other __len__ may claim
        // anything, so its claim is not reserved up front.
        constexpr Py_ssize_t kUntrustedReserve = 4096;
        const bool exact = PyList_CheckExact(object) || PyTuple_CheckExact(object);
        out.reserve(static_cast<std::size_t>(exact ? size : std::min(size, kUntrustedReserve)));
        const bool is_list = PyList_Check(object);
        for (Py_ssize_t i = 0; i < size; ++i) {
            check_signals_every(i);
            if (is_list) {
                // An item's conversion may run Python code that shrinks the list.
                PyObject* item = PyList_GetItem(object, i);
                if (item == nullptr) raise_argument_error(arg);
                const Ref held = Ref::borrow(item);
                out.push_back(from_python<T>(held.get(), arg));
            } else {
                Ref item = Ref::steal(PySequence_GetItem(object, i));
                if (!item) raise_argument_error(arg);
                out.push_back(from_python<T>(item.get(), arg));
            }
        }
        return out;
    }
    static Ref to(const std::vector<T>& values) { return list_of(values); }
};

template <class T, std::size_t Extent>
struct Converter<std::span<T, Extent>> {
    static Ref to(std::span<T, Extent> values) { return list_of(values); }
};

template <class... T>
struct Converter<std::tuple<T...>> {
    static Ref to(std::tuple<T...> values) {
        Ref tuple = check(PyTuple_New(sizeof...(T)));
        std::apply(
            [&](auto&... value) {
                Py_ssize_t i = 0;
                (PyTuple_SetItem(tuple.get(), i++, to_python(std::move(value)).release()), ...);
            },
            values);
        return tuple;
    }
};

// ---- results ----------------------------------------------------------------------------------

template <class T>
struct Converter<Result<T>> {
    // By reference: the value converts from where it lies, without a copy of the result.
    template <class R>
    static Ref to(R&& result) {
        if (!result) raise_runtime_error(result.error().message);
        if constexpr (std::is_void_v<T>) {
            return Ref::borrow(Py_None);
        } else {
            return to_python(std::forward<R>(result).value());
        }
    }
};

}  // namespace orvia::python
