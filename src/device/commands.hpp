// The catalogue of commands that the device client sends to the main controller: each command is
// one `AppMain` built by one function here; `encode_command` gives it the next message id and
// frames it. Enum settings travel as the numbers of the Python enum classes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "proto/messages.hpp"
#include "proto/orvia/msg_builder.hpp"

namespace orvia::device {

using Xyz = std::array<float, 3>;

// One EEG configuration: `EegSampleRate`, `EegSignalGain` and `EegSignalSource` values.
struct EegSettings {
    std::uint8_t fs = 1;      // SR_250Hz
    std::uint8_t gain = 4;    // GAIN_6
    std::uint8_t signal = 1;  // NORMAL
    bool operator==(const EegSettings&) const = default;
};

// Settings a caller may leave out (None); see `merge_eeg_config`.
struct OptionalEegSettings {
    std::optional<std::uint8_t> fs;
    std::optional<std::uint8_t> gain;
    std::optional<std::uint8_t> signal;
};

// No configuration when none is given; otherwise the missing ones take the defaults above.
std::optional<EegSettings> merge_eeg_config(const OptionalEegSettings& given);

// A hard-iron offset and the rows of a soft-iron matrix.
struct SoftIronCorrection {
    Xyz hard_iron{};
    Xyz row_a{};
    Xyz row_b{};
    Xyz row_c{};
};

// The `LeadOffSwitchCallback` pair is `proto::build_leadoff_check_frames`.
namespace command {
proto::AppMain eeg_query();
proto::AppMain start();  // EEG on in normal mode
proto::AppMain stop();   // EEG off (also ends lead-off measurement)
proto::AppMain eeg_config(EegSettings settings);
proto::AppMain imu_start();
proto::AppMain imu_stop();
proto::AppMain imu_query();
proto::AppMain imu_config(std::uint8_t rate);
proto::AppMain device_info_query();
proto::AppMain battery_query();
proto::AppMain gyro_raw_output();
proto::AppMain mag_raw_output();
proto::AppMain gyro_correction(Xyz offset);
proto::AppMain gyro_calibrated_output();
proto::AppMain mag_correction(Xyz offset);
proto::AppMain soft_iron_correction(const SoftIronCorrection& correction);
proto::AppMain mag_calibrated_output();
}  // namespace command

// The IMU rate of the configuration that starting a stream sends (`SR_50Hz`).
inline constexpr std::uint8_t kDefaultImuRate = 1;

// Hz of an `EegSampleRate` value: 250, 250, 500, 1000, 2000 for 0 to 4 (250 beyond the table).
std::uint64_t sample_rate_hz(std::uint8_t sample_rate);

// Takes the next id of `msg_id_counter` for `command` and encodes it (with its info log line).
Result<proto::EncodedFrame> encode_command(proto::AppMain command);

}  // namespace orvia::device
