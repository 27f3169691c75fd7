/*
 * Keeps the process-wide EEG rate in a function-local static, initialised on first use, and maps
 * setting numbers to Hz.
 */
#include "data/sample_rate.hpp"

#include <array>

namespace orvia::data {

std::atomic<std::uint64_t>& eeg_sample_rate_hz() {
    static std::atomic<std::uint64_t> rate{250};
    return rate;
}

std::uint64_t eeg_sample_rate_hz_of(std::uint8_t sample_rate) {
    static constexpr std::array<std::uint64_t, 5> kHz{250, 250, 500, 1000, 2000};
    return sample_rate < kHz.size() ? kHz[sample_rate] : 250;
}

}  // namespace orvia::data
