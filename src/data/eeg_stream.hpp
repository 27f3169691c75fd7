// The EEG stream path: raw samples are buffered, taken in batches of `EEG_BUFFER_LEN`, converted
// to microvolts, gap-filled and handed to the consumers that exist: the EEG callable and the LSL
// outlet (through `EEG_BATCH_BROADCAST` and one worker each) and EDF recording (through its
// bounded channel). The feeding thread never waits for a consumer.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/adaptive_mutex.hpp"
#include "common/result.hpp"
#include "common/ring_queue.hpp"
#include "data/afe.hpp"
#include "data/eeg_batch.hpp"
#include "proto/messages.hpp"

namespace orvia::data {

// One sample as received. Of a block of another length than a front-end block's only the length
// is kept: it converts to no values.
struct RawEegRecord {
    std::array<std::uint8_t, AFE_BLOCK_LEN> block;  // valid when `block_size` is its length
    std::uint32_t block_size;
    std::uint32_t seq;
    std::uint32_t stat;
    double lsl_time;  // LSL clock when the message that carried it arrived

    static RawEegRecord of(const proto::EegSample& sample, double lsl_time);
    // Converts the block into `out`; false, after the ERROR line of `log_invalid_afe_block`, for
    // a block of another length.
    bool convert(std::uint32_t gain_index, std::span<float, AFE_CHANNELS> out) const;
};

// Consecutive samples of one message: [begin, end) of a block that the runs share.
struct RawEegRun {
    std::shared_ptr<const RawEegRecord[]> block;
    std::size_t begin = 0;
    std::size_t end = 0;

    std::size_t size() const { return end - begin; }
    const RawEegRecord& operator[](std::size_t i) const { return block[begin + i]; }
};

// Samples waiting for a batch, oldest first, held as one run per message: a message's samples
// are copied into a block of the feeding thread's before the buffer's lock is taken, and under
// it one run moves, so that parsers on several threads hold the lock only briefly.
class RawEegQueue {
  public:
    std::size_t size() const { return size_; }
    void push(RawEegRun run);
    // Moves the first `n` (at most `size()`) samples, as runs, to the end of `out`.
    void take(std::size_t n, std::vector<RawEegRun>& out);
    // Calls `f` with each of the first `n` (at most `size()`) samples, oldest first.
    template <class F>
    void for_first(std::size_t n, F&& f) const {
        for (std::size_t r = 0; n > 0; ++r) {
            const RawEegRun& run = runs_[r];
            for (std::size_t i = 0; i < run.size() && n > 0; ++i, --n)
                f(run[i]);
        }
    }
    void clear();

  private:
    RingQueue<RawEegRun> runs_;
    std::size_t size_ = 0;
};

// One cache line holds the lock and the queue's bookkeeping: a feeding thread that takes the
// lock after another brings in that line and the slot it writes, nothing more.
struct alignas(64) RawEegBuffer {
    AdaptiveMutex mutex;  // taken once per message by every feeding thread
    RawEegQueue records;
};
RawEegBuffer& EEG_RAW_BUFFER();

// Counter and converted values of the last real sample handed to the consumers.
struct LastEegSample {
    std::uint32_t seq = 0;
    bool has_values = false;  // false for a block of another length
    std::array<float, AFE_CHANNELS> channels{};
};
struct LastEegSampleCell {
    std::mutex mutex;
    std::optional<LastEegSample> sample;
};
LastEegSampleCell& LAST_EEG_SAMPLE();

// Batches are shared, never copied, between the consumers.
using SharedEegBatch = std::shared_ptr<const EegBatch>;

// Handles one `EegData` message of normal streaming. From any number of feeding threads, batches
// reach every consumer in the order they were cut, whatever a thread waits for afterwards.
void process_eeg_data(const proto::EegData& data);

namespace detail {
// For tests: called by a feeding thread once it has cut its batches, before it hands them on;
// null otherwise.
inline std::atomic<void (*)()> after_batch_cut{nullptr};
}  // namespace detail

// Start the worker when `on` and it is not started; stop it when not `on` and it is started.
void set_callback_worker_running(bool on);
void set_lsl_worker_running(bool on);

// Drops the held LSL outlet, if any, and stops the LSL worker, which writes the count of rows it
// held back then rather than with a batch that may never come.
void stop_lsl_outlet_and_worker();

// Pushes one batch to the held LSL outlet (the LSL worker's step, exposed for tests).
Status push_batch_to_lsl(const EegBatch& batch);

// Drops every record waiting in `EEG_RAW_BUFFER`.
void clear_eeg_buffer();

// The gap rows between the last delivered sample and a batch starting at `first_seq`: one per
// missing counter value when one to three samples are missing, none otherwise.
std::vector<std::uint32_t> gap_sequence_numbers(std::uint32_t last_seq, std::uint32_t first_seq);

}  // namespace orvia::data
