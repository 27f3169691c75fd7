// Test hooks of EDF recording: the EEG sample rate that the device client would set, a writer
// made slow on purpose, the running flag without a writer, and the recorder and writer driven
// directly for bench/.
#include <chrono>
#include <cstring>

#include "data/config.hpp"
#include "edf/recorder.hpp"
#include "edf/recording.hpp"
#include "python/bind.hpp"
#include "python/registry.hpp"

#include "hook.hpp"

namespace orvia::python {
namespace {

void set_eeg_sample_rate_hz(std::uint64_t rate) {
    data::eeg_sample_rate_hz().store(rate);
}

void set_record_write_delay_ms(std::uint32_t ms) {
    edf::set_record_write_delay(std::chrono::milliseconds(ms));
}

// The state between setting the running flag and storing the writer, which a start passes
// through: the flag is set but no writer is held.
void mark_edf_running_without_writer() {
    data::EdfRunning().set(~std::uint64_t{0});
}

// Records `samples` (rows of 32 f64 microvolt values, native byte order) at `fs` Hz into a new
// file at `path`, in batches of `batch` rows, through the recorder and the writer as a recording
// does but on this thread; returns the seconds spent (for bench/).
double record_samples_for_bench(std::string path, std::uint64_t fs,
                                std::vector<std::uint8_t> samples, std::size_t batch) {
    return without_gil([&] {
        const auto begun = std::chrono::steady_clock::now();
        auto writer = edf::EdfWriter::create(path);
        if (!writer) return -1.0;
        for (auto& signal : edf::build_eeg_signals(static_cast<std::int32_t>(fs)))
            (void)writer->add_signal(std::move(signal));
        edf::EdfRecorder recorder(fs);
        const std::size_t rows = samples.size() / (32 * sizeof(double));
        for (std::size_t first = 0; first < rows; first += batch) {
            const std::size_t n = std::min(batch, rows - first);
            data::EdfSampleBatch edf_batch;
            edf_batch.channels.assign(32, std::vector<double>(n));
            edf_batch.triggers.assign(n, 0);
            for (std::size_t r = 0; r < n; ++r) {
                double row[32];
                std::memcpy(row, samples.data() + (first + r) * sizeof row, sizeof row);
                for (std::size_t c = 0; c < 32; ++c)
                    edf_batch.channels[c][r] = row[c];
            }
            for (const auto& record : recorder.process(edf_batch).records)
                (void)writer->write_data_record(record);
        }
        if (!std::move(*writer).finalize()) return -1.0;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    });
}

}  // namespace

std::span<const Export> edf_testing_exports() {
    static const Export exports[] = {
        ORVIA_HOOK(set_eeg_sample_rate_hz, "(rate)"),
        ORVIA_HOOK(set_record_write_delay_ms, "(ms)"),
        ORVIA_HOOK(mark_edf_running_without_writer, "()"),
        ORVIA_HOOK(record_samples_for_bench, "(path, fs, samples, batch)"),
    };
    return exports;
}

}  // namespace orvia::python
