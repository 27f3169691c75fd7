// Fuzzes the update exchange's reader of the device's reports: a run of update reports, any
// state and any offset at any pace, answered for an image of any size in either mode. Every
// frame the host sends in answer must be whole and carry exactly the image bytes at the offset
// the device asked for; a device that gave up leaves the update failed; progress never passes
// the image, reports each step once and reaches the whole image once the device has it all; once
// the update is gone it holds no share of the running main-controller updates.
//
// Input: mode and image size, then reports (state, offset, milliseconds since the last one).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dfu/dfu_manager.hpp"
#include "dfu/ota_exchange.hpp"
#include "fuzz_support.hpp"
#include "log/log.hpp"
#include "net/tcp_tasks.hpp"
#include "proto/codec.hpp"
#include "proto/frame_builder.hpp"
#include "proto/messages.hpp"

namespace {

using namespace orvia;
using Bytes = std::vector<std::uint8_t>;
using fuzz::check;

constexpr std::size_t kHeaderLength = 11;

// The update message inside one frame the host sent, after the frame's own checks.
std::optional<proto::OtaConfig> ota_config_of(dfu::DfuMode mode,
                                              std::span<const std::uint8_t> frame) {
    check(frame.size() >= proto::kFrameOverhead);
    const std::size_t length = frame[kHeaderLength - 5] | frame[kHeaderLength - 4] << 8;
    check(frame.size() == length + proto::kFrameOverhead);
    const std::uint16_t crc = frame[frame.size() - 2] | frame[frame.size() - 1] << 8;
    check(proto::crc16_modbus(frame.first(frame.size() - 2)) == crc);
    const auto payload = frame.subspan(kHeaderLength, length);
    if (mode == dfu::DfuMode::Mcu) {
        auto message = proto::decode<proto::AppMain>(payload);
        check(message.ok());
        return message->ota_cfg;
    }
    auto message = proto::decode<proto::AppBle>(payload);
    check(message.ok());
    return message->ota_cfg;
}

std::uint32_t some_offset(FuzzedDataProvider& in, std::size_t image_size) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:  // near the end of the image, on either side
            return static_cast<std::uint32_t>(image_size + in.ConsumeIntegralInRange(-3, 3));
        case 1:  // on a chunk boundary
            return static_cast<std::uint32_t>(in.ConsumeIntegralInRange<std::size_t>(0, 16) *
                                              dfu::kBleChunkSize);
        case 2:
            return in.ConsumeIntegralInRange<std::uint32_t>(0,
                                                            static_cast<std::uint32_t>(image_size));
        default:
            return in.ConsumeIntegral<std::uint32_t>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    log::add_sink(std::make_shared<fuzz::NullSink>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const auto mode = in.ConsumeBool() ? dfu::DfuMode::Mcu : dfu::DfuMode::Ble;
    Bytes image(in.ConsumeIntegralInRange<std::size_t>(0, 3000));
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 131 + i / 256);
    const std::size_t chunk_size =
        mode == dfu::DfuMode::Mcu ? dfu::kMcuChunkSize : dfu::kBleChunkSize;

    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<Bytes> sent;
    const dfu::DfuSink sink = [&sent](Bytes frame) { sent.push_back(std::move(frame)); };
    std::vector<std::uint64_t> reported;  // the uploaded count of each progress report
    dfu::DFU_PROGRESS_CALLBACK().set(
        [&reported](const dfu::DfuProgress& progress) { reported.push_back(progress.uploaded); });
    {
        dfu::DfuManager manager(mode, [&now] { return now; });
        manager.prepare_image(image);
        while (in.remaining_bytes() > 0) {
            proto::OtaConfigResp report;
            report.state = static_cast<proto::OtaState>(in.ConsumeIntegralInRange(-1, 6));
            report.offset = some_offset(in, image.size());
            now += std::chrono::milliseconds(in.ConsumeIntegralInRange(0, 700));
            const std::size_t before = sent.size();
            dfu::handle_ota_response(manager, report, image, sink);

            check(sent.size() - before <= 1);
            if (report.state == proto::OtaState::ABORT)
                check(manager.state() == dfu::DfuState::Error);
            check(reported.back() <= image.size());
            if (report.state == proto::OtaState::DOWNLOAD_FINISHED ||
                (report.state == proto::OtaState::DOWNLOADING && report.offset >= image.size()))
                check(reported.back() == image.size());
            if (sent.size() == before) continue;
            const auto config = ota_config_of(mode, sent.back());
            check(config.has_value());
            if (!config->ota_data) {
                check(config->cmd == proto::OtaCmd::OTA_REBOOT);
                continue;
            }
            // A chunk: exactly the image bytes the device asked for, the last one marked.
            const auto& chunk = *config->ota_data;
            check(report.state == proto::OtaState::DOWNLOADING);
            check(chunk.offset == report.offset && chunk.offset < image.size());
            const std::size_t expected = std::min(chunk_size, image.size() - chunk.offset);
            check(chunk.data.size() == expected);
            check(std::equal(chunk.data.begin(), chunk.data.end(), image.begin() + chunk.offset));
            check(chunk.finished == (chunk.offset + expected == image.size()));
        }
    }
    dfu::DFU_PROGRESS_CALLBACK().clear();
    check(std::adjacent_find(reported.begin(), reported.end()) == reported.end());
    check(net::McuDfuInProgress.load() == 0);
    return 0;
}
