/*
 * Turns a host command into a frame ready to send, paired with its message id. Both public
 * encoders share one template that logs the command as JSON, encodes it and wraps the bytes for
 * the destination module. The lead-off command takes that path twice and joins the two frames; the
 * first failure ends the call, so no partial result comes out.
 */
#include "proto/orvia/msg_builder.hpp"

#include "log/log.hpp"
#include "log/targets.hpp"
#include "proto/codec.hpp"
#include "proto/frame_builder.hpp"
#include "proto/json.hpp"

namespace orvia::proto {
namespace {

constexpr std::string_view kTarget = log::target::orvia_msg_builder;

template <class M>
Result<EncodedFrame> encode_app(const M& message, OrviaModuleId destination,
                                std::string_view label) {
    // Firmware data chunks are never logged.
    const bool carries_ota_data = message.ota_cfg && message.ota_cfg->ota_data;
    // Testing the level first avoids building JSON for a line that would not be written. A failed
    // conversion only leaves the logged text empty; encoding goes on.
    if (!carries_ota_data && log::enabled(log::Level::Info, kTarget)) {
        auto json = to_json(message, JsonOptions{.initial_capacity = 128, .mask_password = true});
        log::info(kTarget, "{}: {}", label, json ? std::string_view(*json) : std::string_view());
    }
    const std::vector<std::uint8_t> payload = encode(message);
    if (header_template().builder_type != MsgType::Orvia) return Error{"Invalid message type"};
    auto frame = build_frame(payload, destination);
    if (!frame) return frame.error();
    return EncodedFrame{message.msg_id, std::move(frame).value()};
}

}  // namespace

Result<EncodedFrame> encode_app_to_mcu(AppMain message) {
    return encode_app(message, OrviaModuleId::MCU, "encode_app_to_mcu");
}

Result<EncodedFrame> encode_app_to_ble(AppBle message) {
    return encode_app(message, OrviaModuleId::BLE, "encode_app_to_ble");
}

Result<EncodedFrame> build_leadoff_check_frames(std::uint8_t chip, std::uint8_t ac_freq,
                                                std::uint8_t current) {
    AppMain stop;
    stop.msg_id = take_msg_id();
    // The false has to reach the device: a present sub-message is written even when its value is
    // the default, while an unset one is left off the wire.
    stop.eeg.emplace().enable = BoolValue{.value = false};
    auto first = encode_app_to_mcu(std::move(stop));
    if (!first) return first.error();

    AppMain start;
    start.msg_id = take_msg_id();
    EegAcqRequest& eeg = start.eeg.emplace();
    eeg.lead_off = EegLeadOffConfig{.chip = static_cast<EegChip>(chip),
                                    .ac_freq = static_cast<LeadOffAcFreq>(ac_freq),
                                    .current = static_cast<LeadOffCur>(current),
                                    .gain = EegGain::EEG_GAIN_1};
    eeg.enable = BoolValue{.value = true};
    eeg.mode = EegMode::EEG_MODE_LEAD_OFF;
    auto second = encode_app_to_mcu(std::move(start));
    if (!second) return second.error();

    // The stop frame's bytes must come first. With ids 7 and 8 and frames of 20 and 30 bytes, the
    // result is 50 bytes under id 8.
    EncodedFrame result{second->msg_id, std::move(first->frame)};
    result.frame.insert(result.frame.end(), second->frame.begin(), second->frame.end());
    return result;
}

}  // namespace orvia::proto
