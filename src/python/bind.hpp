// Turning C++ functions and structs into Python functions and classes.
//
// A Python function is one C++ function whose parameters are converted by type (convert.hpp) and
// named by the text signature:
//
//     Result<Unit> set_cfg(std::size_t eeg_buffer_len, std::size_t imu_buffer_len, ...);
//     function<&set_cfg>("set_cfg", "(eeg_buffer_len, imu_buffer_len, imp_win_len)")
//
// A Python class wraps one C++ struct T (stored inside the Python object) and is described by a
// `ClassSpec<T>`: its qualified name, constructor, methods, properties and extra slots. Methods
// take the receiver as their first parameter: `const T&` borrows it shared for the call, `T&`
// exclusively; a conflicting access fails at once with RuntimeError ("Already mutably borrowed",
// "Already borrowed"). Other parameters of a bound class type borrow their argument the same way.
// A record class lists its struct's fields instead of properties: they pickle and copy it too.
//
// In a process forked after the module started its threads (common/fork_state.hpp) a function, or
// any access to a class's objects, refuses with RuntimeError before anything else, unless it is
// declared to work there (`ForkedChild::works`): only what needs none of those threads.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "python/convert.hpp"
#include "python/py.hpp"

namespace orvia::python {

// ---- text signatures and argument binding -----------------------------------------------------

struct Signature {
    std::string display;             // "set_cfg()", "EegSampleRate.__new__()" in error texts
    std::vector<std::string> names;  // parameter names, `$self` left out
    std::vector<bool> has_default;   // parameters shown with "=..." may be left out
};

// Parses "(a, b=None)" or "($self, a)".
Signature parse_signature(std::string display, std::string_view text);

// Keeps a text alive for the rest of the process (docstrings, names of method records).
const char* keep_text(std::string text);
// "name(sig)\n--\n\n" followed by `doc`: the interpreter's internal docstring form.
const char* internal_doc(std::string_view name, std::string_view signature, const char* doc);

// Matches fast-call arguments to the parameters; missing optional ones stay nullptr.
void bind_fastcall(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** out);
// Same for a tuple and a dict (constructors).
void bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** out);

// ---- forked children --------------------------------------------------------------------------

// What a function or a class does in a forked child: refuse (the default), or work as anywhere.
enum class ForkedChild { refuses, works };

// Of class T: set from its spec when the class is created.
template <class T>
inline ForkedChild class_forked_child = ForkedChild::refuses;

// The first step of every access to an object of class T, its construction included.
template <class T>
void refuse_for_class_in_forked_child() {
    if (class_forked_child<T> == ForkedChild::refuses) refuse_in_forked_child();
}

// ---- instances of bound classes ---------------------------------------------------------------

// Shared/exclusive access to one object; conflicts fail at once instead of waiting.
class BorrowFlag {
  public:
    void acquire_shared();
    void release_shared() { state_.fetch_sub(1, std::memory_order_release); }
    void acquire_exclusive();
    void release_exclusive() { state_.store(0, std::memory_order_release); }

  private:
    std::atomic<int> state_{0};  // >0: shared borrows, -1: exclusive
};

template <class T>
struct Instance {
    PyObject head;
    BorrowFlag borrow;
    bool live;
    alignas(T) std::byte storage[sizeof(T)];

    T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
    static Instance* of(PyObject* object) { return reinterpret_cast<Instance*>(object); }
};

// The class object of T, set when its class is created.
template <class T>
inline PyTypeObject* class_type = nullptr;

PyTypeObject* require_class(PyTypeObject* type, const char* cpp_name);
[[noreturn]] void raise_not_instance(PyObject* object, PyTypeObject* type, const char* arg);

template <class T>
bool is_instance(PyObject* object) {
    PyTypeObject* type = require_class(class_type<T>, typeid(T).name());
    return PyObject_TypeCheck(object, type);
}

template <class T>
Instance<T>* checked_instance(PyObject* object, const char* arg) {
    refuse_for_class_in_forked_child<T>();
    if (!is_instance<T>(object)) raise_not_instance(object, class_type<T>, arg);
    return Instance<T>::of(object);
}

template <class T>
class SharedBorrow {
  public:
    SharedBorrow(PyObject* object, const char* arg) : instance_(checked_instance<T>(object, arg)) {
        instance_->borrow.acquire_shared();
    }
    SharedBorrow(SharedBorrow&& other) noexcept
        : instance_(std::exchange(other.instance_, nullptr)) {}
    ~SharedBorrow() {
        if (instance_ != nullptr) instance_->borrow.release_shared();
    }
    const T& operator*() const { return instance_->value(); }
    const T* operator->() const { return &instance_->value(); }

