// The user's data callables: slots, setters and callers (the Python side of data/callbacks.hpp),
// and the slot type and caller that other callables of the module share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/callbacks.hpp"
#include "log/log.hpp"
#include "python/callback_slot.hpp"
#include "python/py.hpp"

namespace orvia::python {

// Calls the slot's object with the arguments that `build` makes (a tuple), under the interpreter
// lock. A raised exception is logged under `target` with `error_text` in front.
template <class Build>
void call_slot(PyCallbackSlot& slot, std::string_view target, std::string_view error_text,
               Build&& build) {
    forward_to_slot(slot, target, error_text, [&](PyObject* func) -> std::optional<FetchedError> {
        Ref args;
        try {
            args = build();
        } catch (const ErrorAlreadySet&) {
            // Building the arguments failed (out of memory): the item is lost.
            PyErr_Clear();
            return std::nullopt;
        }
        return call_with(func, std::move(args));
    });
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
