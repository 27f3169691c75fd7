/*
 * Turns Python objects into C++ integers, doubles and strings, and builds the Python errors for
 * arguments that are refused. A converter calls the C API first; when that leaves an error
 * pending, raise_argument_error puts the argument's name in front of it, while refusals decided
 * here go through the other raise helpers with a text of their own. These helpers leave by a C++
 * exception, so a converter that returns has a valid value. Everything here touches Python objects
 * or the error state and needs the interpreter lock.
 */
#include "python/convert.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace orvia::python {
namespace {

std::string type_name(PyObject* object) {
    // A failed lookup is cleared, since the caller is about to raise its own error and only needs
    // some word for the type.
    Ref name = Ref::steal(
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
    const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return "object";
    }
    return text;
}

// Bytes of physical memory; the whole address space when it cannot be told.
std::uint64_t physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    // sysconf reports failure as -1. The largest value then makes the length check in
    // sequence_length as loose as it can be.
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace

// Needs a pending error. It is fetched first because str() on the exception may run Python code,
// which must not start with an error set. A TypeError "bad" for `port` leaves as TypeError
// "argument 'port': bad".
void raise_argument_error(const char* arg) {
    FetchedError error = FetchedError::fetch();
    Ref message = error.value ? Ref::steal(PyObject_Str(error.value.get())) : Ref();
    const char* text = message ? PyUnicode_AsUTF8AndSize(message.get(), nullptr) : nullptr;
    // Also reached when the error has no value. Whatever str() raised is dropped, so the original
    // error goes out unprefixed.
    if (text == nullptr) {
        PyErr_Clear();
        std::move(error).restore();
        throw_error_set();
    }
    PyObject* type = error.type ? error.type.get() : PyExc_TypeError;
    // Built here, not lazily: a class whose constructor refuses one text (UnicodeEncodeError,
    // a user exception with its own __init__) keeps the original error instead.
    const std::string prefixed_text = fmt::format("argument '{}': {}", arg, text);
    Ref prefixed = Ref::steal(PyUnicode_FromString(prefixed_text.c_str()));
    Ref instance =
        prefixed ? Ref::steal(PyObject_CallFunctionObjArgs(type, prefixed.get(), nullptr)) : Ref();
    if (!instance) {
        PyErr_Clear();
        std::move(error).restore();
        throw_error_set();
    }
    PyErr_SetObject(type, instance.get());
    throw_error_set();
}

void raise_bad_value(std::string_view arg, std::string_view text) {
    raise(PyExc_ValueError, fmt::format("argument '{}': {}", arg, text));
}

void raise_argument_range(std::string_view arg, std::string_view text) {
    raise(argument_range_error_type(), fmt::format("argument '{}': {}", arg, text));
}

void raise_out_of_range(std::string_view arg, std::string_view value, std::string_view allowed) {
    raise_bad_value(arg, fmt::format("{} is out of range ({})", value, allowed));
}

void require_in_range(bool ok, std::string_view arg, double value, std::string_view allowed) {
    if (!ok) raise_out_of_range(arg, fmt::format("{}", value), allowed);
}

void raise_argument_type(const char* arg, PyObject* object, std::string_view expected) {
    raise(PyExc_TypeError,
          fmt::format("argument '{}': must be {}, not {}", arg, expected, type_name(object)));
}

namespace {

// The error for the int `index`, outside `min` to `max`, given for `arg`.
template <class T>
[[noreturn]] void raise_integer_out_of_range(PyObject* index, const char* arg, T min, T max) {
    // Printed from the Python int, not a C++ value, because the number may not fit in 64 bits.
    Ref text = Ref::steal(PyObject_Str(index));
    const char* value = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : nullptr;
    if (value == nullptr) {
        // Longer than the interpreter prints.
        PyErr_Clear();
        value = "an int too long to print";
    }
    raise_argument_range(arg, fmt::format("{} is out of range ({} to {})", value, min, max));
}

}  // namespace

std::int64_t integer_from_python(PyObject* object, const char* arg, std::int64_t min,
                                 std::int64_t max) {
    // Takes ints and objects with __index__; a float has none, so 3.0 is refused instead of
    // truncated.
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) raise_argument_error(arg);
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // -1 is also a valid result, so only a pending error marks failure. An int beyond 64 bits sets
    // `overflow` without an error: 2**70 gives -1 and overflow 1, and is caught by the next test.
    if (value == -1 && PyErr_Occurred()) raise_argument_error(arg);
    if (overflow != 0 || value < min || value > max) {
        raise_integer_out_of_range(index.get(), arg, min, max);
    }
    return value;
}