  private:
    Instance<T>* instance_;
};

template <class T>
class ExclusiveBorrow {
  public:
    ExclusiveBorrow(PyObject* object, const char* arg)
        : instance_(checked_instance<T>(object, arg)) {
        instance_->borrow.acquire_exclusive();
    }
    ExclusiveBorrow(ExclusiveBorrow&& other) noexcept
        : instance_(std::exchange(other.instance_, nullptr)) {}
    ~ExclusiveBorrow() {
        if (instance_ != nullptr) instance_->borrow.release_exclusive();
    }
    T& operator*() const { return instance_->value(); }
    T* operator->() const { return &instance_->value(); }

  private:
    Instance<T>* instance_;
};

// A new Python object of class T (or of `type`, a subclass) holding `value`.
template <class T>
Ref make_instance(T value, PyTypeObject* type) {
    if (type == nullptr) type = require_class(class_type<T>, typeid(T).name());
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref object = check(alloc(type, 0));
    auto* instance = Instance<T>::of(object.get());
    new (&instance->borrow) BorrowFlag();
    new (instance->storage) T(std::move(value));
    instance->live = true;
    return object;
}

// In a forked child the value of a class that refuses there is left as it is (leaked): its
// destructor would act on the parent's connection, tasks or file, or wait for its threads.
template <class T>
void dealloc_instance(PyObject* object) {
    auto* instance = Instance<T>::of(object);
    const bool inert = fork::in_forked_child() && class_forked_child<T> == ForkedChild::refuses;
    if (instance->live && !inert) {
        instance->value().~T();
        instance->live = false;
    }
    PyTypeObject* type = Py_TYPE(object);
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_slot(object);
    Py_DECREF(type);
}

// ---- parameters -------------------------------------------------------------------------------

template <class T>
concept Convertible = requires(PyObject* object, const char* arg) {
    { Converter<T>::from(object, arg) };
};

template <class T>
struct is_optional_like : std::false_type {};
template <class T>
struct is_optional_like<std::optional<T>> : std::true_type {};
template <class T>
struct is_optional_like<Default<T>> : std::true_type {};

// How one C++ parameter type is produced from an argument (nullptr: left out).
template <class P>
struct Param {
    using Value = std::remove_cvref_t<P>;
    static constexpr bool borrows = !Convertible<Value>;
    using Holder =
        std::conditional_t<borrows,
                           std::conditional_t<std::is_const_v<std::remove_reference_t<P>>,
                                              SharedBorrow<Value>, ExclusiveBorrow<Value>>,
                           Value>;

    static Holder make(PyObject* object, const char* name) {
        if (object == nullptr) {
            if constexpr (is_optional_like<Value>::value) {
                return Value{};
            } else {
                fault(std::string("parameter '") + name + "' has a default but no optional type");
            }
        }
        if constexpr (borrows) {
            return Holder(object, name);
        } else {
            return from_python<Value>(object, name);
        }
    }
    static P pass(Holder& holder) {
        if constexpr (borrows) {
            return *holder;
        } else if constexpr (std::is_lvalue_reference_v<P>) {
            return holder;
        } else {
            return std::move(holder);
        }
    }
};

template <class F>
struct FunctionTraits;
template <class R, class... A>
struct FunctionTraits<R (*)(A...)> {
    using Return = R;
    using Args = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
};
template <class R, class... A>
struct FunctionTraits<R (*)(A...) noexcept> : FunctionTraits<R (*)(A...)> {};

// Converts `slots` to the parameters of F (in signature order), calls F and converts its result.
template <auto F, std::size_t Skip = 0, class... Receiver>
Ref invoke(const Signature& signature, PyObject* const* slots, Receiver&&... receiver) {
    using Traits = FunctionTraits<decltype(F)>;
    return [&]<std::size_t... I>(std::index_sequence<I...>) -> Ref {
        using Args = typename Traits::Args;
        std::tuple<typename Param<std::tuple_element_t<I + Skip, Args>>::Holder...> holders{
            Param<std::tuple_element_t<I + Skip, Args>>::make(slots[I],
                                                              signature.names[I].c_str())...};
        if constexpr (std::is_void_v<typename Traits::Return>) {
            F(std::forward<Receiver>(receiver)...,
              Param<std::tuple_element_t<I + Skip, Args>>::pass(std::get<I>(holders))...);
            return Ref::borrow(Py_None);
        } else {
            return to_python(
                F(std::forward<Receiver>(receiver)...,
                  Param<std::tuple_element_t<I + Skip, Args>>::pass(std::get<I>(holders))...));
        }
    }(std::make_index_sequence<Traits::arity - Skip>{});
}

