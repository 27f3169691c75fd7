// Encoders of the host's commands (`AppMain` to the main controller, `AppBle` to the BLE module)
// and the ready-made multi-step commands built on them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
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

}  // namespace orvia::proto
