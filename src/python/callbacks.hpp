// The user's data callables: slots, setters and callers (the Python side of data/callbacks.hpp),
// and the slot type and caller that other callables of the module share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "data/callbacks.hpp"
#include "log/log.hpp"
#include "python/py.hpp"

namespace orvia::python {

// A reader-writer lock around an optional owned reference (never Python's None).
class PyCallbackSlot {
  public:
    // Needs the interpreter lock; the previous object is released after the lock is dropped, so
    // a finaliser that sets the slot again cannot deadlock.
    void set(PyObject* func) {
        Ref replacement = func == Py_None ? Ref() : Ref::borrow(func);
        {
            std::unique_lock lock(mutex_);
            replacement.swap(object_);
        }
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

// Calls the slot's object with the arguments that `build` makes (a tuple), under the interpreter
// lock. A raised exception is logged under `target` with `error_text` in front, or dropped when
// it is empty.
template <class Build>
void call_slot(PyCallbackSlot& slot, std::string_view target, std::string_view error_text,
               Build&& build) {
    WithGil gil;
    if (!gil.attached()) return;
    Ref func = slot.get();
    if (!func || func.get() == Py_None) return;
    try {
        Ref args = build();
        Ref result = calling_python(
            [&] { return Ref::steal(PyObject_Call(func.get(), args.get(), nullptr)); });
        if (result) return;
    } catch (const ErrorAlreadySet&) {
        // Building the arguments failed (out of memory): the item is lost.
        PyErr_Clear();
        return;
    }
    const FetchedError error = FetchedError::fetch();
    if (!error_text.empty() && log::enabled(log::Level::Error, target)) {
        log::error(target, "{}{}", error_text, error.debug_text());
    }
}

// A tuple that takes over the given references.
inline Ref tuple_of(std::initializer_list<Ref*> items) {
    Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (Ref* item : items)
        PyTuple_SetItem(tuple.get(), i++, item->release());
    return tuple;
}

// Plugs the callers below into the core's hooks; called once at module start-up.
void install_callback_hooks();

// Callers; any thread, the interpreter lock is taken for the call.
void call_eeg_data_callback(const data::EegBatch& batch);
bool has_eeg_data_callback();
void handle_imu_data(data::ImuRows rows);
void handle_message_response(std::string device_id, std::string json);
bool has_imp_data_callback();
void call_imp_data_callback(std::uint8_t chip, std::vector<double> values);

}  // namespace orvia::python
