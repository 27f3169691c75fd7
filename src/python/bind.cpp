/*
 * Matches Python call arguments to named parameters, builds class objects from erased specs and
 * keeps the registry behind pickling. A text signature becomes a `Signature`, and each call then
 * fills an array of borrowed pointers: positionals by index, keywords by name, followed by a check
 * for gaps. The caller supplies that array with one nullptr per parameter, and a slot still
 * nullptr afterwards means the default applies. For pickling, a class is registered first,
 * `reduced` names it next to its state, and `_restore` looks that name up again; `reduced` faults
 * until `add_restore_function` has run. The registry and the `_restore` pointer rely on the
 * interpreter lock, while kept texts have a mutex of their own.
 */
#include "python/bind.hpp"

#include <fmt/format.h>

#include <deque>
#include <mutex>

#include "common/leaked.hpp"

namespace orvia::python {
namespace {

// Strips spaces only, not tabs or newlines. The result views the caller's characters, so it must
// not outlive them.
std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Two names give "'a' and 'b'"; three give "'a', 'b', and 'c'", with a comma before the
        // last "and".
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + names[i] + "'";
    }
    return out;
}

// Fills keyword arguments into `out`; `lookup(i)` gives the i-th keyword's name and value.
template <class Keyword>
void bind_keywords(const Signature& signature, Py_ssize_t count, Keyword&& keyword,
                   PyObject** out) {
    for (Py_ssize_t k = 0; k < count; ++k) {
        auto [name_object, value] = keyword(k);
        Py_ssize_t size = 0;
        const char* name = PyUnicode_AsUTF8AndSize(name_object, &size);
        if (name == nullptr) throw_error_set();
        const std::string_view key(name, static_cast<std::size_t>(size));
        std::size_t index = 0;
        while (index < signature.names.size() && signature.names[index] != key)
            ++index;
        if (index == signature.names.size()) {
            raise(PyExc_TypeError, fmt::format("{} got an unexpected keyword argument '{}'",
                                               signature.display, key));
        }
        // A filled slot means that a positional argument or an earlier keyword already supplied
        // this parameter: for "(a, b)", the call f(1, a=2) finds slot 0 taken.
        if (out[index] != nullptr) {
            raise(PyExc_TypeError,
                  fmt::format("{} got multiple values for argument '{}'", signature.display, key));
        }
        out[index] = value;
    }
}

void check_positional_count(const Signature& signature, Py_ssize_t nargs) {
    const auto max = static_cast<Py_ssize_t>(signature.names.size());
    if (nargs > max) {
        raise(PyExc_TypeError,
              fmt::format("{} takes {} positional argument{} but {} {} given", signature.display,
                          max, max == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were"));
    }
}

// Runs after positionals and keywords are both placed, so that one error can name all the gaps.
// Optional parameters keep their nullptr, which `Param::make` later turns into an empty value.
void check_missing(const Signature& signature, PyObject** out) {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < signature.names.size(); ++i) {
        if (out[i] == nullptr && !signature.has_default[i]) missing.push_back(signature.names[i]);
    }
    if (missing.empty()) return;
    raise(PyExc_TypeError,
          fmt::format("{} missing {} required positional argument{}: {}", signature.display,
                      missing.size(), missing.size() == 1 ? "" : "s", quoted_list(missing)));
}

// `type` is stored without taking a reference; the entry depends on the class object living as
// long as the process.
struct PickledClass {
    std::string name;
    PyTypeObject* type;
    Restorer restore;
};

// Touched with the interpreter lock held only.
std::vector<PickledClass>& pickled_classes() {
    static auto& classes = leaked<std::vector<PickledClass>>();
    return classes;
}

// Owns one reference once set; `reduced` only borrows it.
PyObject* restore_function = nullptr;  // the module's `_restore`

std::string type_name(PyTypeObject* type) {
    Ref name = check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
    return string_from_python(name.get(), "__name__");
}

// `_restore(class_name, state, /)`: the object that `state` describes, of the class registered as
// `class_name`.
Ref restore_pickled(std::string class_name, PyObject* state) {
    for (const auto& entry : pickled_classes()) {
        if (entry.name == class_name) return entry.restore(entry.type, state);
    }
    raise_bad_value("class_name", fmt::format("no class '{}' of this module pickles", class_name));
}

}  // namespace

