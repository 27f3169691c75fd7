// How the core reaches a user callable: the core holds a forwarder in a `Slot` of its own; the
// forwarder takes the interpreter lock, copies the callable out of its Python-level slot, calls
// it with the arguments that its builder makes, and logs what it raised with its own error text.
// The callables themselves are declared once, in callbacks.inc.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/quiet_thread.hpp"
#include "common/slot.hpp"
#include "log/log.hpp"
#include "python/py.hpp"

namespace orvia::python {

// A tuple that takes over the given references.
inline Ref tuple_of(std::initializer_list<Ref*> items) {
    Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (Ref* item : items)
        PyTuple_SetItem(tuple.get(), i++, item->release());
    return tuple;
}

// Calls `func(*args)`; the exception it raised, if any. Only the call itself runs inside
// `calling_python`, so that a thread the finalising interpreter ends there parks before any
// frame of ours unwinds (its references would be released without the lock).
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

inline PyObject* object_of(const Ref& func) { return func.get(); }
inline PyObject* object_of(const std::shared_ptr<const Ref>& func) { return func->get(); }

// Calls the object in `slot` (a slot whose `get()` gives the callable, empty when there is none),
// if there is one, as `call(func)` under the interpreter lock; `call` makes the call through
// `call_with` and returns the exception it raised, if any. The exception is logged at error
// level under `target` as `error_text` followed by its debug form.
template <class S, class Call>
void forward_to_slot(const S& slot, std::string_view target, std::string_view error_text,
                     Call&& call) {
    WithGil gil;
    if (!gil.attached()) return;
    std::string error_line;
    {
        // The callable is the application's code, and so are the finalizers that releasing it
        // and what it raised (with its frames' locals) may run, and the exception's text.
        ApplicationSignals signals;
        const auto func = slot.get();
        if (!func) return;
        auto error = call(object_of(func));
        // A child that the callable forked ends with what it raised, as a program ends by an
        // uncaught exception, and logs nothing; the parent logs it, and the stream goes on.
        if (error && signals.forked()) {
            std::move(*error).restore();
        } else if (error && log::enabled(log::Level::Error, target)) {
            error_line = error->debug_text();
        }
    }
    if (!error_line.empty()) log::error(target, "{}{}", error_text, error_line);
}

// What a setter given None leaves in the core slot: nothing, or a callable that does nothing.
enum class OnNone { Empty, NoOp };

// One user callable: its Python-level slot (needs the interpreter lock), the setter that fills
// both slots, and the forwarder that the core slot holds.
class PyCallable {
  public:
    // A callable; None stores nothing.
    template <class F, class Forward>
    void set(PyObject* func, Slot<F>& core, OnNone on_none, Forward forward) {
        slot.set(func == Py_None ? Ref() : Ref::borrow(func));
        if (func != Py_None) {
            core.set(F(forward));
        } else if (on_none == OnNone::NoOp) {
            core.set(F([](auto&&...) {}));
        } else {
            core.clear();
        }
    }
    template <class Build, class... A>
    void forward(std::string_view target, std::string_view error_text, Build build,
                 A&&... args) const {
        forward_to_slot(slot, target, error_text, [&](PyObject* func) {
            return call_built(func, [&] { return build(std::forward<A>(args)...); });
        });
    }

  private:
    Slot<Ref> slot;
};

}  // namespace orvia::python
