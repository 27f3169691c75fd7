#include "data/eeg_stream.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "common/leaked.hpp"
#include "data/afe.hpp"
#include "data/callbacks.hpp"
#include "data/config.hpp"
#include "data/edf_offer.hpp"
#include "data/eeg_samples.hpp"
#include "data/eeg_workers.hpp"
#include "log/line_limiter.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "lsl/liblsl.hpp"
#include "lsl/outlet.hpp"

namespace orvia::data {
namespace {

constexpr std::string_view kTarget = log::target::data;
constexpr std::string_view kSkippedForLsl = "Skipping EEG row N without channel values for LSL";

// Gives `count` fresh records for one message's samples and the run that refers to them. Each
// feeding thread hands out consecutive slices of one block of its own: a block is allocated,
// and freed by whichever thread delivers its last batch, once per many messages, so that
// threads seldom meet in the allocator. A record is never written once its run is published.
RawEegRecord* allot_records(std::size_t count, RawEegRun& run) {
    constexpr std::size_t kBlockRecords = 256;
    thread_local std::shared_ptr<RawEegRecord[]> block;
    thread_local std::size_t used = 0;
    thread_local std::size_t capacity = 0;
    if (capacity - used < count) {
        capacity = std::max(kBlockRecords, count);
        block = std::make_shared_for_overwrite<RawEegRecord[]>(capacity);
        used = 0;
    }
    run = RawEegRun{block, used, used + count};
    used += count;
    return &block[run.begin];
}

// The samples of one batch, oldest first.
using RawEegBatch = std::vector<RawEegRun>;

template <class F>
void for_each_record(const RawEegBatch& raw, F&& f) {
    for (const RawEegRun& run : raw) {
        for (std::size_t i = 0; i < run.size(); ++i)
            f(run[i]);
    }
}

// The length of the batch that waits at the front of the buffer (`EEG_BUFFER_LEN`, read once),
// or 0 when fewer samples wait. The caller holds the buffer's lock.
std::size_t waiting_batch_len(const RawEegBuffer& buffer) {
    const std::size_t n = EEG_BUFFER_LEN().get();
    return n != 0 && buffer.records.size() >= n ? n : 0;
}

// Moves the next batch from the front of the buffer into `batch`, if one waits; false otherwise.
// The caller holds the buffer's lock.
bool take_batch(RawEegBuffer& buffer, RawEegBatch& batch) {
    const std::size_t n = waiting_batch_len(buffer);
    if (n == 0) return false;
    buffer.records.take(n, batch);
    return true;
}

struct Consumers {
    bool callable = false;
    bool recording = false;
    bool outlet = false;
    bool any() const { return callable || recording || outlet; }
};

Consumers current_consumers() {
    Consumers c;
    c.callable = has_eeg_data_callback();
    c.recording = EdfRunning().is_set();
    c.outlet = lsl::lsl_outlet_held();
    return c;
}

// Gap rows from the last delivered sample, then the replacement of that sample by the last
// record of this batch. Returns the gap rows' counters and values.
struct GapRows {
    std::vector<std::uint32_t> seqs;
    std::optional<std::array<float, AFE_CHANNELS>> channels;  // none for a malformed last block
};

GapRows advance_last_sample(const RawEegBatch& raw, std::uint32_t gain) {
    GapRows gaps;
    // Converted without a line: a malformed block is logged once, by its row in the batch.
    const RawEegRecord& newest = raw.back()[raw.back().size() - 1];
    LastEegSample last{.seq = newest.seq};
    last.has_values = newest.block_size == AFE_BLOCK_LEN &&
                      convert_afe_block_into(newest.block, gain, last.channels);
    auto& cell = LAST_EEG_SAMPLE();
    std::lock_guard lock(cell.mutex);
    if (cell.sample) {
        gaps.seqs = gap_sequence_numbers(cell.sample->seq, raw.front()[0].seq);
        if (cell.sample->has_values) gaps.channels = cell.sample->channels;
    }
    cell.sample = last;
    return gaps;
}

SharedEegBatch build_batch(const RawEegBatch& raw, std::uint32_t gain, const GapRows& gaps) {
    auto batch = std::make_shared<EegBatch>();
    std::size_t rows = gaps.seqs.size();
    for (const RawEegRun& run : raw)
        rows += run.size();
    batch->sequence_numbers.reserve(rows);
    batch->lsl_timestamps.reserve(rows);
    batch->channels.reserve(rows, rows * AFE_CHANNELS);
    batch->stats.reserve(rows);
    for (std::uint32_t seq : gaps.seqs) {
        batch->sequence_numbers.push_back(seq);
        batch->lsl_timestamps.push_back(raw.front()[0].lsl_time);
        if (gaps.channels) {
            batch->channels.add_row(*gaps.channels);
        } else {
            batch->channels.add_row(0);
        }
        batch->stats.push_back(0);
    }
    for_each_record(raw, [&](const RawEegRecord& record) {
        batch->sequence_numbers.push_back(record.seq);
        batch->lsl_timestamps.push_back(record.lsl_time);
        const auto row = batch->channels.add_row(AFE_CHANNELS).first<AFE_CHANNELS>();
        if (!record.convert(gain, row)) batch->channels.clear_last_row();
        batch->stats.push_back(record.stat);
    });
    return batch;
}

// Hands one full raw batch to the consumers that exist; the caller holds the batch order.
void deliver_batch(const RawEegBatch& raw) {
    const std::uint32_t gain = current_eeg_gain();
    const Consumers consumers = current_consumers();
    if (!consumers.any()) {
        {
            auto& cell = LAST_EEG_SAMPLE();
            std::lock_guard lock(cell.mutex);
            cell.sample.reset();
        }
        set_callback_worker_running(false);
        set_lsl_worker_running(false);
        return;
    }
    set_callback_worker_running(consumers.callable);
    set_lsl_worker_running(consumers.outlet);

    SharedEegBatch batch = build_batch(raw, gain, advance_last_sample(raw, gain));
    if (consumers.recording) offer_eeg_batch(*batch);
    EEG_BATCH_BROADCAST().send(std::move(batch));
}

// Held from the cut of batches until the consumers have them (the broadcast, the EDF channel and
// the gap memory), so that batches reach every consumer in the order they were cut, whatever a
// feeding thread waits for afterwards. Nothing under it waits: the hand-on never blocks, and the
// lines logged meanwhile are written once it is released. Taken before `EEG_RAW_BUFFER`.
std::mutex& batch_order() {
    static auto& mutex = leaked<std::mutex>();
    return mutex;
}

// Moves every full batch waiting in the buffer to the end of `full`, oldest first.
void cut_full_batches(RawEegBuffer& buffer, std::vector<RawEegBatch>& full) {
    {
        std::lock_guard lock(buffer.mutex);
        for (RawEegBatch raw; take_batch(buffer, raw); raw.clear())
            full.push_back(std::move(raw));
    }
    if (auto* hook = detail::after_batch_cut.load(std::memory_order_relaxed)) hook();
}

// Cuts every full batch waiting in the buffer and hands each on, in order.
void deliver_full_batches(RawEegBuffer& buffer) {
    log::HoldBack lines;            // written after the lock below is released
    std::vector<RawEegBatch> full;  // released after it too
    std::lock_guard order(batch_order());
    cut_full_batches(buffer, full);
    for (const auto& raw : full)
        deliver_batch(raw);
}

}  // namespace

RawEegBuffer& EEG_RAW_BUFFER() {
    static auto& buffer = leaked<RawEegBuffer>();
    return buffer;
}

LastEegSampleCell& LAST_EEG_SAMPLE() {
    static auto& cell = leaked<LastEegSampleCell>();
    return cell;
}

std::vector<std::uint32_t> gap_sequence_numbers(std::uint32_t last_seq, std::uint32_t first_seq) {
    const std::uint32_t d = first_seq - last_seq;  // modulo 2^32
    std::vector<std::uint32_t> seqs;
    if (d >= 2 && d <= 4) {
        for (std::uint32_t k = 1; k < d; ++k)
            seqs.push_back(last_seq + k);
    }
    return seqs;
}

void process_eeg_data(const proto::EegData& data) {
    const double t = lsl::local_clock();
    auto& buffer = EEG_RAW_BUFFER();
    // One lock per message for its samples; a message that completes a batch then cuts every full
    // batch under the batch order, so a message that carries more samples than a batch never
    // leaves the buffer growing.
    std::size_t count = 0;
    for_each_eeg_sample(data, [&](const proto::EegSample&) { ++count; });
    RawEegRun run;
    if (count != 0) {
        RawEegRecord* record = allot_records(count, run);
        for_each_eeg_sample(data, [&](const proto::EegSample& sample) {
            *record++ = RawEegRecord::of(sample, t);
        });
    }
    bool full = false;
    {
        std::lock_guard lock(buffer.mutex);
        if (count != 0) buffer.records.push(std::move(run));
        full = waiting_batch_len(buffer) != 0;
    }
    if (full) deliver_full_batches(buffer);
}

RawEegRecord RawEegRecord::of(const proto::EegSample& sample, double lsl_time) {
    RawEegRecord record;
    record.block_size = static_cast<std::uint32_t>(sample.data.size());
    if (sample.data.size() == AFE_BLOCK_LEN) {
        std::memcpy(record.block.data(), sample.data.data(), AFE_BLOCK_LEN);
    }
    record.seq = sample.timestamp;
    record.stat = sample.stat;
    record.lsl_time = lsl_time;
    return record;
}

bool RawEegRecord::convert(std::uint32_t gain_index, std::span<float, AFE_CHANNELS> out) const {
    if (block_size == AFE_BLOCK_LEN) return convert_afe_block_into(block, gain_index, out);
    log_invalid_afe_block(block_size);
    return false;
}

void RawEegQueue::push(RawEegRun run) {
    size_ += run.size();
    runs_.push_back(std::move(run));
}

void RawEegQueue::take(std::size_t n, std::vector<RawEegRun>& out) {
    while (n > 0) {
        RawEegRun& front = runs_[0];
        const std::size_t k = std::min(n, front.size());
        if (k == front.size()) {
            out.push_back(std::move(front));
            runs_.pop_front(1);
        } else {
            out.push_back(RawEegRun{front.block, front.begin, front.begin + k});
            front.begin += k;
        }
        n -= k;
        size_ -= k;
    }
}

void RawEegQueue::clear() {
    runs_.clear();
    size_ = 0;
}

void clear_eeg_buffer() {
    auto& buffer = EEG_RAW_BUFFER();
    std::lock_guard lock(buffer.mutex);
    buffer.records.clear();
}

namespace {

// Pushes the batch's rows under the outlet's lock; the counters of rows skipped for lack of
// values are returned in `skipped`, to be logged once the lock is released.
Status push_rows_to_lsl(const EegBatch& batch, std::vector<std::uint32_t>& skipped) {
    auto& cell = lsl::LSL_OUTLET();
    std::lock_guard lock(cell.mutex);
    if (!cell.outlet) return Error{"LSL outlet is not initialized"};
    if (!cell.outlet->running || !cell.outlet->outlet) return {};
    const auto& outlet = *cell.outlet->outlet;
    if (batch.channels.size() != batch.lsl_timestamps.size()) {
        return Error{fmt::format("Channel samples count ({}) doesn't match timestamps count ({})",
                                 batch.channels.size(), batch.lsl_timestamps.size())};
    }
    // The outlet reads `channel_count` floats per row: rows without that many values (blocks of
    // a wrong length) are skipped. The last pushed row is pushed through.
    const auto width = static_cast<std::size_t>(outlet.channel_count());
    std::size_t last = batch.channels.size();
    for (std::size_t i = batch.channels.size(); i-- > 0;) {
        if (batch.channels[i].size() >= width) {
            last = i;
            break;
        }
    }
    for (std::size_t i = 0; i < batch.channels.size(); ++i) {
        if (batch.channels[i].size() < width) {
            skipped.push_back(batch.sequence_numbers[i]);
            continue;
        }
        if (outlet.push(batch.channels[i].data(), batch.lsl_timestamps[i], i == last) < 0) {
            return Error{"lsl_push_sample_ftp failed"};
        }
    }
    return {};
}

}  // namespace

Status push_batch_to_lsl(const EegBatch& batch) {
    std::vector<std::uint32_t> skipped;
    Status status = push_rows_to_lsl(batch, skipped);
    // Logged with no lock held: a Python log handler may call back into the data paths.
    for (std::uint32_t seq : skipped) {
        if (log::admit_here(log::Level::Debug, kTarget, kSkippedForLsl))
            log::debug(kTarget, "Skipping EEG row {} without channel values for LSL", seq);
    }
    return status;
}

}  // namespace orvia::data
