/*
 * Routes each decoded message by its content, on the thread that feeds the parser. Samples go to
 * EEG, IMU or lead-off processing; replies without samples, and lead-off data as well, are queued
 * as JSON for the message callable, while firmware-update replies are left alone. Battery level
 * and EEG configuration are applied before any samples in the same message are processed.
 */
#include "data/data_hub.hpp"

#include <mutex>
#include <shared_mutex>

#include "common/slot.hpp"
#include "data/callback_dispatcher.hpp"
#include "data/config.hpp"
#include "data/eeg_stream.hpp"
#include "data/imu.hpp"
#include "data/leadoff.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "proto/json.hpp"

namespace orvia::data {
namespace {

constexpr std::string_view kTarget = log::target::data;

ORVIA_DEFINE_SLOT(BatteryLevelSink, BATTERY_LEVEL_SINK)

// JSON text for a log line (WiFi password masked); the empty string when the message cannot be
// written.
constexpr proto::JsonOptions kLogJson{.mask_password = true};

// For log lines only: the callable's JSON is made from the message itself, not from this masked
// text.
template <class M>
std::string json_or_empty(const M& message) {
    auto json = proto::to_json(message, kLogJson);
    return json ? std::move(*json) : std::string();
}

std::string parsed_json_or_empty(const proto::ParsedMessage& message) {
    auto json = proto::parsed_message_to_json(message, kLogJson);
    return json ? std::move(*json) : std::string();
}

// Stores a changed configuration and drops the samples that were waiting for a batch.
void update_eeg_config(const proto::EegConfig& config) {
    const EegConfigCodes reported{static_cast<std::uint32_t>(config.freq),
                                  static_cast<std::uint32_t>(config.gain),
                                  static_cast<std::uint32_t>(config.source)};
    {
        auto& cell = EEG_CONFIG();
        std::unique_lock lock(cell.mutex);
        // A repeated report of the same codes must not cost the samples already waiting.
        if (cell.codes == reported) return;
        cell.codes = reported;
        // Raw samples are converted with the gain current at delivery, so old ones would be scaled
        // wrongly. Clearing inside the configuration lock means a reader of the new gain finds
        // them gone from the buffer. This nests the buffer's lock in the configuration's, so code
        // holding the buffer's lock must not ask for the gain.
        clear_eeg_buffer();
    }
    // Logged with no lock held: a Python log handler may call back into the data paths.
    if (log::enabled(log::Level::Info, kTarget)) {
        log::info(kTarget, "Updated eeg config: {}", json_or_empty(config));
    }
}

void report_battery_level(const proto::HardwareInfo& info) {
    // Keeps the low byte only: 356 would be reported as 100.
    BATTERY_LEVEL_SINK()(static_cast<std::uint8_t>(info.bat_level & 0xFF));
}

void handle_main_app(const std::string& device_id, const proto::ParsedMessage& message,
                     const proto::MainApp& app) {
    if (app.ota_resp) return;  // firmware update reads these from the parser's channel
    if (app.hw_info) report_battery_level(*app.hw_info);
    if (app.eeg) {
        const auto& eeg = *app.eeg;
        // Must precede the data: samples arriving with a new configuration are then buffered after
        // the clear and survive it.
        if (eeg.config) update_eeg_config(*eeg.config);
        if (eeg.data) {
            // A set chip marks lead-off data, which also goes to the message callable; ordinary
            // samples skip that queue.
            if (eeg.data->lead_off_chip != proto::EegChip::Unset) {
                process_leadoff_data(*eeg.data);
                dispatch_message_response(device_id, message);
            } else {
                process_eeg_data(*eeg.data);
            }
            return;
        }
        // The level is checked first so that JSON is built only when the line is wanted.
        if (log::enabled(log::Level::Debug, kTarget)) {
            log::debug(kTarget, "EegAcqResponse, {}", json_or_empty(eeg));
        }
        dispatch_message_response(device_id, message);
        return;
    }
    // Reached only without an EEG part. An IMU reply without data falls through to the final
    // dispatch.
    if (app.imu) {
        if (app.imu->data) {
            process_imu_data(*app.imu->data);
            return;
        }
        if (log::enabled(log::Level::Debug, kTarget)) {
            log::debug(kTarget, "ImuAcqResponse, {}", json_or_empty(*app.imu));
        }
    }
    dispatch_message_response(device_id, message);
}

}  // namespace

void handle_message(std::string device_id, const proto::ParsedMessage& message) {
    if (const auto* app = std::get_if<proto::MainApp>(&message)) {
        handle_main_app(device_id, message, *app);
        return;
    }
    if (const auto* ble = std::get_if<proto::BleApp>(&message)) {
        if (ble->ota_resp) return;
        if (log::enabled(log::Level::Debug, kTarget)) {
            log::debug(kTarget, "Ble2App message: {}", json_or_empty(*ble));
        }
    } else if (log::enabled(log::Level::Debug, kTarget)) {
        log::debug(kTarget, "Received message: {}", parsed_json_or_empty(message));
    }
    dispatch_message_response(std::move(device_id), message);
}

proto::MessageParser make_parser(std::string device_id, proto::MsgType type) {
    return proto::MessageParser(std::move(device_id), type,
                                [](const std::string& id, const proto::ParsedMessage& message) {
                                    handle_message(id, message);
                                });
}

void set_battery_level_sink(BatteryLevelSink sink) {
    BATTERY_LEVEL_SINK().set(std::move(sink));
}

}  // namespace orvia::data
