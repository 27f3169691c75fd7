// The one EDF recording of the process: its start (directory, file, writer, recorder task), user
// annotations, the recorder task that filters batches into one-second records, and the stop that
// closes the batch channel, waits up to 1 s for the recorder and finalises the file.
//
// Every item of the recording carries its generation: a stop started for one recording (by a
// refused offer of the EEG stream) never touches a newer one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "data/edf_offer.hpp"
#include "edf/writer.hpp"
#include "runtime/runtime.hpp"

namespace orvia::edf {

// The writer of the running (or stopping) recording.
struct EdfRecordingCell {
    std::mutex mutex;
    std::optional<EdfWriter> writer;
    std::uint64_t generation = 0;
    // Why the recording's file could not be written (the system's text), until a stop from
    // Python reports it; a new recording forgets it.
    std::optional<std::string> failure;
    // Told when a stop has taken the writer out.
    std::condition_variable writer_taken;
};
EdfRecordingCell& EdfRecording();

// The recorder task of the running recording.
struct EdfRecorderHandleCell {
    std::mutex mutex;
    std::optional<runtime::JoinHandle<void>> handle;
    std::uint64_t generation = 0;
};
EdfRecorderHandleCell& EdfRecorderHandle();

inline constexpr std::string_view DEFAULT_EDF_DIR = "edf_recording";

// Starts a recording of the EEG stream at `eeg_sample_rate_hz` into a new file
// "<dir>/streaming_EEG_<local time>.edf" (with "_1", "_2", ... before ".edf" when that name is
// taken); returns the file's path. An absent or empty `output_dir` means "edf_recording".
Result<std::string> start_edf_recording(const std::optional<std::string>& output_dir,
                                        const std::string& code, const std::string& sex,
                                        const std::string& birthdate, const std::string& name);

// Queues a user annotation into the running recording.
Status add_edf_annotation(double onset_seconds, std::optional<double> duration_seconds,
                          const std::string& description);

bool is_edf_recording();

// Stops the recording of `generation` (any recording when absent) and finalises its file.
// Without a generation (the stop that Python calls) it also reports a failed write, once:
// "EDF recording failed: <system error>".
asio::awaitable<Status> close_edf_recording(std::optional<std::uint64_t> generation = {});

// The consumer of one recording's batches (spawned by the start).
asio::awaitable<void> edf_recorder_task(data::EdfBatchReceiver receiver,
                                        std::uint64_t samples_per_record, std::uint64_t generation);

// Makes every hand-over of the recorder to the writer wait this long first (tests of a slow
// writer); zero by default.
void set_record_write_delay(std::chrono::milliseconds delay);

}  // namespace orvia::edf
