/*
 * Builds the start, data and reboot messages of an update. Each builder fills a `proto::OtaConfig`
 * and passes it to `frame_for`, which picks the envelope and the encoder by `DfuMode`. The start
 * message goes straight to the sink, while data and reboot frames are returned for the caller to
 * send.
 */
#include "dfu/ota_frames.hpp"

#include "proto/frame_builder.hpp"
#include "proto/orvia/msg_builder.hpp"

namespace orvia::dfu {
namespace {

constexpr std::size_t kOtaDescriptorLength = 40;

// Takes `config` by value because it is moved into the message. The message id is taken before
// encoding, so a failed encode uses one up too.
Result<std::vector<std::uint8_t>> frame_for(DfuMode mode, proto::OtaConfig config) {
    auto encoded = [&]() -> Result<proto::EncodedFrame> {
        if (mode == DfuMode::Mcu) {
            proto::AppMain message;
            message.msg_id = proto::take_msg_id();
            message.ota_cfg = std::move(config);
            return proto::encode_app_to_mcu(std::move(message));
        }
        proto::AppBle message;
        message.msg_id = proto::take_msg_id();
        message.ota_cfg = std::move(config);
        return proto::encode_app_to_ble(std::move(message));
    }();
    if (!encoded) return encoded.error();
    return std::move(encoded->frame);
}

}  // namespace

Status build_ota_config_frame(const DfuManager& manager, std::uint32_t file_size,
                              std::span<const std::uint8_t> image, const DfuSink& sink) {
    proto::OtaConfig config;
    config.cmd = proto::OtaCmd::OTA_START;
    config.file_size = file_size;
    if (manager.mode == DfuMode::Mcu) {
        // Checked before `first`, whose behaviour is undefined when the span is shorter than the
        // count, and before an id is taken: 39 bytes fail here, 40 pass and are all sent.
        if (image.size() < kOtaDescriptorLength) return Error{"desc length must be 40 bytes"};
        const auto descriptor = image.first(kOtaDescriptorLength);
        config.ota_data = proto::OtaData{
            .offset = 0, .data = {descriptor.begin(), descriptor.end()}, .finished = false};
    } else {
        config.file_md5 = manager.md5_hex;
        config.file_sha256 = manager.sha256_hex;
    }
    auto frame = frame_for(manager.mode, std::move(config));
    // An encoding error returns here, so `sink` only ever gets a complete frame.
    if (!frame) return frame.error();
    sink(std::move(frame).value());
    return {};
}

Result<std::vector<std::uint8_t>> build_ota_data_frame(DfuMode mode, std::uint32_t offset,
                                                       std::span<const std::uint8_t> chunk,
                                                       bool finished) {
    proto::OtaConfig config;
    config.ota_data =
        proto::OtaData{.offset = offset, .data = {chunk.begin(), chunk.end()}, .finished = finished};
    return frame_for(mode, std::move(config));
}

Result<std::vector<std::uint8_t>> build_ota_reboot_frame(DfuMode mode) {
    proto::OtaConfig config;
    config.cmd = proto::OtaCmd::OTA_REBOOT;
    return frame_for(mode, std::move(config));
}

}  // namespace orvia::dfu
