// The user's Python callables as the core sees them. The binding layer installs `CallbackHooks`
// when the module is imported; until then (and in C++ tests without hooks) every call is a no-op.
// The core never includes Python.h: it hands plain C++ values to these functions, which may block
// while the interpreter lock is taken, so callers must hold no lock of their own while calling
// them (copy out of locked cells first).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data/eeg_batch.hpp"

namespace orvia::data {

using ImuRows = std::vector<std::vector<float>>;

struct CallbackHooks {
    // `func(dict)` of the EEG slot; exceptions are logged by the hook. The batch is shared with
    // the other consumers, so it is read, not taken.
    std::function<void(const EegBatch&)> eeg;
    // Whether the EEG slot holds a callable; never takes the interpreter lock.
    std::function<bool()> has_eeg;
    // `func(rows)` of the IMU slot; exceptions are logged by the hook.
    std::function<void(ImuRows)> imu;
    // `func(device_id, json)` of the message slot; exceptions are logged by the hook.
    std::function<void(std::string, std::string)> message;
    // Whether the impedance slot holds a callable; never takes the interpreter lock.
    std::function<bool()> has_impedance;
    // `func(chip, values)` of the impedance slot; exceptions are dropped silently.
    std::function<void(std::uint8_t, std::vector<double>)> impedance;
};

// Installs the hooks for the rest of the process (a later call replaces them; `nullptr` removes
// them, which tests use). Safe against concurrent callers.
void install_callback_hooks(std::shared_ptr<const CallbackHooks> hooks);

// Runs on a blocking-pool thread, once per batch (EEG callback worker).
void call_eeg_data_callback(const EegBatch& batch);
// Whether an EEG callable is registered: the EEG stream's check for its consumer.
bool has_eeg_data_callback();
// Handler of the "IMU" dispatcher.
void handle_imu_data(ImuRows rows);
// Handler of the "message" dispatcher: (device id, JSON text of one message).
void handle_message_response(std::pair<std::string, std::string> item);
// The lead-off path's cheap check before it computes anything for the impedance callable.
bool has_imp_data_callback();
// The lead-off path's call of the impedance callable: measured chip 1 to 4, 32 values in kOhm.
void call_imp_data_callback(std::uint8_t chip, std::vector<double> values);

}  // namespace orvia::data
