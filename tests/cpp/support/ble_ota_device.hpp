// The BLE module of a fake headset answering an update: it reassembles the host's frames from the
// 20-byte writes to its command characteristic, pulls the image by offset over data
// notifications, checks what arrives and answers the end of the download and the reboot.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ble/fake/fake_central.hpp"
#include "ble/fake/headset.hpp"
#include "ble/lib.hpp"
#include "proto/codec.hpp"
#include "proto/msg_parser.hpp"
#include "support/proto_frames.hpp"

namespace orvia::testing {

// The BLE module of one headset being updated: pulls the image by offset through notifications
// and checks what it receives.
class BleOtaDevice {
  public:
    BleOtaDevice(std::shared_ptr<ble::fake::FakeAdapter> adapter,
                 std::shared_ptr<ble::fake::FakePeripheral> peripheral)
        : adapter_(std::move(adapter)), peripheral_(std::move(peripheral)),
          answers_(parser_.subscribe()) {
        thread_ = std::thread([this] { run(); });
    }
    ~BleOtaDevice() {
        stop_ = true;
        thread_.join();
    }

    std::optional<std::uint32_t> abort_at;  // ABORT instead of the request for this offset
    std::optional<std::uint32_t> drop_at;   // the link drops instead of the request for this offset
    // What follows REBOOTING, the answer to the reboot command: the report of the finished reboot,
    // or, as a restarting module often does, a dropped link or plain silence.
    enum class AfterRebooting { Rebooted, DropLink, Silence };
    AfterRebooting after_rebooting = AfterRebooting::Rebooted;
    // The answer to the last chunk: DOWNLOAD_FINISHED, or a request for the next offset (the
    // image's end), as a module that only ever asks for its next offset sends.
    enum class AfterLastChunk { DownloadFinished, Request };
    AfterLastChunk after_last_chunk = AfterLastChunk::DownloadFinished;

    // Frames the headset sends on the data characteristic besides its answers (the EEG stream),
    // one a turn; like a device, it never cuts one frame into another.
    void stream(std::vector<std::vector<std::uint8_t>> frames) {
        std::lock_guard lock(mutex_);
        for (auto& frame : frames)
            streamed_.push_back(std::move(frame));
    }

    struct Seen {
        std::vector<std::uint8_t> image;
        std::uint32_t file_size = 0;
        std::string md5, sha256;
        std::vector<std::string> errors;
        std::size_t frames = 0;
        std::size_t reboots = 0;
        std::vector<std::size_t> write_sizes;
    };
    Seen seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    static ble::Uuid data_characteristic() { return ble::fake::data_characteristic_of(ble::kPellixService); }
    static ble::Uuid command_characteristic() { return ble::fake::command_characteristic_of(ble::kPellixService); }

    void run() {
        std::size_t taken = 0;
        while (!stop_) {
            const auto writes = adapter_->writes();
            for (; taken < writes.size(); ++taken) {
                const auto& write = writes[taken];
                if (write.address != peripheral_->address() || write.characteristic != command_characteristic()) continue;
                {
                    std::lock_guard lock(mutex_);
                    seen_.write_sizes.push_back(write.value.size());
                }
                parser_.append(write.value);
            }
            for (auto pair = answers_.try_recv(); pair; pair = answers_.try_recv()) {
                if (const auto* message = std::get_if<proto::AppBle>(&pair->second)) on(*message);
            }
            std::vector<std::uint8_t> frame;
            {
                std::lock_guard lock(mutex_);
                if (!streamed_.empty()) {
                    frame = std::move(streamed_.front());
                    streamed_.erase(streamed_.begin());
                }
            }
            if (!frame.empty()) notify_frame(frame);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    void answer(proto::OtaState state, std::uint32_t offset = 0) {
        proto::BleApp message;
        message.ota_resp = proto::OtaConfigResp{.state = state, .offset = offset};
        notify_frame(raw_frame(proto::MsgType::Orvia, 1, 2, proto::encode(message)));
    }

    void notify_frame(const std::vector<std::uint8_t>& frame) {
        for (std::size_t at = 0; at < frame.size(); at += 20) {  // notifications of one MTU
            peripheral_->notify(data_characteristic(), std::vector<std::uint8_t>(frame.begin() + at,
                                               frame.begin() + std::min(frame.size(), at + 20)));
        }
    }

    void request(std::uint32_t offset) {
        if (abort_at == offset) return answer(proto::OtaState::ABORT, offset);
        if (drop_at == offset) return peripheral_->drop_link();
        answer(proto::OtaState::DOWNLOADING, offset);
    }

    void on(const proto::AppBle& message) {
        std::unique_lock lock(mutex_);
        ++seen_.frames;
        if (!message.ota_cfg) return;
        const proto::OtaConfig& config = *message.ota_cfg;
        if (config.cmd == proto::OtaCmd::OTA_START) {
            seen_.file_size = config.file_size;
            seen_.image.clear();  // a new update starts from the beginning
            seen_.md5 = config.file_md5;
            seen_.sha256 = config.file_sha256;
            if (config.ota_data) seen_.errors.push_back("descriptor sent to the BLE module");
            lock.unlock();
            return request(0);
        }
        if (config.cmd == proto::OtaCmd::OTA_REBOOT) {
            ++seen_.reboots;
            if (seen_.image.size() != seen_.file_size) seen_.errors.push_back("early reboot");
            lock.unlock();
            answer(proto::OtaState::REBOOTING);
            if (after_rebooting == AfterRebooting::DropLink) return peripheral_->drop_link();
            if (after_rebooting == AfterRebooting::Rebooted) answer(proto::OtaState::REBOOTED);
            return;
        }
        if (!config.ota_data) return;
        const proto::OtaData& data = *config.ota_data;
        if (data.offset != seen_.image.size()) {
            seen_.errors.push_back(fmt::format("chunk at {}", data.offset));
            return;
        }
        seen_.image.insert(seen_.image.end(), data.data.begin(), data.data.end());
        const bool complete = seen_.image.size() == seen_.file_size;
        if (data.finished != complete) seen_.errors.push_back(fmt::format("finished at {}", data.offset));
        const auto next = static_cast<std::uint32_t>(seen_.image.size());
        lock.unlock();
        if (complete && after_last_chunk == AfterLastChunk::DownloadFinished)
            return answer(proto::OtaState::DOWNLOAD_FINISHED);
        request(next);
    }

    std::shared_ptr<ble::fake::FakeAdapter> adapter_;
    std::shared_ptr<ble::fake::FakePeripheral> peripheral_;
    proto::MessageParser parser_{"device", proto::MsgType::Orvia, {}};
    proto::ParsedReceiver answers_;
    std::mutex mutex_;
    Seen seen_;
    std::vector<std::vector<std::uint8_t>> streamed_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};


}  // namespace orvia::testing