template <auto F>
inline Signature signature_of;

using FastCallWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <auto F, ForkedChild Policy>
PyObject* call_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return boundary([&] {
        if constexpr (Policy == ForkedChild::refuses) refuse_in_forked_child();
        const Signature& signature = signature_of<F>;
        std::vector<PyObject*> slots(signature.names.size(), nullptr);
        bind_fastcall(signature, args, nargs, kwnames, slots.data());
        return invoke<F>(signature, slots.data()).release();
    });
}

// The method record of a module-level function. The record lives for the process.
template <auto F, ForkedChild Policy = ForkedChild::refuses>
PyMethodDef function(const char* name, const char* text_signature, const char* doc = nullptr) {
    signature_of<F> = parse_signature(std::string(name) + "()", text_signature);
    if (signature_of<F>.names.size() != FunctionTraits<decltype(F)>::arity) {
        fault(std::string("text signature of ") + name + " does not match its parameters");
    }
    return {name,
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_function<F, Policy>)),
            METH_FASTCALL | METH_KEYWORDS, internal_doc(name, text_signature, doc)};
}

// ---- methods, properties and constructors of a class T ----------------------------------------

template <class P>
using receiver_class = std::remove_cvref_t<P>;

template <auto F>
PyObject* call_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    using Traits = FunctionTraits<decltype(F)>;
    using Receiver = std::tuple_element_t<0, typename Traits::Args>;
    return boundary([&] {
        refuse_for_class_in_forked_child<receiver_class<Receiver>>();
        const Signature& signature = signature_of<F>;
        std::vector<PyObject*> slots(signature.names.size(), nullptr);
        bind_fastcall(signature, args, nargs, kwnames, slots.data());
        auto borrow = Param<Receiver>::make(self, "self");
        return invoke<F, 1>(signature, slots.data(), Param<Receiver>::pass(borrow)).release();
    });
}

// A method whose first parameter is the receiver (`const T&` or `T&`); `text_signature` starts
// with "($self".
template <auto F>
PyMethodDef method(const char* class_name, const char* name, const char* text_signature,
                   const char* doc = nullptr) {
    signature_of<F> = parse_signature(std::string(class_name) + "." + name + "()", text_signature);
    if (signature_of<F>.names.size() + 1 != FunctionTraits<decltype(F)>::arity) {
        fault(std::string("text signature of ") + name + " does not match its parameters");
    }
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_method<F>)),
            METH_FASTCALL | METH_KEYWORDS, internal_doc(name, text_signature, doc)};
}

// A static method (no receiver).
template <auto F, ForkedChild Policy = ForkedChild::refuses>
PyMethodDef static_method(const char* class_name, const char* name, const char* text_signature,
                          const char* doc = nullptr) {
    PyMethodDef def = function<F, Policy>(name, text_signature, doc);
    signature_of<F>.display = std::string(class_name) + "." + name + "()";
    def.ml_flags |= METH_STATIC;
    return def;
}

template <auto Member>
struct MemberTraits;
template <class T, class M, M T::*Member>
struct MemberTraits<Member> {
    using Class = T;
    using Type = M;
};

template <auto Member>
PyObject* get_member(PyObject* self, void*) {
    using Traits = MemberTraits<Member>;
    return boundary([&] {
        SharedBorrow<typename Traits::Class> borrow(self, "self");
        return to_python(typename Traits::Type((*borrow).*Member)).release();
    });
}

template <auto Member>
int set_member(PyObject* self, PyObject* value, void* closure) {
    using Traits = MemberTraits<Member>;
    return boundary_status([&] {
        const char* name = static_cast<const char*>(closure);
        if (value == nullptr) raise(PyExc_AttributeError, "can't delete attribute");
        // Converted before exclusive access is taken.
        auto converted = from_python<typename Traits::Type>(value, name);
        ExclusiveBorrow<typename Traits::Class> borrow(self, "self");
        (*borrow).*Member = std::move(converted);
        return 0;
    });
}

// One field of a struct T: its attribute, and how a pickled value goes back into it.
template <class T>
struct Field {
    PyGetSetDef attribute;
    void (*load)(T& value, PyObject* object, const char* name);
};

template <auto Member>
void load_member(typename MemberTraits<Member>::Class& value, PyObject* object, const char* name) {
    value.*Member = from_python<typename MemberTraits<Member>::Type>(object, name);
}

