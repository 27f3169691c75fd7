// The module's Python enum classes: every class is declared once (name, qualifier, members and
// values) in enums.cpp and made by one template. A function takes a member as `EnumArg<E>`, which
// accepts only an instance of that class and yields its 8-bit value; a plain int is refused.
#pragma once

#include <cstdint>

#include "python/convert.hpp"
#include "python/py.hpp"

namespace orvia::python {

enum class PyEnum : std::uint8_t {
    LogLevel,
    MsgType,
    NoiseTypes,
    EegSampleRate,
    EegSignalGain,
    EegSignalSource,
    ImuSampleRate,
    WiFiSecurity,
    LeadOffChip,
    LeadOffFreq,
    LeadOffCurrent,
    CentralAdapterState,
    ConnectionState,
};

// The class object of `which`, made (with its members) on first use and kept for the process.
PyTypeObject* enum_class(PyEnum which);

// An enum argument: the value of a member of class E (or of an instance made by its constructor).
template <PyEnum E>
struct EnumArg {
    std::uint8_t value;
};

std::uint8_t enum_value_from_python(PyEnum which, PyObject* object, const char* arg);

template <PyEnum E>
struct Converter<EnumArg<E>> {
    static EnumArg<E> from(PyObject* object, const char* arg) {
        return {enum_value_from_python(E, object, arg)};
    }
};

}  // namespace orvia::python
