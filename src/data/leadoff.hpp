// Lead-off impedance measurement: a window of samples per front-end chip, mains removal, the
// 30-32 Hz band, RMS per channel and its conversion to kilo-ohms; in multi-chip polling the next
// chip is commanded through the device client's switch callback after every window.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "proto/messages.hpp"

namespace orvia::data {

inline constexpr std::size_t LEADOFF_CHIPS = 4;
inline constexpr std::size_t LEADOFF_CHANNELS_PER_CHIP = 8;

// Asks the device client to command the next chip: (chip, freq, current) as `LeadOffChip`,
// `LeadOffFreq` and `LeadOffCurrent` values. Must return at once and never wait for Python.
using LeadOffSwitchCallback =
    std::function<void(std::uint8_t chip, std::uint8_t freq, std::uint8_t current)>;

// One sample of a window.
struct LeadOffRecord {
    proto::EegBlockBytes data;
    std::uint32_t seq = 0;
    std::uint32_t stat = 0;
};

template <class T>
struct RwCell {
    mutable std::shared_mutex mutex;
    T value;

    T get() const {
        std::shared_lock lock(mutex);
        return value;
    }
    void set(T v) {
        std::unique_lock lock(mutex);
        value = v;
    }
};

RwCell<bool>& LEADOFF_LOOP_CHECK();
RwCell<std::size_t>& LEADOFF_SETTLE_COUNTER();
RwCell<std::uint8_t>& LEADOFF_CURRENT_CHIP();
RwCell<std::uint8_t>& LEADOFF_FREQ();
RwCell<std::uint8_t>& LEADOFF_CURRENT();

struct ImpedanceValues {
    std::mutex mutex;
    std::array<float, 32> values{};
};
ImpedanceValues& IMPEDANCE_VALUES();

struct LeadOffWindow {
    std::mutex mutex;
    std::vector<LeadOffRecord> records;
};
// The windows of chips 1 to 4 (index 0 to 3).
std::array<LeadOffWindow, LEADOFF_CHIPS>& LEADOFF_CHIP_BUFFERS();

// Microamperes of a `LeadOffCurrent` value (None counts as 6 nA).
double leadoff_current_microamps(std::uint8_t current);

// Kilo-ohms of a channel whose filtered window has `rms` microvolts, less a fixed 10 kilo-ohms.
float impedance_kohm(double rms, std::uint8_t current);

// "None", "Chip1" .. "Chip4".
std::string_view leadoff_chip_name(std::uint8_t chip);

void begin_leadoff_check(bool loop_check, std::uint8_t freq, std::uint8_t current);
void clear_leadoff_windows();
void set_leadoff_switch_callback(LeadOffSwitchCallback callback);
void process_leadoff_data(const proto::EegData& data);

}  // namespace orvia::data
