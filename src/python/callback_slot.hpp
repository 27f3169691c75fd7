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
#pragma once

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <optional>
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

// "Error calling callback: <debug form of the exception>" at error level under `target`.
void log_callback_error(std::string_view target, const FetchedError& error);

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
            WithGil gil;
            if (!gil.attached()) return;
            Ref func = slot().get();
            if (!func) return;
            std::optional<FetchedError> error =
                calling_python([&] { return Call(func.get(), std::move(args)...); });
            if (error)
                log_callback_error(Target, *error);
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