// `max` decides what is refused, `named_max` only what the message says. With both 65535, 70000
// converts and fails the last test, while -5 already fails in the conversion.
std::uint64_t unsigned_from_python(PyObject* object, const char* arg, std::uint64_t max,
                                   std::uint64_t named_max) {
    Ref index = Ref::steal(PyNumber_Index(object));
    if (!index) raise_argument_error(arg);
    // The conversion's OverflowError covers both ends: a negative int and one above 64 bits.
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) raise_argument_error(arg);
        // The OverflowError must go before str() runs on the int to build the range error.
        PyErr_Clear();
        raise_integer_out_of_range(index.get(), arg, std::uint64_t{0}, named_max);
    }
    if (value > max) raise_integer_out_of_range(index.get(), arg, std::uint64_t{0}, named_max);
    return value;
}

double float_from_python(PyObject* object, const char* arg) {
    // A float or its subclass is read directly and cannot fail; other objects may run their own
    // __float__ or __index__, so -1.0 needs the error check.
    if (PyFloat_Check(object)) return PyFloat_AsDouble(object);
    const double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) raise_argument_error(arg);
    return value;
}

std::string string_from_python(PyObject* object, const char* arg) {
    if (!PyUnicode_Check(object)) raise_argument_type(arg, object, "str");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    // Fails for a str with lone surrogates, which UTF-8 cannot encode.
    if (data == nullptr) raise_argument_error(arg);
    // Copied with its length, so embedded NULs survive and the result does not depend on the
    // Python object.
    return std::string(data, static_cast<std::size_t>(size));
}

Ref string_to_python(std::string_view text) {
    // Malformed UTF-8 becomes U+FFFD instead of raising.
    return check(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

Py_ssize_t sequence_length(PyObject* object, const char* arg, std::size_t item_size,
                           std::string_view expected) {
    // A str is a sequence, but of characters: never what a sequence parameter means.
    if (PyUnicode_Check(object) || !PySequence_Check(object)) {
        raise_argument_type(arg, object, expected);
    }
    const Py_ssize_t size = PySequence_Size(object);
    if (size < 0) raise_argument_error(arg);
    static const std::uint64_t memory = physical_memory();
    // Dividing avoids the overflow that size * item_size could hit, and the max keeps the divisor
    // above zero. With 16 GiB and 4-byte items, lengths above 4294967296 are refused before any
    // item is read.
    if (static_cast<std::uint64_t>(size) > memory / std::max<std::size_t>(item_size, 1)) {
        raise(PyExc_MemoryError,
              fmt::format("argument '{}': a sequence of {} items cannot fit in memory", arg, size));
    }
    return size;
}

// `data` points into the object's own buffer: copy it before Python code can run, as a bytearray
// may be resized. False means another type, with no error set and the outputs untouched.
bool bytes_view(PyObject* object, const char** data, Py_ssize_t* size) {
    if (PyBytes_Check(object)) {
        char* buffer = nullptr;
        if (PyBytes_AsStringAndSize(object, &buffer, size) < 0) throw_error_set();
        *data = buffer;
        return true;
    }
    if (PyByteArray_Check(object)) {
        *data = PyByteArray_AsString(object);
        *size = PyByteArray_Size(object);
        return true;
    }
    return false;
}

}  // namespace orvia::python
