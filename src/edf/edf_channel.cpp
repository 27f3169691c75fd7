/*
 * Turns row-wise EEG batches into per-channel sample lists and passes them to a bounded channel
 * through a sender kept in one process-wide cell. An offer that finds the cell empty does nothing.
 * A refused offer spawns the stop, which empties the cell under its mutex and then lowers the
 * recording flag.
 */
#include "edf/edf_channel.hpp"

#include "log/log.hpp"

namespace orvia::edf {
namespace {

constexpr std::string_view kDataTarget = "orvia_sdk::orvia::data";
constexpr std::string_view kEdfTarget = "orvia_sdk::edf";

}  // namespace

std::atomic<bool>& EDF_RECORDING_ACTIVE() {
    static std::atomic<bool> active{false};
    return active;
}

EdfSenderCell& EdfSender() {
    static EdfSenderCell cell;
    return cell;
}

EdfSampleBatch edf_batch_from(const data::EegBatch& batch) {
    EdfSampleBatch out;
    out.channels.resize(EDF_EEG_CHANNELS);
    for (auto& channel : out.channels)
        channel.reserve(batch.rows());
    out.triggers.reserve(batch.rows());
    for (std::size_t row = 0; row < batch.rows(); ++row) {
        const auto& values = batch.channels[row];
        // Checked before anything is appended, so samples and triggers stay paired by index: three
        // rows with a bad middle one give two values per channel and two triggers.
        if (values.size() != EDF_EEG_CHANNELS) {
            log::debug(kDataTarget, "Skipping EEG row {} without channel values for EDF",
                       batch.sequence_numbers[row]);
            continue;
        }
        for (std::size_t k = 0; k < EDF_EEG_CHANNELS; ++k)
            out.channels[k].push_back(values[k]);
        out.triggers.push_back(static_cast<std::int32_t>(batch.stats[row]));
    }
    return out;
}

void offer_eeg_batch(const data::EegBatch& batch) {
    auto& cell = EdfSender();
    std::lock_guard lock(cell.mutex);
    if (!cell.sender) return;
    auto refused = cell.sender->try_send(edf_batch_from(batch));
    if (refused.ok()) return;
    log::error(kDataTarget,
               "⚠️ EDF recording channel is full or closed: {}. Stopping EDF recording to prevent "
               "OOM!",
               refused.error().to_string());
    // The stop locks the mutex still held here, so it is handed to the runtime instead of being
    // awaited in place.
    runtime::spawn(close_edf_recording());
}

asio::awaitable<void> close_edf_recording() {
    {
        auto& cell = EdfSender();
        std::lock_guard lock(cell.mutex);
        cell.sender.reset();
    }
    log::info(kEdfTarget, "Stopping EDF recording");
    EDF_RECORDING_ACTIVE().store(false, std::memory_order_release);
    co_return;
}

}  // namespace orvia::edf
