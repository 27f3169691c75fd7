// What the device client's methods run on `awaitable_runtime`: single frames and the multi-step
// sequences with the pauses the device needs, each under the client's async mutex.
//
// `Client` is the connection type: `net::TcpClient` in the module, a recording fake in tests. It
// offers `send(bytes, bracket)` and `connect()` (awaitables of `Status`) and
// `start_listen(parser)`.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "data/leadoff.hpp"
#include "data/config.hpp"
#include "data/edf_offer.hpp"
#include "device/commands.hpp"
#include "device/leadoff_epoch.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "net/tcp_client.hpp"
#include "proto/msg_parser.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"

namespace orvia::device {

using namespace std::chrono_literals;

// Pause after a stop or a configuration, for the front end to fall silent.
inline constexpr std::chrono::milliseconds kChannelSilence = 150ms;
// Pause between the default IMU configuration and the IMU start.
inline constexpr std::chrono::milliseconds kImuConfigPause = 100ms;
// Pause between a calibration correction and the switch to calibrated output (lock not held).
inline constexpr std::chrono::milliseconds kCorrectionPause = 500ms;

// Where a failed write of a lead-off switch task is logged.
inline constexpr std::string_view kClientTarget = log::target::device_client;

template <class Client>
using SharedClient = std::shared_ptr<runtime::AsyncMutex<Client>>;

inline Error prefixed(std::string_view prefix, const Error& error) {
    return Error{std::string(prefix) + error.message};
}

namespace detail {

// Writes one frame, `bracket` (if any) around each syscall; a failure carries `prefix`.
template <class Client>
asio::awaitable<Status> write_frame(Client& client, const std::vector<std::uint8_t>& frame,
                                    std::string_view prefix, net::WriteBracket* bracket = nullptr) {
    Status sent = co_await client.send(std::span<const std::uint8_t>(frame), bracket);
    if (!sent) co_return prefixed(prefix, sent.error());
    co_return Status{};
}

// Builds `command` (its id is taken now) and writes it; the command's id, or the prefixed error.
template <class Client>
asio::awaitable<Result<std::uint32_t>> write_command(Client& client, proto::AppMain command,
                                                     std::string_view prefix,
                                                     net::WriteBracket* bracket = nullptr) {
    auto encoded = encode_command(std::move(command));
    if (!encoded) co_return prefixed(prefix, encoded.error());
    Status sent = co_await write_frame(client, encoded->frame, prefix, bracket);
    if (!sent) co_return sent.error();
    co_return encoded->msg_id;
}

// Around each syscall that may write an EEG configuration's last byte, an EDF recording of
// another rate holds its batches back; once the last byte has left, the process-wide sample rate
// follows the configuration and that recording ends (its file so holds no sample of the new
// rate) before any batch gets through. A write that waits for the device holds nothing.
struct EegRateBracket final : net::WriteBracket {
    explicit EegRateBracket(std::uint64_t rate_hz) : rate_hz(rate_hz) {}
    void before_write() override { change.emplace(rate_hz); }
    void after_write(bool sent) override {
        if (sent) {
            data::eeg_sample_rate_hz().store(rate_hz);
            change->written();
        }
        change.reset();
    }

    std::uint64_t rate_hz;
    std::optional<data::EdfRateChange> change;
};

// The EEG configuration command; once it is written, the process-wide sample rate follows it and
// an EDF recording of another rate ends.
template <class Client>
asio::awaitable<Result<std::uint32_t>> configure_eeg(Client& client, EegSettings settings) {
    EegRateBracket bracket(sample_rate_hz(settings.fs));
    co_return co_await write_command(client, command::eeg_config(settings),
                                     "Failed to send EEG configuration: ", &bracket);
}

// The lead-off pair for `chip`, both ids taken now; the id of its second frame.
template <class Client>
asio::awaitable<Result<std::uint32_t>> write_leadoff_pair(Client& client, std::uint8_t chip,
                                                          std::uint8_t freq, std::uint8_t current,
                                                          std::string_view prefix) {
    auto pair = proto::build_leadoff_check_frames(chip, freq, current);
    if (!pair) co_return prefixed(prefix, pair.error());
    Status sent = co_await write_frame(client, pair->frame, prefix);
    if (!sent) co_return sent.error();
    co_return pair->msg_id;
}

// Held after the client's lock by a command that ends lead-off measurement: written, failed or
// cancelled, it moves the client's epoch on before the lock is released.
class EndsLeadOff {
  public:
    explicit EndsLeadOff(SharedLeadOffEpoch epoch) : epoch_(std::move(epoch)) {}
    EndsLeadOff(const EndsLeadOff&) = delete;
    EndsLeadOff& operator=(const EndsLeadOff&) = delete;
    ~EndsLeadOff() {
        if (epoch_) epoch_->advance();
    }

