// What the EEG stream uses of EDF recording: the recording flag, the sending end of the
// recording's bounded channel of sample batches, and the stop of a recording.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "data/eeg_batch.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"

namespace orvia::edf {

inline constexpr std::size_t EDF_CHANNEL_CAPACITY = 2048;
inline constexpr std::size_t EDF_EEG_CHANNELS = 32;

// One batch for the recorder: per channel the microvolt values of every row, and per row its
// status value as a trigger.
struct EdfSampleBatch {
    std::vector<std::vector<double>> channels;  // 32 lists, one per channel
    std::vector<std::int32_t> triggers;
};

using EdfBatchSender = runtime::mpsc::Sender<EdfSampleBatch>;
using EdfBatchReceiver = runtime::mpsc::Receiver<EdfSampleBatch>;

// True while a recording runs.
std::atomic<bool>& EDF_RECORDING_ACTIVE();

struct EdfSenderCell {
    std::mutex mutex;
    std::optional<EdfBatchSender> sender;
};
EdfSenderCell& EdfSender();

// The recorder's batch of an EEG batch. Rows without 32 values (blocks of a wrong length) are
// left out.
EdfSampleBatch edf_batch_from(const data::EegBatch& batch);

// Offers the batch to the running recording without waiting; a refusal stops the recording.
void offer_eeg_batch(const data::EegBatch& batch);

// Stops the running recording: takes the sender out, logs, clears the flag.
asio::awaitable<void> close_edf_recording();

}  // namespace orvia::edf