// A read-write attribute stored in the struct.
template <auto Member>
Field<typename MemberTraits<Member>::Class> field(const char* name, const char* doc = nullptr) {
    return {{name, &get_member<Member>, &set_member<Member>, doc, const_cast<char*>(name)},
            &load_member<Member>};
}

// A read-only attribute stored in the struct.
template <auto Member>
Field<typename MemberTraits<Member>::Class> readonly(const char* name, const char* doc = nullptr) {
    return {{name, &get_member<Member>, nullptr, doc, nullptr}, &load_member<Member>};
}

// `F(receiver)` as a slot taking only the object (`__repr__`, `__aiter__`, `__anext__`, ...).
template <auto F>
PyObject* call_unary(PyObject* self) {
    using Receiver = std::tuple_element_t<0, typename FunctionTraits<decltype(F)>::Args>;
    return boundary([&] {
        auto borrow = Param<Receiver>::make(self, "self");
        if constexpr (std::is_void_v<typename FunctionTraits<decltype(F)>::Return>) {
            F(Param<Receiver>::pass(borrow));
            return Ref::borrow(Py_None).release();
        } else {
            return to_python(F(Param<Receiver>::pass(borrow))).release();
        }
    });
}
template <auto F>
PyType_Slot unary_slot(int slot) {
    return {slot, reinterpret_cast<void*>(&call_unary<F>)};
}

// A read-only attribute computed by `F(const T&)`.
template <auto F>
PyObject* get_computed(PyObject* self, void*) {
    return call_unary<F>(self);
}
template <auto F>
PyGetSetDef getter(const char* name, const char* doc = nullptr) {
    return {name, &get_computed<F>, nullptr, doc, nullptr};
}

template <class R>
struct ConstructedType {
    using type = R;
};
template <class R>
struct ConstructedType<Result<R>> {
    using type = R;
};

// The constructor of a class: `F` takes the converted arguments and returns T (or Result<T>).
struct Constructor {
    const char* text_signature = nullptr;  // "(fs, fl)"; nullptr: the class has no constructor
    newfunc slot = nullptr;
};

template <auto F>
PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    using R = typename FunctionTraits<decltype(F)>::Return;
    using T = typename ConstructedType<R>::type;
    return boundary([&]() -> PyObject* {
        refuse_for_class_in_forked_child<T>();
        const Signature& signature = signature_of<F>;
        std::vector<PyObject*> slots(signature.names.size(), nullptr);
        bind_tuple(signature, args, kwargs, slots.data());
        using Traits = FunctionTraits<decltype(F)>;
        return [&]<std::size_t... I>(std::index_sequence<I...>) -> PyObject* {
            using Args = typename Traits::Args;
            std::tuple<typename Param<std::tuple_element_t<I, Args>>::Holder...> holders{
                Param<std::tuple_element_t<I, Args>>::make(slots[I],
                                                           signature.names[I].c_str())...};
            R result = F(Param<std::tuple_element_t<I, Args>>::pass(std::get<I>(holders))...);
            if constexpr (std::is_same_v<R, T>) {
                return make_instance<T>(std::move(result), type).release();
            } else {
                if (!result) raise_runtime_error(result.error().message);
                return make_instance<T>(std::move(result).value(), type).release();
            }
        }(std::make_index_sequence<Traits::arity>{});
    });
}

template <auto F>
Constructor constructor(const char* class_name, const char* text_signature) {
    signature_of<F> = parse_signature(std::string(class_name) + ".__new__()", text_signature);
    return {text_signature, &construct<F>};
}

// ---- pickling ---------------------------------------------------------------------------------
//
// Pickle cannot find most of the module's classes by name (their `__module__` is "builtins"), so
// a class that pickles registers a restorer under its class name, and its `__reduce__` gives
// `(_restore, (class name, state))`: `_restore` is the module's private function that finds the
// class by that name and makes the object again from `state`. It needs no thread: pickling works
// in a forked child as anywhere.

// Makes an object of `type` again from its pickled state.
using Restorer = Ref (*)(PyTypeObject* type, PyObject* state);

// Registers `type` (once, when it is created) under its `__name__`.
void register_pickling(PyTypeObject* type, Restorer restore);
// What `__reduce__` of an object of the registered `type` returns.
Ref reduced(PyTypeObject* type, Ref state);
// Adds `_restore` to `module` (at its initialisation); `reduced` refers to the last one added.
void add_restore_function(PyObject* module);