  private:
    SharedLeadOffEpoch epoch_;
};

}  // namespace detail

// A frame built at the call: written under the lock; resolves to `msg_id`. Given the client's
// epoch, the frame ends lead-off measurement (the stop command).
template <class Client>
asio::awaitable<Result<std::uint32_t>> send_frame(SharedClient<Client> shared,
                                                  std::uint32_t msg_id,
                                                  std::vector<std::uint8_t> frame,
                                                  SharedLeadOffEpoch ends_leadoff = nullptr) {
    auto client = co_await shared->lock();
    detail::EndsLeadOff ends(std::move(ends_leadoff));
    Status sent =
        co_await detail::write_frame(*client, frame, "Failed to send command to TCP server: ");
    if (!sent) co_return sent.error();
    co_return msg_id;
}

// GCC 12 inlines asio's frame allocation (awaitable_frame_base's operator new, which takes its
// memory from ::operator new) into this coroutine and then takes the class's own operator delete
// for a mismatch: a false -Wmismatched-new-delete, inside Asio, at the coroutine's closing brace.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Starts reading and parsing, connects, then (lock taken again) configures EEG if any setting is
// given, starts EEG, configures and starts the IMU. Resolves to the EEG start command's id.
template <class Client>
asio::awaitable<Result<std::uint32_t>> start_stream(SharedClient<Client> shared,
                                                    proto::MessageParser parser,
                                                    OptionalEegSettings settings) {
    {
        auto client = co_await shared->lock();
        client->start_listen(std::move(parser));
        Status connected = co_await client->connect();
        if (!connected) co_return prefixed("Failed to connect to TCP server: ", connected.error());
    }
    auto client = co_await shared->lock();
    if (auto config = merge_eeg_config(settings)) {
        auto configured = co_await detail::configure_eeg(*client, *config);
        if (!configured) co_return configured;
        co_await runtime::sleep(kChannelSilence);
    }
    auto started =
        co_await detail::write_command(*client, command::start(), "Failed to start EEG stream: ");
    if (!started) co_return started;
    auto imu_config = co_await detail::write_command(*client, command::imu_config(kDefaultImuRate),
                                                     "Failed to send default IMU configuration: ");
    if (!imu_config) co_return imu_config;
    co_await runtime::sleep(kImuConfigPause);
    auto imu_started =
        co_await detail::write_command(*client, command::imu_start(), "Failed to start IMU stream: ");
    if (!imu_started) co_return imu_started;
    co_return started;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// One EEG configuration command, without pause or restart.
template <class Client>
asio::awaitable<Result<std::uint32_t>> set_eeg_config(SharedClient<Client> shared,
                                                      EegSettings settings) {
    auto client = co_await shared->lock();
    co_return co_await detail::configure_eeg(*client, settings);
}

// Stop, pause, then (when there is a configuration) configure and pause again, then start, all
// under the caller's lock; resolves to the start command's id.
template <class Client>
asio::awaitable<Result<std::uint32_t>> restart_eeg(Client& client, std::string_view stop_failed,
                                                   std::optional<EegSettings> config,
                                                   std::string_view start_failed) {
    auto stopped = co_await detail::write_command(client, command::stop(), stop_failed);
    if (!stopped) co_return stopped;
    co_await runtime::sleep(kChannelSilence);
    if (config) {
        auto configured = co_await detail::configure_eeg(client, *config);
        if (!configured) co_return configured;
        co_await runtime::sleep(kChannelSilence);
    }
    co_return co_await detail::write_command(client, command::start(), start_failed);
}

// Stop, configure, resume, with the lock held across both pauses.
template <class Client>
asio::awaitable<Result<std::uint32_t>> update_eeg_config(SharedClient<Client> shared,
                                                         EegSettings settings) {
    auto client = co_await shared->lock();
    co_return co_await restart_eeg(*client, "Failed to stop EEG stream: ", settings,
                                   "Failed to resume EEG stream: ");
}

// Leaves lead-off measurement for normal streaming, configuring EEG first if any setting is given.
// Chip switches triggered before it ends are superseded in the client's `epoch`.
template <class Client>
asio::awaitable<Result<std::uint32_t>> enable_eeg_stream_mode(SharedClient<Client> shared,
                                                              OptionalEegSettings settings,
                                                              SharedLeadOffEpoch epoch = nullptr) {
    auto client = co_await shared->lock();
    detail::EndsLeadOff ends(std::move(epoch));
    co_return co_await restart_eeg(*client, "Failed to stop impedance detection: ",
                                   merge_eeg_config(settings), "Failed to start EEG stream: ");
}

// Stops EEG, then starts lead-off measurement on chip 1; resolves to the lead-off frame's id.
template <class Client>
asio::awaitable<Result<std::uint32_t>> enable_impedance_detection(SharedClient<Client> shared,
                                                                  std::uint8_t freq,
                                                                  std::uint8_t current) {
    auto client = co_await shared->lock();
    auto stopped =
        co_await detail::write_command(*client, command::stop(), "Failed to stop EEG stream: ");
    if (!stopped) co_return stopped;
    co_await runtime::sleep(kChannelSilence);
    co_return co_await detail::write_leadoff_pair(*client, 1, freq, current,
                                                  "Failed to start impedance detection: ");
}

// Stops lead-off measurement and restarts normal EEG; resolves to the start command's id.
// Chip switches triggered before it ends are superseded in the client's `epoch`.
template <class Client>
asio::awaitable<Result<std::uint32_t>> disable_impedance_detection(
    SharedClient<Client> shared, SharedLeadOffEpoch epoch = nullptr) {
    auto client = co_await shared->lock();
    detail::EndsLeadOff ends(std::move(epoch));
    co_return co_await restart_eeg(*client, "Failed to stop impedance detection: ", std::nullopt,
                                   "Failed to start EEG stream: ");
}

// Commands the next chip of multi-chip polling, triggered in epoch `triggered`: sends nothing
// once a command that ends lead-off measurement has moved the epoch on (the switch would undo
// it). A failed write is logged, never retried.
template <class Client>
asio::awaitable<void> leadoff_switch_task(SharedClient<Client> shared, SharedLeadOffEpoch epoch,
                                          std::uint64_t triggered, std::uint8_t chip,
                                          std::uint8_t freq, std::uint8_t current) {
    auto client = co_await shared->lock();
    if (epoch->now() != triggered) co_return;
    auto sent = co_await detail::write_leadoff_pair(*client, chip, freq, current, "");
    if (!sent) {
        log::error(kClientTarget,
                   "Failed to send switch_and_start_leadoff_check command in multi-chip "
                   "polling: {}",
                   sent.error().message);
    }
}

// The data module's switch callback for this client: each call notes the client's lead-off
// epoch, spawns one switch task (on the calling thread's run time, else `shared_runtime`) and
// returns at once.
template <class Client>
data::LeadOffSwitchCallback leadoff_switch_callback(SharedClient<Client> shared,
                                                    SharedLeadOffEpoch epoch) {
    return [shared = std::move(shared), epoch = std::move(epoch)](
               std::uint8_t chip, std::uint8_t freq, std::uint8_t current) {
        runtime::spawn(
            leadoff_switch_task<Client>(shared, epoch, epoch->now(), chip, freq, current));
    };
}

// The sensor a calibration correction is for, with the texts of its two failing steps.
struct CorrectionKind {
    std::string_view correction_failed;
    std::string_view output_failed;
    proto::AppMain (*calibrated_output)();
};
inline constexpr CorrectionKind kGyroCorrection{"Failed to send gyro calibration correction: ",
                                                "Failed to switch gyro to calibrated output: ",
                                                &command::gyro_calibrated_output};
inline constexpr CorrectionKind kMagCorrection{"Failed to send mag calibration correction: ",
                                               "Failed to switch mag to calibrated output: ",
                                               &command::mag_calibrated_output};
inline constexpr CorrectionKind kSoftIronCorrection{
    "Failed to send advanced mag calibration matrix: ",
    "Failed to switch mag to calibrated output: ", &command::mag_calibrated_output};

// Writes the correction, pauses without the lock, then switches the sensor to calibrated output.
// Each id is taken as its frame is built, before its lock.
template <class Client>
asio::awaitable<Status> send_correction(SharedClient<Client> shared, proto::AppMain correction,
                                        CorrectionKind kind) {
    auto correction_frame = encode_command(std::move(correction));
    if (!correction_frame) co_return prefixed(kind.correction_failed, correction_frame.error());
    {
        auto client = co_await shared->lock();
        Status sent =
            co_await detail::write_frame(*client, correction_frame->frame, kind.correction_failed);
        if (!sent) co_return sent;
    }
    co_await runtime::sleep(kCorrectionPause);
    auto output_frame = encode_command(kind.calibrated_output());
    if (!output_frame) co_return prefixed(kind.output_failed, output_frame.error());
    auto client = co_await shared->lock();
    co_return co_await detail::write_frame(*client, output_frame->frame, kind.output_failed);
}

// The stop methods' sequence: nothing at all without an offset; else the correction, and the
// offset that was sent.
template <class Client>
asio::awaitable<Result<std::optional<Xyz>>> apply_offset(SharedClient<Client> shared,
                                                         std::optional<Xyz> offset,
                                                         proto::AppMain (*correction)(Xyz),
                                                         CorrectionKind kind) {
    if (!offset) co_return std::optional<Xyz>();
    Status sent = co_await send_correction(std::move(shared), correction(*offset), kind);
    if (!sent) co_return sent.error();
    co_return offset;
}

}  // namespace orvia::device