// "($self, a, b=None)" gives names {a, b} and has_default {false, true}; the two vectors stay
// parallel. Receiver names and the "/" and "*" markers take no slot. The split is at each comma,
// so a default's text must not contain one.
Signature parse_signature(std::string display, std::string_view text) {
    Signature signature{std::move(display), {}, {}};
    text = trim(text);
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') {
        fault("malformed text signature: " + std::string(text));
    }
    text = text.substr(1, text.size() - 2);
    while (!trim(text).empty()) {
        const std::size_t comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        // Without a further comma the rest becomes empty, which ends the loop; `substr(0, npos)`
        // above has already taken the whole last item.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (item == "$self" || item == "$type" || item == "/" || item == "*") continue;
        const std::size_t equals = item.find('=');
        signature.names.emplace_back(trim(item.substr(0, equals)));
        signature.has_default.push_back(equals != std::string_view::npos);
    }
    return signature;
}

const char* keep_text(std::string text) {
    static auto& mutex = leaked<std::mutex>();
    static auto& texts = leaked<std::deque<std::string>>();  // stable addresses
    std::lock_guard lock(mutex);
    // Growing a deque at its end leaves existing elements in place, so pointers handed out earlier
    // stay valid even for short strings stored inside their string object.
    return texts.emplace_back(std::move(text)).c_str();
}

const char* internal_doc(std::string_view name, std::string_view signature, const char* doc) {
    return keep_text(fmt::format("{}{}\n--\n\n{}", name, signature, doc ? doc : ""));
}

void bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** out) {
    // Must precede the copy below: `out` has room for the named parameters only, and surplus
    // positionals would be written past its end.
    check_positional_count(signature, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i)
        out[i] = args[i];
    if (kwnames != nullptr) {
        bind_keywords(
            signature, PyTuple_Size(kwnames),
            [&](Py_ssize_t k) {
                // Keyword values follow the positionals in `args`, in the order of `kwnames`. For
                // f(1, b=2), nargs is 1, kwnames is ("b",) and the value 2 sits at args[1].
                return std::pair{PyTuple_GetItem(kwnames, k), args[nargs + k]};
            },
            out);
    }
    check_missing(signature, out);
}

void bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** out) {
    const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
    check_positional_count(signature, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i)
        out[i] = PyTuple_GetItem(args, i);
    if (kwargs != nullptr && PyDict_Size(kwargs) > 0) {
        // A dict can only be walked, not indexed, so its pairs are gathered first for the
        // index-based lookup. They are borrowed from `kwargs`, which outlives this call.
        std::vector<std::pair<PyObject*, PyObject*>> items;
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value))
            items.emplace_back(key, value);
        bind_keywords(
            signature, static_cast<Py_ssize_t>(items.size()),
            [&](Py_ssize_t k) { return items[static_cast<std::size_t>(k)]; }, out);
    }
    check_missing(signature, out);
}

// A failed exchange reloads `state`, so the negative test is repeated before each new attempt: a
// count of 2 becomes 3, while -1 raises. Acquire ordering pairs with the release in the matching
// release methods.
void BorrowFlag::acquire_shared() {
    int state = state_.load(std::memory_order_relaxed);
    do {
        if (state < 0) raise_runtime_error("Already mutably borrowed");
    } while (!state_.compare_exchange_weak(state, state + 1, std::memory_order_acquire));
}

void BorrowFlag::acquire_exclusive() {
    int expected = 0;
    // Succeeds from 0 alone, so a shared or an exclusive holder both cause the refusal. The strong
    // form matters because there is no retry: a weak exchange may fail spuriously and report a
    // conflict that does not exist.
    if (!state_.compare_exchange_strong(expected, -1, std::memory_order_acquire)) {
        raise_runtime_error("Already borrowed");
    }
}

PyTypeObject* require_class(PyTypeObject* type, const char* cpp_name) {
    if (type == nullptr) fault(std::string("class used before it was created: ") + cpp_name);
    return type;
}

