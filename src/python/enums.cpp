/*
 * Builds the Python enum classes from constant tables and converts their members to and from
 * single-byte values. One shared set of slot functions serves all the classes; a method finds its
 * declaration by looking up its object's type in the table of created classes. A class is made on
 * first request and then cached for the life of the process, with its members as attributes and a
 * second list of them for unpickling. The caches and the constructor signatures are indexed by
 * PyEnum, so the declarations must stand in that order. They are filled without a lock of their
 * own, so callers must hold the interpreter lock.
 */
#include "python/enums.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <span>
#include <string>

#include "proto/enums.hpp"
#include "python/bind.hpp"
#include "python/registry.hpp"

namespace orvia::python {
namespace {

// The name is handed to Python as a C string, so it must end in a null character and outlive the
// class.
struct Member {
    const char* name;
    std::uint8_t value;
};

// One row describes a whole class. The members are only viewed, so their arrays need static
// storage.
struct EnumDecl {
    PyEnum id;
    const char* qualified_name;  // qualifier, a dot and the class name
    bool constructible;          // constructor and `int_value`
    std::span<const Member> members;
};

// ---- the declarations: members in declaration (attribute) order ----

constexpr Member kLogLevel[] = {{"Error", 0}, {"Warn", 1}, {"Info", 2}, {"Debug", 3}, {"Trace", 4}};
// The protocol variants, in the declaration order of the frame layer's variant table.
constexpr auto kMsgType = [] {
    // Sized from the protocol table, so a variant added there appears in Python without an edit
    // here. Taking name.data() relies on the names in that table being null-terminated, and the
    // cast keeps one byte of the type.
    std::array<Member, proto::kMsgTypes.size()> members{};
    for (std::size_t i = 0; i < members.size(); ++i) {
        members[i] = {proto::kMsgTypes[i].name.data(),
                      static_cast<std::uint8_t>(proto::kMsgTypes[i].type)};
    }
    return members;
}();
// set_env_noise_cfg casts these numbers straight to dsp::NoiseTypes, so they must agree with that
// enum.
constexpr Member kNoiseTypes[] = {{"FIFTY", 0}, {"SIXTY", 1}, {"FIFTY_AND_SIXTY", 2}};
// The values are codes, not rates: int(EegSampleRate.SR_250Hz) is 1, not 250.
constexpr Member kEegSampleRate[] = {
    {"SR_None", 0}, {"SR_250Hz", 1}, {"SR_500Hz", 2}, {"SR_1000Hz", 3}, {"SR_2000Hz", 4}};
// Codes again, not factors: GAIN_24 has the value 7.
constexpr Member kEegSignalGain[] = {{"GAIN_NONE", 0}, {"GAIN_1", 1}, {"GAIN_2", 2},
                                     {"GAIN_4", 3},    {"GAIN_6", 4}, {"GAIN_8", 5},
                                     {"GAIN_12", 6},   {"GAIN_24", 7}};
constexpr Member kEegSignalSource[] = {
    {"SIGNAL_NONE", 0}, {"NORMAL", 1}, {"SHORTED", 2}, {"MVDD", 3}, {"TEST_SIGNAL", 4}};
constexpr Member kImuSampleRate[] = {{"SR_NONE", 0}, {"SR_50Hz", 1}, {"SR_100Hz", 2}};
constexpr Member kWiFiSecurity[] = {
    {"SECURITY_NONE", 0}, {"SECURITY_OPEN", 1}, {"SECURITY_WPA2_MIXED_PSK", 2}};
constexpr Member kLeadOffChip[] = {
    {"None", 0}, {"Chip1", 1}, {"Chip2", 2}, {"Chip3", 3}, {"Chip4", 4}};
constexpr Member kLeadOffFreq[] = {
    {"None", 0}, {"Dc", 1}, {"Ac7p8hz", 2}, {"Ac31p2hz", 3}, {"AcFdr4", 4}};
constexpr Member kLeadOffCurrent[] = {
    {"None", 0}, {"Cur6nA", 1}, {"Cur24nA", 2}, {"Cur6uA", 3}, {"Cur24uA", 4}};
constexpr Member kCentralAdapterState[] = {{"Unknown", 0}, {"PoweredOn", 1}, {"PoweredOff", 2}};
constexpr Member kConnectionState[] = {
    {"Connecting", 0}, {"Connected", 1}, {"Disconnecting", 2}, {"Disconnected", 3}};

// A class that is not constructible, here LogLevel, also lacks int_value, but int() works on its
// members, as that slot is common to all.
constexpr std::array kEnums{
    EnumDecl{PyEnum::LogLevel, "builtins.LogLevel", false, kLogLevel},
    EnumDecl{PyEnum::MsgType, "orvia_sdk._orvia_sdk.MsgType", true, kMsgType},
    EnumDecl{PyEnum::NoiseTypes, "orvia_sdk._orvia_sdk.NoiseTypes", true, kNoiseTypes},
    EnumDecl{PyEnum::EegSampleRate, "orvia_sdk._orvia_sdk.EegSampleRate", true, kEegSampleRate},
    EnumDecl{PyEnum::EegSignalGain, "orvia_sdk._orvia_sdk.EegSignalGain", true, kEegSignalGain},
    EnumDecl{PyEnum::EegSignalSource, "orvia_sdk._orvia_sdk.EegSignalSource", true,
             kEegSignalSource},
    EnumDecl{PyEnum::ImuSampleRate, "orvia_sdk._orvia_sdk.ImuSampleRate", true, kImuSampleRate},
    EnumDecl{PyEnum::WiFiSecurity, "orvia_sdk._orvia_sdk.WiFiSecurity", true, kWiFiSecurity},
    EnumDecl{PyEnum::LeadOffChip, "orvia_sdk._orvia_sdk.LeadOffChip", true, kLeadOffChip},
    EnumDecl{PyEnum::LeadOffFreq, "orvia_sdk._orvia_sdk.LeadOffFreq", true, kLeadOffFreq},
    EnumDecl{PyEnum::LeadOffCurrent, "orvia_sdk._orvia_sdk.LeadOffCurrent", true, kLeadOffCurrent},
    EnumDecl{PyEnum::CentralAdapterState, "orvia_sdk._orvia_sdk.CentralAdapterState", true,
             kCentralAdapterState},
    EnumDecl{PyEnum::ConnectionState, "orvia_sdk._orvia_sdk.ConnectionState", true,
             kConnectionState},
};

// Lookups cast a PyEnum to an index, so a row out of place would give one class the members of
// another. This stops the build instead.
static_assert(
    [] {
        for (std::size_t i = 0; i < kEnums.size(); ++i) {
            if (static_cast<std::size_t>(kEnums[i].id) != i) return false;
        }
        return true;
    }(),
    "enum declarations must follow the order of PyEnum");

// ---- the one template ----

struct EnumObject {
    // Must stay first: Python's object pointer is cast to EnumObject and back.
    PyObject head;
    std::uint8_t value;
};

// The cast is unchecked, so callers must already know that the object is a member of one of these
// classes.
std::uint8_t value_of(PyObject* object) {
    return reinterpret_cast<EnumObject*>(object)->value;
}

// Each entry owns a reference that is never dropped, so the pointers stay valid; null means not
// created yet.
std::array<PyTypeObject*, kEnums.size()> created{};
// The member objects of each created class, in declaration order: what unpickling gives back.
std::array<std::vector<PyObject*>, kEnums.size()> member_objects{};

const EnumDecl& decl_of(PyEnum which) {
    return kEnums[static_cast<std::size_t>(which)];
}

// An exact match is enough, since the classes lack the base-type flag and cannot be subclassed. A
// class is found only once enum_class has stored it, so nothing during its creation may come
// through here.
const EnumDecl& decl_of_type(PyTypeObject* type) {
    for (std::size_t i = 0; i < created.size(); ++i) {
        if (created[i] == type) return kEnums[i];
    }
    fault("not an enum class of this module");
}

std::string_view short_name(const EnumDecl& decl) {
    const std::string_view name = decl.qualified_name;
    // "orvia_sdk._orvia_sdk.MsgType" gives "MsgType". Without a dot, rfind returns npos, which
    // plus 1 wraps to 0 and keeps the whole name.
    return name.substr(name.rfind('.') + 1);
}

const Member* member_with_value(const EnumDecl& decl, std::uint8_t value) {
    for (const auto& member : decl.members) {
        if (member.value == value) return &member;
    }
    return nullptr;
}

// Allocates through the type's own slot, bypassing the constructor, so members can be made even
// for a class that Python may not instantiate. Each call makes a distinct object.
Ref new_member(PyTypeObject* type, std::uint8_t value) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref object = check(alloc(type, 0));
    reinterpret_cast<EnumObject*>(object.get())->value = value;
    return object;
}

PyObject* enum_repr(PyObject* self) {
    return boundary([&] {
        const EnumDecl& decl = decl_of_type(Py_TYPE(self));
        const Member* member = member_with_value(decl, value_of(self));
        // The form with parentheses covers a value with no member, such as the constructor's
        // fallback 0 in a class that declares no 0.
        const std::string text = member ? fmt::format("{}.{}", short_name(decl), member->name)
                                        : fmt::format("{}({})", short_name(decl), value_of(self));
        return string_to_python(text).release();
    });
}

PyObject* enum_int(PyObject* self) {
    return PyLong_FromLong(value_of(self));
}

PyObject* enum_int_value(PyObject* self, void*) {
    return PyLong_FromLong(value_of(self));
}

// Members of the same class compare by value, so a constructed one equals the class attribute.
// Anything else must work as an index: NoiseTypes.SIXTY == 1 is true. Members of another enum
// class have no index slot, so they end in NotImplemented and Python finds them unequal. As
// comparison is defined without a hash, Python makes the members unhashable.
PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    int other_value = -1;
    if (Py_TYPE(other) == Py_TYPE(self)) {
        other_value = value_of(other);
    } else {
        PyObject* index = PyNumber_Index(other);
        if (index == nullptr) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        const long value = PyLong_AsLong(index);
        Py_DECREF(index);
        // -1 is both a legal result and the error mark, so only a pending exception tells them
        // apart. An int too large for a long is thus simply not comparable.
        if (value == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        // Refused before narrowing; otherwise 257 could be taken for 1.
        if (value < 0 || value > 255) Py_RETURN_NOTIMPLEMENTED;
        other_value = static_cast<int>(value);
    }
    const bool equal = other_value == value_of(self);
    return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// Filled by make_enum_class and read by enum_new; classes without a constructor leave their entry
// unused.
std::array<Signature, kEnums.size()> constructor_signatures;

PyObject* enum_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary([&] {
        const EnumDecl& decl = decl_of_type(type);
        PyObject* value_object = nullptr;
        bind_tuple(constructor_signatures[static_cast<std::size_t>(decl.id)], args, kwargs,
                   &value_object);
        // Accepts ints and objects with __index__, but not floats. Only a TypeError is reworded to
        // name the argument; errors from the object's own code pass through.
        Ref index = Ref::steal(PyNumber_Index(value_object));
        if (!index) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) raise_argument_error("value");
            throw_error_set();
        }
        const long long value = PyLong_AsLongLong(index.get());
        if (value == -1 && PyErr_Occurred()) throw_error_set();  // OverflowError, unchanged
        // Keeps the low 8 bits, and a byte that names no member becomes 0. For NoiseTypes, 257
        // gives 1 (SIXTY), while -1 gives 255 and so 0 (FIFTY).
        const auto low_byte = static_cast<std::uint8_t>(static_cast<unsigned long long>(value));
        const std::uint8_t chosen = member_with_value(decl, low_byte) ? low_byte : 0;
        return new_member(type, chosen).release();
    });
}