// A record pickles as the values of its fields, in order, and is made again from them without
// its constructor (a read-only record has none).
template <class T>
inline const std::vector<Field<T>>* class_record_fields = nullptr;

template <class T>
PyObject* reduce_record(PyObject* self, PyObject*) {
    return boundary([&] {
        const auto& fields = *class_record_fields<T>;
        Ref values = check(PyTuple_New(static_cast<Py_ssize_t>(fields.size())));
        for (std::size_t i = 0; i < fields.size(); ++i) {
            const PyGetSetDef& attribute = fields[i].attribute;
            PyTuple_SetItem(values.get(), static_cast<Py_ssize_t>(i),
                            check(attribute.get(self, attribute.closure)).release());
        }
        return reduced(Py_TYPE(self), std::move(values)).release();
    });
}

template <class T>
Ref restore_record(PyTypeObject* type, PyObject* state) {
    const auto& fields = *class_record_fields<T>;
    if (!PyTuple_Check(state) || PyTuple_Size(state) != static_cast<Py_ssize_t>(fields.size())) {
        raise_argument_type("state", state, std::to_string(fields.size()) + " field values");
    }
    T value{};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        fields[i].load(value, PyTuple_GetItem(state, static_cast<Py_ssize_t>(i)),
                       fields[i].attribute.name);
    }
    return make_instance<T>(std::move(value), type);
}

// Why the objects of class T do not pickle, set from its spec.
template <class T>
inline const char* class_pickle_refusal = nullptr;

// TypeError "cannot pickle 'X' object: <why>".
[[noreturn]] void refuse_pickling(PyObject* self, const char* why);

template <class T>
PyObject* refuse_reduce(PyObject* self, PyObject*) {
    return boundary([&]() -> PyObject* { refuse_pickling(self, class_pickle_refusal<T>); });
}

// Everything about one class. `name` is the qualifier, a dot and the class name:
// "orvia_sdk._orvia_sdk.NotchFilter", or "builtins.LslConfig" for a class without a module.
template <class T>
struct ClassSpec {
    const char* name = nullptr;
    const char* doc = nullptr;  // text after the constructor's signature, if any
    Constructor constructor{};
    std::vector<PyMethodDef> methods{};
    std::vector<PyGetSetDef> properties{};
    // A record's fields, in order: attributes after `properties`, and what pickles and copies it.
    std::vector<Field<T>> fields{};
    // Why the objects do not pickle, for a class that holds what another process cannot use.
    const char* pickle_refusal = nullptr;
    std::vector<PyType_Slot> slots{};
    bool subclassable = false;
    ForkedChild forked_child = ForkedChild::refuses;
};

struct ErasedClassSpec {
    const char* name;
    const char* doc;
    Constructor constructor;
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> properties;
    std::vector<PyType_Slot> slots;
    bool subclassable;
    int basic_size;
    destructor dealloc;
};

// Creates the class object (kept for the process) from a spec; needs the interpreter lock.
PyTypeObject* create_class(ErasedClassSpec spec);

// The class object of T: made from `make_spec()` on first use, then reused.
template <class T, class MakeSpec>
PyTypeObject* define_class(MakeSpec&& make_spec) {
    if (class_type<T> == nullptr) {
        ClassSpec<T> spec = make_spec();
        for (const auto& field : spec.fields)
            spec.properties.push_back(field.attribute);
        if (!spec.fields.empty()) {
            spec.methods.push_back({"__reduce__", &reduce_record<T>, METH_NOARGS, nullptr});
        } else if (spec.pickle_refusal != nullptr) {
            spec.methods.push_back({"__reduce__", &refuse_reduce<T>, METH_NOARGS, nullptr});
        }
        PyTypeObject* type =
            create_class({spec.name, spec.doc, spec.constructor, std::move(spec.methods),
                          std::move(spec.properties), std::move(spec.slots), spec.subclassable,
                          static_cast<int>(sizeof(Instance<T>)), &dealloc_instance<T>});
        // Another thread may have made it while creation released the lock: keep the first.
        if (class_type<T> == nullptr) {
            class_forked_child<T> = spec.forked_child;
            class_pickle_refusal<T> = spec.pickle_refusal;
            if (!spec.fields.empty()) {
                if constexpr (std::default_initializable<T>) {
                    class_record_fields<T> = new std::vector<Field<T>>(std::move(spec.fields));
                    register_pickling(type, &restore_record<T>);
                } else {
                    fault("a record class needs a default constructor");
                }
            }
            class_type<T> = type;
        }
    }
    return class_type<T>;
}

}  // namespace orvia::python
