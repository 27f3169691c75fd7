// Process-wide settings of the data paths: the three buffer sizes and the last EEG configuration
// reported by the device.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>

#include "common/result.hpp"

namespace orvia::data {

inline constexpr std::size_t DEFAULT_EEG_BUFFER_LEN = 250;
inline constexpr std::size_t DEFAULT_IMU_BUFFER_LEN = 100;
inline constexpr std::size_t DEFAULT_IMP_WIN_LEN = 250;

// One size setting; each is its own atomic cell.
class SizeSetting {
  public:
    explicit SizeSetting(std::size_t initial) : value_(initial) {}
    std::size_t get() const { return value_.load(std::memory_order_acquire); }
    void set(std::size_t value) { value_.store(value, std::memory_order_release); }

  private:
    std::atomic<std::size_t> value_;
};

SizeSetting& EEG_BUFFER_LEN();
SizeSetting& IMU_BUFFER_LEN();
SizeSetting& IMP_WIN_LEN();

// The EEG sample rate in Hz of the last successful EEG configuration (250 until then); written
// by the device client, read when an EDF recording starts.
inline constexpr std::uint64_t DEFAULT_EEG_SAMPLE_RATE_HZ = 250;
std::atomic<std::uint64_t>& eeg_sample_rate_hz();

// Stores the three sizes (in this order). Every size must be at least 1: a zero is refused and
// nothing changes.
Status set_cfg(std::size_t eeg_buffer_len, std::size_t imu_buffer_len, std::size_t imp_win_len);

// `EegSr`, `EegGain` and `EegSource` codes as the device reported them.
struct EegConfigCodes {
    std::uint32_t freq = 0;
    std::uint32_t gain = 0;
    std::uint32_t source = 0;
    bool operator==(const EegConfigCodes&) const = default;
};

// The last EEG configuration reported by the device; only the data hub writes it.
struct EegConfigCell {
    mutable std::shared_mutex mutex;
    EegConfigCodes codes;
};
EegConfigCell& EEG_CONFIG();

// The gain index of `EEG_CONFIG`, read under its read lock.
std::uint32_t current_eeg_gain();

}  // namespace orvia::data
