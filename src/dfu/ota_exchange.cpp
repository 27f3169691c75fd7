/*
 * Runs the exchange of one update, in which the device leads: it asks for an offset and gets the
 * chunk found there. `run_dfu_flow` prepares the manager, sends the configuration frame, starts
 * the response task and then waits for a stop signal or a final state. The response task passes
 * each update answer to `handle_ota_response`, which sends the next frame and moves the state.
 * Both sides share the manager through its async mutex, and the flow judges the result by the
 * state it finds there. Silence or a broken answer stream also ends the update.
 */
#include "dfu/ota_exchange.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <algorithm>
#include <variant>

#include "dfu/model.hpp"
#include "dfu/ota_frames.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "proto/json.hpp"
#include "runtime/runtime.hpp"

namespace orvia::dfu {
namespace {

constexpr std::string_view kTarget = log::target::dfu_manager;

// In milliseconds, so 30 seconds until set. Atomic, because it may be set on one thread while
// another starts an update.
std::atomic<std::int64_t>& inactivity_timeout_ms() {
    static std::atomic<std::int64_t> timeout{30'000};
    return timeout;
}

// A frame that could not be built is logged and dropped; the caller is not told.
void send_frame(const DfuSink& sink, Result<std::vector<std::uint8_t>> frame) {
    if (!frame) {
        log::error(kTarget, "Failed to build an update message: {}", frame.error().message);
        return;
    }
    sink(std::move(frame).value());
}

// The sender is taken out of the manager before it is used, so a second call finds nothing and
// does nothing. Call it with the manager's lock held.
void fire_stop(DfuManager& manager) {
    if (auto stop = std::exchange(manager.stop_tx, std::nullopt)) (void)stop->send(DfuStop{});
}

// Reports how far the device has the image when that moved: each step once.
void report_progress(DfuManager& manager) {
    // Compares with the last published value. After `prepare_image` that is 0, so the first
    // request for offset 0 reports nothing, and neither does a repeated request.
    if (manager.progress_rx.borrow().uploaded != manager.uploaded) manager.emit_progress();
}

// For log lines only: passwords are masked, and a message that cannot be converted gives an empty
// text.
template <class M>
std::string json_of(const M& message) {
    auto json = proto::to_json(message, proto::JsonOptions{.mask_password = true});
    return json ? std::move(json).value() : std::string();
}

enum class Selected { Stop, StateChanged };

// Why the device's answers stopped short of `Success`.
enum class StreamEnd { Silence, Closed, Lagged };

// Waits for the termination signal or a new state, whichever comes first.
asio::awaitable<Selected> dfu_select_step(runtime::oneshot::Receiver<DfuStop>& stop_rx,
                                          runtime::watch::Receiver<DfuState>& states) {
    using namespace asio::experimental::awaitable_operators;
    // The operator cancels the wait that lost. Index 0 is the signal and index 1 the state change.
    // A change that loses to the signal does no harm, since the flow reads the state again after
    // stopping.
    auto first = co_await (stop_rx.recv() || states.changed());
    // A closed state channel cannot bring news any more: treat it like the signal.
    if (first.index() == 1 && std::get<1>(first)) co_return Selected::StateChanged;
    co_return Selected::Stop;
}

}  // namespace

std::chrono::milliseconds dfu_inactivity_timeout() {
    return std::chrono::milliseconds(inactivity_timeout_ms().load());
}

// Affects updates that read the timeout afterwards; a running exchange keeps the value it was
// given.
void set_dfu_inactivity_timeout(std::chrono::milliseconds timeout) {
    inactivity_timeout_ms().store(timeout.count());
}

// Answers one message of the device. The caller must hold the manager's lock, because the transfer
// fields, the state and the order of frames all change here. No chunk is sent unasked, so a lost
// frame is repaired when the device asks for its offset again.
void handle_ota_response(DfuManager& manager, const proto::OtaConfigResp& response,
                         std::span<const std::uint8_t> image, const DfuSink& sink) {
    using proto::OtaState;
    switch (response.state) {
        case OtaState::DOWNLOADING: {
            const std::uint64_t offset = response.offset;
            // A request at or past the end: the device has the whole image, and no more.
            manager.uploaded = std::min<std::uint64_t>(offset, image.size());
            // Returning here also protects the subtraction below: past the end, `image.size() -
            // offset` would wrap to a huge value. For a 4096-byte image, offset 4096 already means
            // that nothing is left to send.
            if (offset >= image.size()) {
                log::info(kTarget, "所有数据上传完成，发送 Reboot 命令");
                send_frame(sink, build_ota_reboot_frame(manager.mode));
                manager.set_state(DfuState::Rebooting);
                report_progress(manager);
                return;
            }
            // Only a repeat of the last offset is held back, and only within the guard time; a
            // request for another offset is answered at once. A skipped request leaves the time of
            // the last send alone, so repeats cannot postpone the resend for ever.
            if (manager.last_sent_offset == offset && manager.last_sent_at) {
                const auto now = manager.clock();
                // The clock can be supplied from outside; one that steps back counts as no time
                // passed.
                const auto elapsed = std::max(now - *manager.last_sent_at,
                                              std::chrono::steady_clock::duration::zero());
                if (elapsed < kRetransmitGuard) {
                    log::debug(
                        kTarget, "⏳ Skip retransmit for offset {} (last sent {}ms ago, too fast)",
                        offset,
                        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
                    return;
                }
            }
            const std::size_t chunk_size =
                manager.mode == DfuMode::Mcu ? kMcuChunkSize : kBleChunkSize;
            // The last chunk is cut to what remains: for a 10000-byte image, a request at 9990
            // gets at most 10 bytes. When all 10 fit, 9990 + 10 reaches the size and the frame is
            // marked as finished.
            const auto chunk = image.subspan(offset, std::min(image.size() - offset, chunk_size));
            const bool finished = offset + chunk.size() >= image.size();
            send_frame(sink,
                       build_ota_data_frame(manager.mode, response.offset, chunk, finished));
            manager.last_sent_offset = offset;
            manager.last_sent_at = manager.clock();
            // Does nothing from the second chunk on. A device that asks for data again after
            // `Rebooting` brings the update back to `Transferring`, and in `Mcu` mode back into
            // the running count.
            manager.set_state(DfuState::Transferring);
            report_progress(manager);
            return;
        }
        case OtaState::DOWNLOAD_FINISHED:
            manager.set_state(DfuState::TransferFinished);
            log::info(kTarget, "发送 Reboot 命令");
            send_frame(sink, build_ota_reboot_frame(manager.mode));
            // The last request named only the start of the final chunk, so progress is still
            // short. With 10000 bytes and a last request at 9000 it stands at 90 percent, and this
            // line brings it to 100.
            manager.uploaded = image.size();
            report_progress(manager);
            return;
        case OtaState::REBOOTING:
            // From here on, silence or a closed stream counts as a delivered image, not as a
            // failure.
            manager.set_state(DfuState::Rebooting);
            log::info(kTarget, "设备正在重启...");
            return;
        case OtaState::REBOOTED:
            manager.set_state(DfuState::Success);
            log::info(kTarget, "设备重启完成");
            return;
        case OtaState::ABORT:
            log::warn(kTarget, "OTA状态: {}", static_cast<int>(response.state));
            manager.set_state(DfuState::Error);  // the device gave up: the update cannot go on
            return;
        // Leaves the state as it was. The warning below also reports values that match no case.
        case OtaState::Unset:
            break;
    }
    log::warn(kTarget, "OTA状态: {}", static_cast<int>(response.state));
}

// Handles answers one at a time until the update succeeds, fails or its stream ends. It shares
// ownership of the manager, image and sink, so it can go on after the flow that started it is
// gone.
asio::awaitable<void> dfu_response_task(SharedDfuManager manager,
                                        std::shared_ptr<const std::vector<std::uint8_t>> image,
                                        std::shared_ptr<const DfuSink> sink,
                                        proto::ParsedReceiver answers,
                                        std::chrono::milliseconds inactivity_timeout) {
    using Clock = std::chrono::steady_clock;
    log::debug(kTarget, "Starting read");
    auto deadline = Clock::now() + inactivity_timeout;
    std::optional<StreamEnd> end;
    for (;;) {
        // The deadline is absolute, so unrelated messages do not extend it: with a 30-second
        // limit, one that arrives after 20 seconds leaves 10. A deadline already past gives a zero
        // wait instead of a negative one.
        const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
        auto item = co_await runtime::timeout(left, answers.recv());
        if (!item) {
            end = StreamEnd::Silence;
            break;
        }
        if (!item->ok()) {
            const auto& error = item->error();
            if (error.kind == runtime::broadcast::RecvError::Kind::Lagged) {
                log::error(kTarget, "解析消息失败: Lagged({})", error.skipped);
                // Answers were skipped, so what the device last said is unknown; this ends the
                // update as a failure even while it reboots.
                end = StreamEnd::Lagged;
            } else {
                end = StreamEnd::Closed;
            }
            break;
        }
        const proto::ParsedMessage& message = item->value().second;
        // Points into `item`, so it is valid only within this round of the loop.
        const proto::OtaConfigResp* response = nullptr;
        if (const auto* main = std::get_if<proto::MainApp>(&message)) {
            if (log::enabled(log::Level::Debug, kTarget)) {
                log::debug(kTarget, "收到 DFU 消息: {}", json_of(*main));
            }
            if (main->ota_resp) response = &*main->ota_resp;
        } else if (const auto* ble = std::get_if<proto::BleApp>(&message)) {
            if (ble->ota_resp) response = &*ble->ota_resp;
        } else {
            log::warn(kTarget, "收到非 DFU 消息，跳过处理");
            continue;
        }

        // Held for one message and let go at the end of the round, never while waiting for the
        // next answer, so the flow can take the lock in between.
        auto locked = co_await manager->lock();
        if (response != nullptr) {
            handle_ota_response(*locked, *response, *image, *sink);
            // Only an update answer renews the deadline, and only once it has been handled.
            deadline = Clock::now() + inactivity_timeout;
        } else if (log::enabled(log::Level::Info, kTarget)) {
            log::info(kTarget, "recv: {}",
                      std::visit([](const auto& m) { return json_of(m); }, message));
        }
        if (locked->state() == DfuState::Success) {
            log::debug(kTarget, "状态为 Success，终止消息流处理");
            // `end` stays empty on this way out, so the block after the loop is skipped;
            // `set_state` has already given back the claim and the share.
            fire_stop(*locked);
            break;
        }
        // A failed update answers nothing more (its flow ends on the state): a next update of
        // the device may already be under way.
        if (locked->state() == DfuState::Error) break;
    }
    if (end) {
        // A rebooting device drops its link or falls silent: the image was delivered whole, so
        // that end is no failure. Logged before the signal fires, which ends the flow.
        auto locked = co_await manager->lock();
        locked->release_holds();  // the update is over, whichever way
        // Needs the state as the last handled answer left it, so it is worked out before
        // `set_state` below can change it.
        const bool delivered =
            *end != StreamEnd::Lagged && locked->state() == DfuState::Rebooting;
        if (delivered) {
            log::info(kTarget, "The connection ended while the device reboots");
        } else if (*end == StreamEnd::Silence) {
            log::warn(kTarget, "No answer from the device for {} ms, ending the update",
                      inactivity_timeout.count());
        } else if (*end == StreamEnd::Closed) {
            log::warn(kTarget, "The device's answer stream ended, ending the update");
        }
        // The state is set before the signal fires, so the flow finds `Error` when it reads the
        // result. A delivered update stays in `Rebooting`, which the flow takes as success.
        if (!delivered) locked->set_state(DfuState::Error);
        fire_stop(*locked);
    }
    log::debug(kTarget, "Read completed");
}

// Logs how long the transfer took, counted from `start`. It ends at `Success`, at `Error` or when
// the state channel closes. It reads the current state after each wake, so a `TransferFinished`
// that was replaced before the task ran is not logged.
asio::awaitable<void> dfu_progress_watch_task(std::chrono::steady_clock::time_point start,
                                              runtime::watch::Receiver<DfuState> states) {
    while (co_await states.changed()) {
        const DfuState state = states.borrow();
        if (state == DfuState::TransferFinished) {
            const std::chrono::duration<float> elapsed = std::chrono::steady_clock::now() - start;
            log::info(kTarget, "DFU 传输完成！");
            log::info(kTarget, "DFU 总耗时: {:.1f} 秒", elapsed.count());
        } else if (state == DfuState::Success || state == DfuState::Error) {
            break;
        }
    }
}

// Runs one update from preparation to result. `answers` must be subscribed before the call, so
// that the reply to the configuration frame is not missed. A claim on the device, if there is one,
// is put into the manager beforehand.
asio::awaitable<Status> run_dfu_flow(SharedDfuManager manager, std::vector<std::uint8_t> image,
                                     DfuSink sink, proto::ParsedReceiver answers,
                                     std::chrono::milliseconds inactivity_timeout) {
    // Checked before anything is prepared, so no callable hears of a refused image. It also keeps
    // the cast to 32 bits below from cutting the size: 0xFFFFFFFF still fits, one more would
    // become 0.
    if (image.size() > kMaxImageSize) co_return Error{"File size is too large"};
    auto shared_image = std::make_shared<const std::vector<std::uint8_t>>(std::move(image));
    auto shared_sink = std::make_shared<const DfuSink>(std::move(sink));
    // The termination signal and the flow's state receiver exist before the response task
    // starts, so that no end it reports can be missed.
    auto [stop_tx, stop_rx] = runtime::oneshot::channel<DfuStop>();
    std::optional<runtime::watch::Receiver<DfuState>> states;
    {
        auto locked = co_await manager->lock();
        locked->prepare_image(*shared_image);
        // The timing task is started only when a state callable is registered.
        if (!DFU_STATE_CALLBACK().empty()) {
            runtime::spawn(dfu_progress_watch_task(std::chrono::steady_clock::now(),
                                                   locked->state_tx.subscribe()));
        }
        locked->stop_tx.emplace(std::move(stop_tx));
        states.emplace(locked->state_tx.subscribe());
        const auto sent =
            build_ota_config_frame(*locked, static_cast<std::uint32_t>(shared_image->size()),
                                   *shared_image, *shared_sink);
        if (!sent) {
            // No response task exists yet to clean up; entering `Error` gives back the claim and
            // the share.
            locked->set_state(DfuState::Error);
            co_return sent.error();
        }
    }
    // The flow stops the response task when it ends; a cancelled flow leaves it running, so an
    // update abandoned halfway still answers the device to its end (or to `Error`). What the
    // update holds is given back at its end: below, by the response task, or with the manager.
    const runtime::AbortHandle response =
        runtime::spawn_with_handle(dfu_response_task(manager, shared_image, shared_sink,
                                                     std::move(answers), inactivity_timeout))
            .abort_handle();

    // Intermediate states such as `Transferring` wake the loop too and simply send it round again.
    for (;;) {
        if (co_await dfu_select_step(stop_rx, *states) == Selected::Stop) {
            log::debug(kTarget, "收到终止信号，退出循环");
            response.abort();
            break;
        }
        const DfuState state = states->borrow();
        if (state == DfuState::Error) {
            log::warn(kTarget, "状态为 Error，退出循环");
            response.abort();
            // `release_holds` is not needed on this path, since entering `Error` has already given
            // back both holds.
            co_return Error{fmt::format("DFU 流程错误，状态: {}", dfu_state_name(state))};
        }
        if (state == DfuState::Success) {
            log::debug(kTarget, "状态为 Success，退出循环");
            response.abort();
            break;
        }
    }
    // The response task fires the signal with this lock held, after setting the state, so the
    // state read here is the one it ended with.
    auto locked = co_await manager->lock();
    // Matters for an update that ends in `Rebooting`: that state alone does not give back the
    // claim.
    locked->release_holds();
    const DfuState state = locked->state();
    locked.release();
    if (state == DfuState::Success) {
        log::info(kTarget, "DFU 流程成功完成");
        co_return Status{};
    }
    // The response task stops a `Rebooting` update only when the device's link ended.
    if (state == DfuState::Rebooting) co_return Status{};
    // Also reached after silence or a lost stream, when the signal wins over the change to
    // `Error`; the caller gets an error either way.
    log::warn(kTarget, "DFU 流程未完成，当前状态: {}", dfu_state_name(state));
    co_return Error{fmt::format("DFU 流程未完成，状态: {}", dfu_state_name(state))};
}

}  // namespace orvia::dfu
