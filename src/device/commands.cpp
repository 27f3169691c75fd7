/*
 * Builds the messages sent to the main controller and frames them. Small helpers create the nested
 * optional parts of an `AppMain` and pass the innermost one to a `fill` callback, so a command
 * states just the fields it sets and the rest stay absent. The functions in `command` do no I/O
 * and leave the message id alone. `encode_command` is the step that assigns the id, so it has to
 * run once for each frame sent.
 */
#include "device/commands.hpp"

#include <utility>

#include "proto/frame_builder.hpp"

namespace orvia::device {
namespace {

using proto::AppMain;
using proto::BoolValue;

constexpr BoolValue kTrue{.value = true};
constexpr BoolValue kFalse{.value = false};

// An `eeg` command: `fill` sets the request's fields, every other field stays absent.
template <class Fill>
AppMain eeg_request(Fill fill) {
    AppMain message;
    // `emplace` makes the request present before `fill` runs. `fill` is called before this
    // function returns, which is why callers' lambdas may capture their parameters by reference.
    fill(message.eeg.emplace());
    return message;
}

template <class Fill>
AppMain imu_request(Fill fill) {
    AppMain message;
    fill(message.imu.emplace());
    return message;
}

// An IMU command carrying a configuration (filled by `fill`), with `enable` true or absent.
template <class Fill>
AppMain imu_configured(Fill fill, bool enable) {
    return imu_request([&](proto::ImuAcqRequest& imu) {
        fill(imu.config.emplace());
        // Without `enable` the field is absent, which differs on the wire from an explicit false
        // as sent by `imu_stop`.
        if (enable) imu.enable = kTrue;
    });
}

proto::Xyz wire_xyz(const Xyz& v) {
    proto::Xyz out;
    out.x = v[0];
    out.y = v[1];
    out.z = v[2];
    return out;
}

// Leaves `enable` absent; the switch to calibrated output is a separate command that
// `send_correction` writes after its pause.
template <class Fill>
AppMain imu_correction(Fill fill) {
    return imu_configured([&](proto::ImuConfig& config) { fill(config.correction.emplace()); },
                          false);
}

}  // namespace

std::optional<EegSettings> merge_eeg_config(const OptionalEegSettings& given) {
    // Absent and default differ here: no setting at all means no configuration command, while a
    // gain of 6 alone gives {1, 6, 1}, so the omitted settings are sent as defaults rather than
    // left as the device has them.
    if (!given.fs && !given.gain && !given.signal) return std::nullopt;
    const EegSettings defaults;
    return EegSettings{given.fs.value_or(defaults.fs), given.gain.value_or(defaults.gain),
                       given.signal.value_or(defaults.signal)};
}

namespace command {

using proto::EegAcqRequest;
using proto::ImuAcqRequest;
using proto::ImuCalibrationConfig;
using proto::ImuConfig;
using proto::ImuDataType;

AppMain eeg_query() {
    return eeg_request([](EegAcqRequest& eeg) {
        eeg.config_req = kTrue;
        eeg.lead_off_req = kTrue;
        eeg.mode_req = kTrue;
    });
}
AppMain start() {
    return eeg_request([](EegAcqRequest& eeg) {
        eeg.enable = kTrue;
        // The mode is sent along with `enable` so that a start after lead-off measurement also
        // selects normal EEG.
        eeg.mode = proto::EegMode::EEG_MODE_NORMAL;
    });
}
AppMain stop() {
    return eeg_request([](EegAcqRequest& eeg) { eeg.enable = kFalse; });
}
AppMain eeg_config(EegSettings settings) {
    return eeg_request([&](EegAcqRequest& eeg) {
        auto& config = eeg.config.emplace();
        config.freq = static_cast<proto::EegSr>(settings.fs);
        config.gain = static_cast<proto::EegGain>(settings.gain);
        config.source = static_cast<proto::EegSource>(settings.signal);
        // The configuration also turns EEG off, so samples need a later `start()`; `start_stream`
        // and `restart_eeg` send one after a pause, `set_eeg_config` does not.
        eeg.enable = kFalse;
    });
}
AppMain imu_start() {
    return imu_request([](ImuAcqRequest& imu) { imu.enable = kTrue; });
}
AppMain imu_stop() {
    return imu_request([](ImuAcqRequest& imu) { imu.enable = kFalse; });
}
AppMain imu_query() {
    return imu_request([](ImuAcqRequest& imu) { imu.config_req = kTrue; });
}
AppMain imu_config(std::uint8_t rate) {
    return imu_configured(
        [&](ImuConfig& config) { config.freq = static_cast<proto::ImuSr>(rate); }, false);
}
AppMain device_info_query() {
    AppMain message;
    message.device_info_req = kTrue;
    return message;
}
AppMain battery_query() {
    AppMain message;
    message.hw_info_req = kTrue;
    return message;
}
AppMain gyro_raw_output() {
    return imu_configured([](ImuConfig& c) { c.gyro_type = ImuDataType::RAW_DATA; }, true);
}
AppMain mag_raw_output() {
    return imu_configured([](ImuConfig& c) { c.mag_type = ImuDataType::RAW_DATA; }, true);
}
AppMain gyro_correction(Xyz offset) {
    return imu_correction([&](ImuCalibrationConfig& c) { c.gyro = wire_xyz(offset); });
}
AppMain gyro_calibrated_output() {
    return imu_configured([](ImuConfig& c) { c.gyro_type = ImuDataType::CALIBRATED_DATA; }, true);
}
AppMain mag_correction(Xyz offset) {
    return imu_correction([&](ImuCalibrationConfig& c) { c.mag_hard_iron = wire_xyz(offset); });
}
AppMain soft_iron_correction(const SoftIronCorrection& correction) {
    return imu_correction([&](ImuCalibrationConfig& c) {
        c.mag_hard_iron = wire_xyz(correction.hard_iron);
        c.mag_soft_iron_a = wire_xyz(correction.row_a);
        c.mag_soft_iron_b = wire_xyz(correction.row_b);
        c.mag_soft_iron_c = wire_xyz(correction.row_c);
    });
}
AppMain mag_calibrated_output() {
    return imu_configured([](ImuConfig& c) { c.mag_type = ImuDataType::CALIBRATED_DATA; }, true);
}

}  // namespace command

std::uint64_t sample_rate_hz(std::uint8_t sample_rate) {
    // Same values as `data::eeg_sample_rate_hz_of`; keep both tables equal, because
    // `configure_eeg` stores this result as the process-wide rate.
    static constexpr std::array<std::uint64_t, 5> kHz{250, 250, 500, 1000, 2000};
    return sample_rate < kHz.size() ? kHz[sample_rate] : 250;
}

Result<proto::EncodedFrame> encode_command(proto::AppMain command) {
    // Overwrites any id already in the message. The id is taken before encoding, so a failed
    // encoding still uses one up, and frames built before waiting for the client's lock may be
    // written out of id order.
    command.msg_id = proto::take_msg_id();
    return proto::encode_app_to_mcu(std::move(command));
}

}  // namespace orvia::device
