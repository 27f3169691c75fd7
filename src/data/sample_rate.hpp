// The EEG sample rate in Hz that the device was last configured with: written by the device
// client after an EEG configuration command went out, read when an EDF recording starts.
#pragma once

#include <atomic>
#include <cstdint>

namespace orvia::data {

// Process-wide, 250 until the first configuration; the last writer wins.
std::atomic<std::uint64_t>& eeg_sample_rate_hz();

// Hz of an `EegSampleRate` value: 250, 250, 500, 1000, 2000 for 0 to 4 (250 beyond the table).
std::uint64_t eeg_sample_rate_hz_of(std::uint8_t sample_rate);

}  // namespace orvia::data
