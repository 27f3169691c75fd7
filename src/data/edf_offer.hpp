// What the EEG stream hands to EDF recording: the batch type, the recording's running flag and
// the sending end of its bounded channel. EDF recording (src/edf) builds on these; the stream
// never depends on it: a refused offer calls the stop that the recording installed with its
// sender.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "data/eeg_batch.hpp"
#include "runtime/mpsc.hpp"

namespace orvia::data {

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

// Set while a recording runs. It holds the recording's generation (never 0), so that a late stop
// of an earlier recording cannot clear the flag of a newer one.
class EdfRunningFlag {
  public:
    bool is_set() const { return generation_.load(std::memory_order_acquire) != 0; }
    void set(std::uint64_t generation) { generation_.store(generation, std::memory_order_release); }
    void clear() { generation_.store(0, std::memory_order_release); }
    // Clears the flag only while it still belongs to `generation`.
    void clear_if(std::uint64_t generation) {
        generation_.compare_exchange_strong(generation, 0, std::memory_order_acq_rel);
    }

  private:
    std::atomic<std::uint64_t> generation_{0};
};
EdfRunningFlag& EdfRunning();

// Stops the recording of the given generation; runs on the offering thread, so it only starts
// the stop.
using EdfStopStarter = void (*)(std::uint64_t generation);

// Stops the recording of the given generation, whose file is at `recorded_hz`, after the EEG
// sample rate changed to `new_hz`; runs on the configuring thread, so it only starts the stop.
using EdfRateStopStarter = void (*)(std::uint64_t generation, std::uint64_t recorded_hz,
                                    std::uint64_t new_hz);

struct EdfSenderCell {
    std::mutex mutex;
    std::optional<EdfBatchSender> sender;
    std::uint64_t generation = 0;  // of the recording that `sender` feeds (kept once it is gone)
    EdfStopStarter stop = nullptr;
    std::uint64_t sample_rate_hz = 0;  // the rate of the recording that `sender` feeds
    EdfRateStopStarter rate_stop = nullptr;
    // The rates of the EEG configurations whose last byte may be leaving now, one entry each.
    std::vector<std::uint64_t> configuring_hz;
    // The batches offered while one of them differs from the recording's rate, oldest first.
    std::deque<EdfSampleBatch> held;

    // Whether offered batches are held back now (the caller holds `mutex`).
    bool holds() const {
        auto another_rate = [this](std::uint64_t hz) { return hz != sample_rate_hz; };
        return sender && std::ranges::any_of(configuring_hz, another_rate);
    }
};
EdfSenderCell& EdfSender();

// The recorder's batch of an EEG batch. Rows without 32 values (blocks of a wrong length) are
// left out.
EdfSampleBatch edf_batch_from(const EegBatch& batch);

// The EEG stream is configured to `rate_hz`: a recording of another rate takes no further batch
// and no longer counts as running, and its stop starts.
void end_edf_recording_of_another_rate(std::uint64_t rate_hz);

// An EEG configuration to `rate_hz` whose last byte may be leaving now (taken for one write
// syscall, never across a wait for the device). While one of another rate than the running
// recording's is taken, the batches offered to the recording are held back, in order and at most
// a channel's worth: once it is written the recording ends and they are dropped (they may hold
// rows of the new rate); if it is not (a failed or partial write) they go on to the recording,
// which runs on.
class EdfRateChange {
  public:
    explicit EdfRateChange(std::uint64_t rate_hz);
    ~EdfRateChange();
    EdfRateChange(const EdfRateChange&) = delete;
    EdfRateChange& operator=(const EdfRateChange&) = delete;

    // The configuration was written and `eeg_sample_rate_hz` holds its rate: a recording of
    // another rate ends.
    void written();

  private:
    void finish(bool written);

    std::uint64_t rate_hz_;
    bool finished_ = false;
};

// Offers the batch to the running recording without waiting (held back while a configuration of
// another rate is on its way). A refused offer (channel or hold full, channel closed) takes the
// sender out, so that the recording gets exactly one stop, and starts it.
void offer_eeg_batch(const EegBatch& batch);

}  // namespace orvia::data
