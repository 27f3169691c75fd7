// What the data paths need of the user's Python callables, without Python: the binding layer
// installs the functions; until then nothing is registered and nothing is delivered.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "data/eeg_batch.hpp"

namespace orvia::data {

using ImuRows = std::vector<std::vector<float>>;

struct CallableSinks {
    // Whether a callable is registered (read without the interpreter lock).
    bool (*has_eeg_callable)() = nullptr;
    bool (*has_imp_callable)() = nullptr;
    // Each call delivers one item; exceptions of the callable are handled by the sink.
    void (*call_eeg_data_callback)(const EegBatch& batch) = nullptr;
    void (*handle_imu_data)(ImuRows rows) = nullptr;
    void (*handle_message_response)(std::string device_id, std::string json) = nullptr;
    // The impedance callable: measured chip 1..4 and the 32 values; exceptions are dropped.
    void (*call_imp_data_callback)(std::uint8_t chip, std::span<const float, 32> values) = nullptr;
};

void install_callable_sinks(const CallableSinks& sinks);
const CallableSinks& callable_sinks();

}  // namespace orvia::data
