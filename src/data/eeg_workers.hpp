// The two consumers of `EEG_BATCH_BROADCAST`: the EEG callback worker, which calls the EEG
// callable with one batch at a time, and the LSL worker, which pushes batches to the outlet.
#pragma once

#include <mutex>
#include <optional>
#include <stop_token>

#include "data/eeg_stream.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/runtime.hpp"

namespace orvia::data {

inline constexpr std::size_t EEG_BROADCAST_CAPACITY = 256;

using EegBatchBroadcast = runtime::broadcast::Sender<SharedEegBatch>;
EegBatchBroadcast& EEG_BATCH_BROADCAST();

struct WorkerHandleCell {
    std::mutex mutex;
    std::optional<runtime::JoinHandle<void>> handle;
    // Requested with the abort: the worker hands on no batch from then on, and one waiting on a
    // blocking-pool thread ends even if its run time never gets to the abort (shut down first).
    std::stop_source stop;
};
WorkerHandleCell& CALLBACK_WORKER_HANDLE();
WorkerHandleCell& LSL_WORKER_HANDLE();

}  // namespace orvia::data
