// Encoders of the host's commands (`AppMain` to the main controller, `AppBle` to the BLE module)
// and the ready-made multi-step commands built on them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "dfu/dfu_manager.hpp"
#include "proto/messages.hpp"

namespace orvia::proto {

struct EncodedFrame {
    std::uint32_t msg_id = 0;         // the encoded message's own `msg_id`
    std::vector<std::uint8_t> frame;  // one complete frame (or several back to back)
};

// Frame the message for its module. The message's `msg_id` is copied, never taken from the
// counter. Fails only for a payload the frame's length field cannot hold.
Result<EncodedFrame> encode_app_to_mcu(AppMain message);
Result<EncodedFrame> encode_app_to_ble(AppBle message);

// Stop EEG acquisition, then configure lead-off detection on `chip` and restart acquisition in
// lead-off mode: two frames in one write. Takes two ids; `msg_id` is that of the second message.
Result<EncodedFrame> build_leadoff_check_frames(std::uint8_t chip, std::uint8_t ac_freq,
                                                std::uint8_t current);

// Builds the update's start command for the manager's target and hands the frame to `sink`
// exactly once. An update of the main controller needs the image's 40-byte descriptor: a
// shorter image fails with "desc length must be 40 bytes" and sends nothing.
Status build_ota_config_frame(const dfu::DfuManager& manager, std::uint32_t file_size,
                              std::span<const std::uint8_t> image, const dfu::ByteSink& sink);

}  // namespace orvia::proto
