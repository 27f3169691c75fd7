#include "data/edf_offer.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "common/leaked.hpp"
#include "log/line_limiter.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvia::data {
namespace {

constexpr std::string_view kTarget = log::target::data;
constexpr std::string_view kSkippedForEdf = "Skipping EEG row N without channel values for EDF";

}  // namespace

EdfRunningFlag& EdfRunning() {
    static auto& flag = leaked<EdfRunningFlag>();
    return flag;
}

EdfSenderCell& EdfSender() {
    static auto& cell = leaked<EdfSenderCell>();
    return cell;
}

EdfSampleBatch edf_batch_from(const EegBatch& batch) {
    EdfSampleBatch out;
    out.channels.resize(EDF_EEG_CHANNELS);
    for (auto& channel : out.channels)
        channel.reserve(batch.rows());
    out.triggers.reserve(batch.rows());
    for (std::size_t row = 0; row < batch.rows(); ++row) {
        const auto& values = batch.channels[row];
        if (values.size() != EDF_EEG_CHANNELS) {
            if (log::admit_here(log::Level::Debug, kTarget, kSkippedForEdf)) {
                log::debug(kTarget, "Skipping EEG row {} without channel values for EDF",
                           batch.sequence_numbers[row]);
            }
            continue;
        }
        for (std::size_t k = 0; k < EDF_EEG_CHANNELS; ++k)
            out.channels[k].push_back(values[k]);
        out.triggers.push_back(static_cast<std::int32_t>(batch.stats[row]));
    }
    return out;
}

namespace {

// A recording ended for a change of rate, to be reported once the cell's lock is released.
struct RateEnd {
    std::uint64_t generation;
    std::uint64_t recorded_hz;
    std::uint64_t new_hz;
    EdfRateStopStarter stop;
};

// A refused offer, to be reported once the cell's lock is released.
struct Refusal {
    std::string_view reason;
    std::uint64_t generation;
    EdfStopStarter stop;
};

// Ends a recording of another rate than `rate_hz`, dropping what it held back.
std::optional<RateEnd> end_of_another_rate(EdfSenderCell& cell, std::uint64_t rate_hz) {
    if (!cell.sender || cell.sample_rate_hz == rate_hz) return std::nullopt;
    cell.sender.reset();
    cell.held.clear();
    return RateEnd{cell.generation, cell.sample_rate_hz, rate_hz, cell.rate_stop};
}

void report(const RateEnd& ended) {
    EdfRunning().clear_if(ended.generation);
    if (ended.stop != nullptr) ended.stop(ended.generation, ended.recorded_hz, ended.new_hz);
}

Refusal refuse(EdfSenderCell& cell, std::string_view reason) {
    cell.sender.reset();
    cell.held.clear();
    return Refusal{reason, cell.generation, cell.stop};
}

void report(const Refusal& refused) {
    log::error(kTarget,
               "⚠️ EDF recording channel is full or closed: {}. Stopping EDF recording to prevent "
               "OOM!",
               refused.reason);
    if (refused.stop != nullptr) refused.stop(refused.generation);
}

// Holds the batch back or sends it; the caller holds the cell's lock and checked the sender. A
// hold as full as the channel counts as a full channel.
std::optional<Refusal> offer_locked(EdfSenderCell& cell, EdfSampleBatch batch) {
    if (cell.holds()) {
        if (cell.held.size() >= EDF_CHANNEL_CAPACITY) return refuse(cell, "no available capacity");
        cell.held.push_back(std::move(batch));
        return std::nullopt;
    }
    auto offered = cell.sender->try_send(std::move(batch));
    if (offered.ok()) return std::nullopt;
    return refuse(cell, offered.error().to_string());
}

// Once nothing holds them back, sends the held batches in order, under the same lock as every
// offer, so that no later batch overtakes them.
std::optional<Refusal> release_held(EdfSenderCell& cell) {
    if (cell.holds()) return std::nullopt;
    std::deque<EdfSampleBatch> held;
    held.swap(cell.held);
    for (auto& batch : held) {
        if (!cell.sender) break;
        if (auto refused = offer_locked(cell, std::move(batch))) return refused;
    }
    return std::nullopt;
}

}  // namespace

void end_edf_recording_of_another_rate(std::uint64_t rate_hz) {
    auto& cell = EdfSender();
    std::optional<RateEnd> ended;
    {
        std::lock_guard lock(cell.mutex);
        ended = end_of_another_rate(cell, rate_hz);
    }
    if (ended) report(*ended);
}

EdfRateChange::EdfRateChange(std::uint64_t rate_hz) : rate_hz_(rate_hz) {
    auto& cell = EdfSender();
    std::lock_guard lock(cell.mutex);
    cell.configuring_hz.push_back(rate_hz);
}

EdfRateChange::~EdfRateChange() {
    if (!finished_) finish(false);
}

void EdfRateChange::written() {
    finish(true);
}

void EdfRateChange::finish(bool written) {
    finished_ = true;
    auto& cell = EdfSender();
    std::optional<RateEnd> ended;
    std::optional<Refusal> refused;
    {
        std::lock_guard lock(cell.mutex);
        auto& rates = cell.configuring_hz;
        if (auto ours = std::ranges::find(rates, rate_hz_); ours != rates.end()) rates.erase(ours);
        if (written) ended = end_of_another_rate(cell, rate_hz_);
        refused = release_held(cell);
    }
    if (ended) report(*ended);
    if (refused) report(*refused);
}

void offer_eeg_batch(const EegBatch& batch) {
    auto& cell = EdfSender();
    {
        std::lock_guard lock(cell.mutex);
        if (!cell.sender) return;
    }
    EdfSampleBatch edf_batch = edf_batch_from(batch);  // built (and logged) with no lock held
    std::optional<Refusal> refused;
    {
        std::lock_guard lock(cell.mutex);
        if (!cell.sender) return;
        refused = offer_locked(cell, std::move(edf_batch));
    }
    if (refused) report(*refused);
}

}  // namespace orvia::data
