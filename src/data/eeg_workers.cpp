#include "data/eeg_workers.hpp"

#include <stop_token>

#include "common/leaked.hpp"
#include "data/callbacks.hpp"
#include "log/line_limiter.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "lsl/outlet.hpp"

namespace orvia::data {
namespace {

constexpr std::string_view kTarget = log::target::data;

using BatchReceiver = runtime::broadcast::Receiver<SharedEegBatch>;
using RecvErrorKind = runtime::broadcast::RecvError::Kind;

// Calls the EEG callable with every batch, in order, on the calling (blocking-pool) thread, woken
// by the batch's sender itself; returns when the channel closes or `stop` is requested, without
// calling the callable again once it has seen the stop.
void run_eeg_callbacks(BatchReceiver receiver, const std::stop_token& stop) {
    for (;;) {
        auto received = receiver.blocking_recv(stop);
        if (stop.stop_requested()) return;
        if (received.ok()) {
            call_eeg_data_callback(**received);
        } else if (received.error().kind == RecvErrorKind::Lagged) {
            log::warn(kTarget, "AFE/EEG user callback worker lagged by {} batches",
                      received.error().skipped);
        } else {
            log::warn(kTarget, "AFE/EEG user callback broadcast channel closed");
            return;
        }
    }
}

// One blocking call for the worker's whole life, so each batch crosses threads once on its way
// to the callable. The blocking-pool cap (hundreds of threads) leaves room for other work.
asio::awaitable<void> eeg_callback_worker(BatchReceiver receiver, std::stop_source stop) {
    // Stops the loop also when the task ends otherwise: its frame destroyed without finishing.
    struct StopOnExit {
        std::stop_source source;
        ~StopOnExit() { source.request_stop(); }
    } stop_on_exit{stop};
    auto loop = runtime::spawn_blocking(
        [receiver = std::move(receiver), stop = stop.get_token()]() mutable {
            run_eeg_callbacks(std::move(receiver), stop);
        });
    co_await std::move(loop);
}

asio::awaitable<void> lsl_worker(BatchReceiver receiver, std::stop_source stop) {
    // The rows it skips are logged a few a second per worker; the rest is counted, and the count
    // written once the second is over or when the worker ends.
    log::LineLimiter lines;
    for (;;) {
        auto received = co_await receiver.recv();
        if (stop.stop_requested()) co_return;
        lines.flush();
        if (received.ok()) {
            log::LimitHere limited(lines);
            (void)push_batch_to_lsl(**received);  // failures are dropped; the next batch goes on
        } else if (received.error().kind == RecvErrorKind::Lagged) {
            log::warn(kTarget, "AFE/EEG LSL worker lagged by {} batches", received.error().skipped);
        } else {
            log::warn(kTarget, "AFE/EEG LSL broadcast channel closed");
            co_return;
        }
    }
}

void set_worker_running(WorkerHandleCell& cell, bool on,
                        asio::awaitable<void> (*worker)(BatchReceiver, std::stop_source),
                        std::string_view name) {
    std::string_view change;
    {
        std::lock_guard lock(cell.mutex);
        if (on && !cell.handle) {
            cell.stop = std::stop_source();
            cell.handle.emplace(runtime::spawn_with_handle(
                worker(EEG_BATCH_BROADCAST().subscribe(), cell.stop)));
            change = "started";
        } else if (!on && cell.handle) {
            auto handle = std::move(*cell.handle);
            cell.handle.reset();
            cell.stop.request_stop();
            handle.abort();
            change = "stopped";
        }
    }
    // Logged with no lock held: a Python log handler may call back into the data paths.
    if (!change.empty()) log::info(kTarget, "AFE/EEG {} worker {}", name, change);
}

}  // namespace

EegBatchBroadcast& EEG_BATCH_BROADCAST() {
    // Only the sending end is kept: a batch sent while no worker listens is dropped.
    static auto& sender = leaked<EegBatchBroadcast>(
        runtime::broadcast::channel<SharedEegBatch>(EEG_BROADCAST_CAPACITY).first);
    return sender;
}

WorkerHandleCell& CALLBACK_WORKER_HANDLE() {
    static auto& cell = leaked<WorkerHandleCell>();
    return cell;
}

WorkerHandleCell& LSL_WORKER_HANDLE() {
    static auto& cell = leaked<WorkerHandleCell>();
    return cell;
}

void set_callback_worker_running(bool on) {
    set_worker_running(CALLBACK_WORKER_HANDLE(), on, &eeg_callback_worker, "user callback");
}

void set_lsl_worker_running(bool on) {
    set_worker_running(LSL_WORKER_HANDLE(), on, &lsl_worker, "LSL");
}

void stop_lsl_outlet_and_worker() {
    lsl::stop_lsl_outlet();
    set_lsl_worker_running(false);
}

}  // namespace orvia::data
