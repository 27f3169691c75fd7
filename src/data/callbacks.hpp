// The user's Python callables as the core sees them: one slot each, which the binding layer fills
// with a forwarder when a callable is registered; an empty slot makes every call a no-op. The
// core never includes Python.h: it hands plain C++ values to these functions, which may block
// while the interpreter lock is taken, so callers must hold no lock of their own while calling
// them (copy out of locked cells first).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/slot.hpp"
#include "data/eeg_batch.hpp"

namespace orvia::data {

using ImuRows = std::vector<std::vector<float>>;

// `func(dict)`; the batch is shared with the other consumers, so it is read, not taken.
using EegDataCallback = std::function<void(const EegBatch&)>;
// `func(rows)`.
using ImuDataCallback = std::function<void(ImuRows)>;
// `func(device_id, json)`.
using MsgRespCallback = std::function<void(std::string, std::string)>;
// `func(chip, values)`.
using ImpDataCallback = std::function<void(std::uint8_t, std::vector<double>)>;

// The slots, created empty on first use and never destroyed.
Slot<EegDataCallback>& EEG_DATA_CALLBACK();
Slot<ImuDataCallback>& IMU_DATA_CALLBACK();
Slot<MsgRespCallback>& MSG_RESP_CALLBACK();
Slot<ImpDataCallback>& IMP_DATA_CALLBACK();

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