// A member pickles as its class name and value, and loads as the member object itself.
PyObject* enum_reduce(PyObject* self, PyObject*) {
    return boundary([&] { return reduced(Py_TYPE(self), to_python(value_of(self))).release(); });
}

// Returns the existing member with a new reference, so identity survives a round trip. The index
// works for both lists because make_enum_class appends the objects in declaration order. A value
// that has no member is refused, not turned into 0 as in the constructor.
Ref restore_enum(PyTypeObject* type, PyObject* state) {
    const EnumDecl& decl = decl_of_type(type);
    const auto value = from_python<std::uint8_t>(state, "state");
    const auto& objects = member_objects[static_cast<std::size_t>(decl.id)];
    for (std::size_t i = 0; i < decl.members.size(); ++i) {
        if (decl.members[i].value == value) return Ref::borrow(objects[i]);
    }
    raise_bad_value("state", fmt::format("{} is not a value of {}", value, short_name(decl)));
}

PyMethodDef enum_methods[] = {
    {"__reduce__", &enum_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes int_value read-only. The table must be static, as the class keeps pointing
// into it.
PyGetSetDef int_value_property[] = {
    {"int_value", enum_int_value, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The class, with its members as attributes; `members` gets them in declaration order.
PyTypeObject* make_enum_class(const EnumDecl& decl, std::vector<PyObject*>& members) {
    std::vector<PyType_Slot> slots{
        {Py_tp_repr, reinterpret_cast<void*>(&enum_repr)},
        {Py_nb_int, reinterpret_cast<void*>(&enum_int)},
        {Py_tp_richcompare, reinterpret_cast<void*>(&enum_richcompare)},
        {Py_tp_methods, enum_methods},
    };
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (decl.constructible) {
        constructor_signatures[static_cast<std::size_t>(decl.id)] =
            parse_signature(std::string(short_name(decl)) + ".__new__()", "(value)");
        slots.push_back({Py_tp_new, reinterpret_cast<void*>(&enum_new)});
        slots.push_back(
            {Py_tp_doc, const_cast<char*>(internal_doc(short_name(decl), "(value)", nullptr))});
        slots.push_back({Py_tp_getset, int_value_property});
    } else {
        // Without this flag the class would inherit object's constructor, and Python code could
        // make members of its own.
        flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    }
    // The terminator must come after the optional slots, as Python stops reading at it.
    slots.push_back({0, nullptr});
    PyType_Spec spec{decl.qualified_name, static_cast<int>(sizeof(EnumObject)), 0, flags,
                     slots.data()};
    Ref type = check(PyType_FromSpec(&spec));
    auto* type_object = reinterpret_cast<PyTypeObject*>(type.get());
    for (const auto& member : decl.members) {
        Ref object = new_member(type_object, member.value);
        check_status(PyObject_SetAttrString(type.get(), member.name, object.get()));
        // The attribute holds its own reference; this released one belongs to the list, so a
        // member outlives even the deletion of its attribute.
        members.push_back(object.release());
    }
    return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace

// The returned pointer is borrowed from the cache. The slot is tested again after creation, so
// every caller sees the same class, and members and pickling are registered for that one alone.
PyTypeObject* enum_class(PyEnum which) {
    auto& slot = created[static_cast<std::size_t>(which)];
    if (slot == nullptr) {
        std::vector<PyObject*> members;
        PyTypeObject* type = make_enum_class(decl_of(which), members);
        if (slot == nullptr) {  // first one wins if creation let another thread in
            slot = type;
            member_objects[static_cast<std::size_t>(which)] = std::move(members);
            register_pickling(type, &restore_enum);
        }
    }
    return slot;
}

// Takes only members of the class; a plain int is refused although it compares equal. Requesting
// the class first creates it if needed, and the type check must precede value_of, which reads the
// object's memory unchecked.
std::uint8_t enum_value_from_python(PyEnum which, PyObject* object, const char* arg) {
    PyTypeObject* type = enum_class(which);
    if (!PyObject_TypeCheck(object, type)) raise_not_instance(object, type, arg);
    return value_of(object);
}

// Defines one class_ function per enum, each creating its class on the first call. The pasted name
// must be a PyEnum enumerator.
#define ORVIA_ENUM_EXPORT(name)          \
    PyTypeObject* class_##name() {       \
        return enum_class(PyEnum::name); \
    }
ORVIA_ENUM_EXPORT(LogLevel)
ORVIA_ENUM_EXPORT(MsgType)
ORVIA_ENUM_EXPORT(NoiseTypes)
ORVIA_ENUM_EXPORT(EegSampleRate)
ORVIA_ENUM_EXPORT(EegSignalGain)
ORVIA_ENUM_EXPORT(EegSignalSource)
ORVIA_ENUM_EXPORT(ImuSampleRate)
ORVIA_ENUM_EXPORT(WiFiSecurity)
ORVIA_ENUM_EXPORT(LeadOffChip)
ORVIA_ENUM_EXPORT(LeadOffFreq)
ORVIA_ENUM_EXPORT(LeadOffCurrent)
ORVIA_ENUM_EXPORT(CentralAdapterState)
ORVIA_ENUM_EXPORT(ConnectionState)
#undef ORVIA_ENUM_EXPORT

}  // namespace orvia::python