void raise_not_instance(PyObject* object, PyTypeObject* type, const char* arg) {
    Ref expected =
        Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
    const char* expected_text =
        expected ? PyUnicode_AsUTF8AndSize(expected.get(), nullptr) : nullptr;
    if (expected_text == nullptr) throw_error_set();
    raise_argument_type(arg, object, expected_text);
}

PyTypeObject* create_class(ErasedClassSpec spec) {
    // The records are referenced by the class for the rest of the process.
    auto* kept = new ErasedClassSpec(std::move(spec));
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(kept->dealloc)});
    unsigned long flags = Py_TPFLAGS_DEFAULT;
    if (kept->constructor.slot != nullptr) {
        slots.push_back({Py_tp_new, reinterpret_cast<void*>(kept->constructor.slot)});
        const std::string_view name = kept->name;
        // "orvia_sdk._orvia_sdk.NotchFilter" gives "NotchFilter". Without a dot, `npos + 1` wraps
        // to 0 and the whole name is kept.
        const std::string_view short_name = name.substr(name.rfind('.') + 1);
        slots.push_back({Py_tp_doc, const_cast<char*>(internal_doc(
                                        short_name, kept->constructor.text_signature, kept->doc))});
    } else {
        flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    }
    if (kept->subclassable) flags |= Py_TPFLAGS_BASETYPE;
    if (!kept->methods.empty()) {
        // The interpreter reads the table up to an all-null record. It is appended before `data()`
        // is taken, since growth can move the vector's storage.
        kept->methods.push_back({nullptr, nullptr, 0, nullptr});
        slots.push_back({Py_tp_methods, kept->methods.data()});
    }
    if (!kept->properties.empty()) {
        kept->properties.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        slots.push_back({Py_tp_getset, kept->properties.data()});
    }
    for (const auto& slot : kept->slots)
        slots.push_back(slot);
    slots.push_back({0, nullptr});
    // The slot array is needed only during the creation call and may be local; the method and
    // property tables are still used by the finished type, which is why they live in `kept`.
    PyType_Spec type_spec{kept->name, kept->basic_size, 0, static_cast<unsigned int>(flags),
                          slots.data()};
    PyObject* type = PyType_FromSpec(&type_spec);
    if (type == nullptr) throw_error_set();
    return reinterpret_cast<PyTypeObject*>(type);
}

void register_pickling(PyTypeObject* type, Restorer restore) {
    pickled_classes().push_back({type_name(type), type, restore});
}

Ref reduced(PyTypeObject* type, Ref state) {
    for (const auto& entry : pickled_classes()) {
        // Compares the exact type, so an object of a subclass is not found through its base's
        // entry.
        if (entry.type != type) continue;
        if (restore_function == nullptr) fault("pickled before the module was initialised");
        Ref name = string_to_python(entry.name);
        Ref arguments = check(PyTuple_Pack(2, name.get(), state.get()));
        return check(PyTuple_Pack(2, restore_function, arguments.get()));
    }
    fault("pickled an object whose class was not registered for pickling");
}

void add_restore_function(PyObject* module) {
    // Static because the function object keeps a pointer to this record instead of copying it.
    static const PyMethodDef def =
        function<&restore_pickled, ForkedChild::works>("_restore", "(class_name, state, /)");
    // Passed as the function's `__module__`, which lets pickle refer to `_restore` by module and
    // name.
    Ref module_name = check(PyModule_GetNameObject(module));
    Ref restore =
        check(PyCFunction_NewEx(const_cast<PyMethodDef*>(&def), module, module_name.get()));
    check_status(PyModule_AddObjectRef(module, "_restore", restore.get()));
    // The module took its own reference above, so this one can move into the global. The new
    // pointer is in place before the old reference is dropped, so `restore_function` never points
    // to a released object.
    PyObject* previous = std::exchange(restore_function, restore.release());
    Py_XDECREF(previous);
}

void refuse_pickling(PyObject* self, const char* why) {
    raise(PyExc_TypeError, fmt::format("cannot pickle '{}' object: {}",
                                       type_name(Py_TYPE(self)), why));
}

}  // namespace orvia::python
