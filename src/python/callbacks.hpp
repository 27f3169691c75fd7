// The user's data callables: slots, setters and callers (the Python side of data/callbacks.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/callbacks.hpp"

namespace orvia::python {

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
