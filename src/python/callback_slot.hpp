// A user callable reached from the core through a slot of its own: one declaration gives the
// Python-level slot (the callable, a strong reference), the setter, the stateless forwarder that
// the setter places into the core's slot, and the call that builds the Python arguments.
//
//     using ScanResultSlot = PyCallback<&ble::SCAN_RESULT_CALLBACK, OnNone::Empty,
//                                       &call_with_scan_result, kPyBleTarget>;
//     void set_scan_result_callback(PyObject* func) { ScanResultSlot::set(func); }
//
// The core slot type provides `Callable` (a std::function), `set(Callable)` and `clear()`.
// `Call(func, args...)` calls the callable with the built arguments and returns the raised
// exception, if any; the forwarder logs it as "Error calling callback: <debug form>".
//
// Every forwarder of the module to a user callable goes through `forward_to_slot`: it takes the
// interpreter lock, calls the stored callable and logs what it raised with its own error text.
#pragma once

#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "log/log.hpp"
#include "python/py.hpp"

namespace orvia::python {

// What a setter given None leaves in the core slot: nothing, or a callable that does nothing.
enum class OnNone { Empty, NoOp };

// A reader-writer lock around an optional owned reference (never Python's None).
class PyCallbackSlot {
  public:
    // Needs the interpreter lock; the previous object is released after the lock is dropped, so
    // a finaliser that sets the slot again cannot deadlock.
    void set(PyObject* func) {
        Ref replacement = func == Py_None ? Ref() : Ref::borrow(func);
        std::unique_lock lock(mutex_);
        replacement.swap(object_);
        lock.unlock();
    }
    // Needs the interpreter lock.
    Ref get() const {
        std::shared_lock lock(mutex_);
        return object_.copy();
    }
    // Never needs the interpreter lock.
    bool empty() const {
        std::shared_lock lock(mutex_);
        return !object_;
    }

  private:
    mutable std::shared_mutex mutex_;
    Ref object_;
};

// A tuple that takes over the given references.
inline Ref tuple_of(std::initializer_list<Ref*> items) {
    Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (Ref* item : items)
        PyTuple_SetItem(tuple.get(), i++, item->release());
    return tuple;
}

// Calls `func(*args)`; the exception it raised, if any. Only the call itself runs inside
// `calling_python`: a thread that the finalising interpreter ends there holds no reference of
// ours that would be released before the thread is marked.
inline std::optional<FetchedError> call_with(PyObject* func, Ref args) {
    Ref result =
        calling_python([&] { return Ref::steal(PyObject_Call(func, args.get(), nullptr)); });
    if (result) return std::nullopt;
    return FetchedError::fetch();
}

// Calls `func` with the arguments that `build` makes (a tuple); the exception it raised, if
// any. Arguments that cannot be made (out of memory) are reported like a raised exception.
template <class Build>
std::optional<FetchedError> call_built(PyObject* func, Build&& build) {
    try {
        return call_with(func, build());
    } catch (const ErrorAlreadySet&) {
        return FetchedError::fetch();
    }
}

// Calls the object in `slot` (a slot whose `get()` gives a reference, empty when there is
// none), if there is one, as `call(func)` under the interpreter lock; `call` makes the call
// through `call_with` and returns the exception it raised, if any. The exception is logged at
// error level under `target` as `error_text` followed by its debug form.
template <class Slot, class Call>
void forward_to_slot(const Slot& slot, std::string_view target, std::string_view error_text,
                     Call&& call) {
    WithGil gil;
    if (!gil.attached()) return;
    Ref func = slot.get();
    if (!func) return;
    std::optional<FetchedError> error = call(func.get());
    if (error && log::enabled(log::Level::Error, target))
        log::error(target, "{}{}", error_text, error->debug_text());
}

namespace detail {

template <class F>
struct CallableArgs;
template <class... A>
struct CallableArgs<std::function<void(A...)>> {
    template <template <class...> class T>
    using apply = T<A...>;
};

}  // namespace detail

template <auto CoreSlot, OnNone None, auto Call, const std::string_view& Target>
class PyCallback {
    using Core = std::remove_reference_t<decltype(CoreSlot())>;
    using Callable = typename Core::Callable;

    template <class... A>
    struct Forwarder {
        static void forward(A... args) {
            forward_to_slot(slot(), Target, "Error calling callback: ", [&](PyObject* func) {
                return Call(func, std::move(args)...);
            });
        }
    };
    using Forward = typename detail::CallableArgs<Callable>::template apply<Forwarder>;

  public:
    static PyCallbackSlot& slot() {
        static auto* s = new PyCallbackSlot;  // leaked: forwarders may run until the process ends
        return *s;
    }

    // The setter: stores `func` (any object; None stores nothing) and fills the core slot.
    static void set(PyObject* func) {
        slot().set(func);
        if (func != Py_None) {
            CoreSlot().set(Callable(&Forward::forward));
        } else if constexpr (None == OnNone::NoOp) {
            CoreSlot().set(Callable([](auto&&...) {}));
        } else {
            CoreSlot().clear();
        }
    }
};

}  // namespace orvia::python
