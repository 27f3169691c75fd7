#include "data/edf_offer.hpp"

#include <string>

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

void end_edf_recording_of_another_rate(std::uint64_t rate_hz) {
    auto& cell = EdfSender();
    std::uint64_t generation = 0;
    std::uint64_t recorded_hz = 0;
    EdfRateStopStarter stop = nullptr;
    {
        std::lock_guard lock(cell.mutex);
        if (!cell.sender || cell.sample_rate_hz == rate_hz) return;
        cell.sender.reset();
        generation = cell.generation;
        recorded_hz = cell.sample_rate_hz;
        stop = cell.rate_stop;
    }
    EdfRunning().clear_if(generation);
    if (stop != nullptr) stop(generation, recorded_hz, rate_hz);
}

void offer_eeg_batch(const EegBatch& batch) {
    auto& cell = EdfSender();
    {
        std::lock_guard lock(cell.mutex);
        if (!cell.sender) return;
    }
    EdfSampleBatch edf_batch = edf_batch_from(batch);  // built (and logged) with no lock held
    std::string reason;
    std::uint64_t generation = 0;
    EdfStopStarter stop = nullptr;
    {
        std::lock_guard lock(cell.mutex);
        if (!cell.sender) return;
        auto offered = cell.sender->try_send(std::move(edf_batch));
        if (offered.ok()) return;
        reason = offered.error().to_string();
        generation = cell.generation;
        stop = cell.stop;
        cell.sender.reset();
    }
    log::error(kTarget,
               "⚠️ EDF recording channel is full or closed: {}. Stopping EDF recording to prevent "
               "OOM!",
               reason);
    if (stop != nullptr) stop(generation);
}

}  // namespace orvia::data
