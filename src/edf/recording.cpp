#include "edf/recording.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fork_state.hpp"
#include "common/leaked.hpp"
#include "data/config.hpp"
#include "edf/recorder.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvia::edf {
namespace {

constexpr std::string_view kTarget = log::target::edf;
constexpr std::string_view kDataTarget = log::target::data;
constexpr std::string_view kNotRunning = "EDF recording is not running";
constexpr std::chrono::seconds kRecorderJoinLimit{1};
// How long a start waits for the stop of a recording that is ending to take its writer.
constexpr std::chrono::seconds kEndingStopLimit{5};
// Names tried after the plain one when recordings start within the same second.
constexpr int kMaxNameSuffix = 9999;

std::atomic<std::uint64_t>& next_generation() {
    static std::atomic<std::uint64_t> next{1};
    return next;
}

std::atomic<std::int64_t>& record_write_delay_ms() {
    static std::atomic<std::int64_t> delay{0};
    return delay;
}

// Starts are serialised: the running check and the stores of a start are separate steps.
std::mutex& start_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string local_timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    const std::size_t size = std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    return std::string(text, size);
}

// Creates the file exclusively, so an earlier recording of the same second is never truncated.
Result<std::pair<EdfWriter, std::string>> create_recording_file(const std::string& dir) {
    const std::string stem = fmt::format("{}/streaming_EEG_{}", dir, local_timestamp());
    for (int suffix = 0;; ++suffix) {
        std::string path = suffix == 0 ? stem + ".edf" : fmt::format("{}_{}.edf", stem, suffix);
        auto created = EdfWriter::create(path, EdfWriter::Create::Exclusive);
        if (created) return std::pair{std::move(created).value(), std::move(path)};
        if (created.error().os_error != EEXIST || suffix == kMaxNameSuffix)
            return Error{created.error().text()};
    }
}

// A stop that the recording's own paths start; it runs detached and logs its failure under
// `target`. After a failed write a stop from Python may come first: finding nothing to stop is
// then no failure.
void stop_detached(std::uint64_t generation, std::string_view target, bool after_failed_write) {
    runtime::spawn([](std::uint64_t generation, std::string_view target,
                      bool after_failed_write) -> asio::awaitable<void> {
        Status stopped = co_await close_edf_recording(generation);
        if (!stopped && !(after_failed_write && stopped.error().message == kNotRunning))
            log::error(target, "Failed to stop EDF recording: {}", stopped.error().message);
    }(generation, target, after_failed_write));
}

// The stop that a refused offer of the EEG stream starts.
void stop_after_refused_offer(std::uint64_t generation) {
    stop_detached(generation, kDataTarget, false);
}

// The stop that a change of the EEG sample rate starts: a file holds one rate. The warning
// follows the stop, so that the file it names is complete when it is logged.
void stop_after_rate_change(std::uint64_t generation, std::uint64_t recorded_hz,
                            std::uint64_t new_hz) {
    runtime::spawn([](std::uint64_t generation, std::uint64_t recorded_hz,
                      std::uint64_t new_hz) -> asio::awaitable<void> {
        // The recorder holds the writer's lock while it writes: it is waited for off the worker.
        auto path_of_recording = [generation] {
            auto& cell = EdfRecording();
            std::lock_guard lock(cell.mutex);
            return cell.writer && cell.generation == generation ? cell.writer->path()
                                                                : std::string();
        };
        const std::string path = co_await runtime::spawn_blocking(std::move(path_of_recording));
        Status stopped = co_await close_edf_recording(generation);
        if (!path.empty()) {
            log::warn(kTarget,
                      "EDF recording {} ended: the EEG sample rate changed from {} Hz to {} Hz; "
                      "the file holds the records at {} Hz (start a new recording for {} Hz)",
                      path, recorded_hz, new_hz, recorded_hz, new_hz);
        }
        // Not running: a stop from Python came first and finalised the file.
        if (!stopped && stopped.error().message != kNotRunning)
            log::error(kTarget, "Failed to stop EDF recording: {}", stopped.error().message);
    }(generation, recorded_hz, new_hz));
}

Result<std::string> open_edf_recording(data::EdfBatchReceiver receiver, std::uint64_t generation,
                                       std::uint64_t samples_per_record,
                                       const std::optional<std::string>& output_dir,
                                       const std::string& code, const std::string& sex,
                                       const std::string& birthdate, const std::string& name) {
    {
        // A recording that is ending (a change of rate or a refused batch started its stop) is
        // finalised first: a start right after it waits for that instead of being refused.
        runtime::BlockingRegion region;
        auto& cell = EdfRecording();
        std::unique_lock lock(cell.mutex);
        if (!cell.writer_taken.wait_for(lock, kEndingStopLimit, [&] { return !cell.writer; }))
            return Error{"EDF recording is already running"};
    }
    log::info(kTarget, "samples_per_record: {}", samples_per_record);
    const std::string dir =
        output_dir && !output_dir->empty() ? *output_dir : std::string(DEFAULT_EDF_DIR);
    // The system would read such a path only up to its NUL: another directory than the one named.
    if (dir.find('\0') != std::string::npos)
        return Error{"Output directory name contains a NUL character"};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error{ec.message()};

    auto created = create_recording_file(dir);
    if (!created) return created.error();
    auto& [writer, path] = *created;
    writer.patient_code = code;
    writer.sex = sex;
    writer.birthdate = birthdate;
    writer.patient_name = name;
    for (auto& signal : build_eeg_signals(static_cast<std::int32_t>(samples_per_record))) {
        if (auto added = writer.add_signal(std::move(signal)); !added)
            return Error{added.error().text()};
    }
    if (auto header = writer.write_header(); !header) return Error{header.error().text()};
    log::info(kTarget,
              "Starting EDF recording, code: {}, sex: {}, birthdate: {}, name: {}, file: {}, "
              "samples_per_record: {} (sample_rate)",
              code, sex, birthdate, name, path, samples_per_record);

    data::EdfRunning().set(generation);
    std::optional<EdfWriter> replaced;  // closed (a write to its file) once the lock is released
    {
        auto& cell = EdfRecording();
        std::lock_guard lock(cell.mutex);
        if (cell.writer) replaced.emplace(std::move(*cell.writer));
        cell.writer.emplace(std::move(writer));
        cell.generation = generation;
        cell.failure.reset();
    }
    auto handle = runtime::spawn_with_handle(
        edf_recorder_task(std::move(receiver), samples_per_record, generation));
    {
        auto& cell = EdfRecorderHandle();
        std::lock_guard lock(cell.mutex);
        cell.handle.emplace(std::move(handle));
        cell.generation = generation;
    }
    log::info(kTarget, "EDF recording started");
    return std::move(path);
}

// Hands one batch's annotations and records to the writer of `generation` (a blocking-pool job:
// the writer writes to the file). Failures are logged once the lock is released.
void hand_to_writer(const RecorderStep& step, std::uint64_t generation) {
    if (const auto delay = record_write_delay_ms().load(); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::vector<std::string> annotation_failures;
    std::vector<std::string> record_failures;
    std::optional<std::string> write_failure;
    {
        log::HoldBack writer_lines;  // written once the lock is released
        auto& cell = EdfRecording();
        std::lock_guard lock(cell.mutex);
        if (!cell.writer || cell.generation != generation || cell.failure) return;
        for (const auto& a : step.annotations) {
            auto added = cell.writer->add_annotation(a.onset_seconds, std::nullopt, a.description);
            if (!added) annotation_failures.push_back(added.error().text());
        }
        for (const auto& record : step.records) {
            auto written = cell.writer->write_data_record(record);
            if (written) continue;
            if (written.error().kind != EdfError::Kind::Io) {
                record_failures.push_back(written.error().text());
                continue;
            }
            // The file takes no more (disk full, file removed): the recording ends here, with
            // the records written so far, and the next stop from Python reports why.
            cell.failure = written.error().detail;
            data::EdfRunning().clear_if(generation);
            write_failure = fmt::format(
                "Failed to write EDF file {}: {}. Recording stopped after {} complete records",
                cell.writer->path(), written.error().detail, cell.writer->records_written());
            break;
        }
    }
    for (const auto& text : annotation_failures)
        log::warn(kTarget, "Failed to add EDF annotation: {}", text);
    for (const auto& text : record_failures)
        log::warn(kTarget, "Failed to write samples to EDF: {}", text);
    if (write_failure) {
        log::error(kTarget, "{}", *write_failure);
        stop_detached(generation, kTarget, true);
    }
}

// What a stop takes out of `EdfRecording`.
struct TakenWriter {
    std::optional<EdfWriter> writer;
    std::optional<std::string> failure;
};

}  // namespace

EdfRecordingCell& EdfRecording() {
    static auto& cell = []() -> EdfRecordingCell& {
        auto& made = leaked<EdfRecordingCell>();
        // A recording still open when the process exits is finalised; one without a record yet
        // is only closed, its file keeping the header that counts none (only a stop empties
        // it). The cell stays for the recorder, which then finds no writer.
        std::atexit([] {
            // A forked child's copy of the recording is its parent's, which goes on writing it.
            if (fork::in_forked_child()) return;
            auto& open = EdfRecording();
            std::optional<EdfWriter> writer;
            {
                std::lock_guard lock(open.mutex);
                if (open.writer) writer.emplace(std::move(*open.writer));
                open.writer.reset();
            }
            if (writer && writer->records_written() > 0) (void)std::move(*writer).finalize();
        });
        return made;
    }();
    return cell;
}

EdfRecorderHandleCell& EdfRecorderHandle() {
    static auto& cell = leaked<EdfRecorderHandleCell>();
    return cell;
}

void set_record_write_delay(std::chrono::milliseconds delay) {
    record_write_delay_ms().store(delay.count());
}

Result<std::string> start_edf_recording(const std::optional<std::string>& output_dir,
                                        const std::string& code, const std::string& sex,
                                        const std::string& birthdate, const std::string& name) {
    if (auto refused = edf_patient_fields_error(sex, birthdate)) return Error{*refused};
    std::lock_guard serialised(start_mutex());
    if (data::EdfRunning().is_set()) return Error{"EDF recording is already running"};
    const std::uint64_t rate = data::eeg_sample_rate_hz().load(std::memory_order_acquire);
    const std::size_t batch = data::EEG_BUFFER_LEN().get();
    if (rate == 0 || batch == 0 || rate % batch != 0) {
        return Error{fmt::format(
            "Sample rate ({}) must be a multiple of batch_size ({}). Either change sample rate or "
            "call subscribe_eeg_data() with a compatible batch_size.",
            rate, batch)};
    }
    auto [sender, receiver] =
        runtime::mpsc::channel<data::EdfSampleBatch>(data::EDF_CHANNEL_CAPACITY);
    const std::uint64_t generation = next_generation().fetch_add(1);
    auto opened = open_edf_recording(std::move(receiver), generation, rate, output_dir, code, sex,
                                     birthdate, name);
    {
        auto& cell = data::EdfSender();
        std::lock_guard lock(cell.mutex);
        cell.held.clear();  // held back for an earlier recording
        if (!opened) {
            cell.sender.reset();
            return opened;
        }
        cell.sender.emplace(std::move(sender));
        cell.generation = generation;
        cell.stop = &stop_after_refused_offer;
        cell.sample_rate_hz = rate;
        cell.rate_stop = &stop_after_rate_change;
    }
    // A configuration of another rate stored while the file was made ends the recording now.
    data::end_edf_recording_of_another_rate(
        data::eeg_sample_rate_hz().load(std::memory_order_acquire));
    return opened;
}

Status add_edf_annotation(double onset_seconds, std::optional<double> duration_seconds,
                          const std::string& description) {
    if (!data::EdfRunning().is_set()) return Error{"EDF recording is not active"};
    {
        log::HoldBack writer_lines;  // written once the lock is released
        auto& cell = EdfRecording();
        std::lock_guard lock(cell.mutex);
        if (!cell.writer) return Error{"EDF writer not available"};
        auto added = cell.writer->add_annotation(onset_seconds, duration_seconds, description);
        if (!added) return Error{added.error().text()};
    }
    if (duration_seconds) {
        log::debug(kTarget, "Added EDF annotation at {}s (duration: {}s): {}", onset_seconds,
                   *duration_seconds, description);
    } else {
        log::debug(kTarget, "Added EDF annotation at {}s: {}", onset_seconds, description);
    }
    return {};
}

bool is_edf_recording() {
    return data::EdfRunning().is_set();
}

asio::awaitable<Status> close_edf_recording(std::optional<std::uint64_t> generation) {
    auto ours = [generation](std::uint64_t g) { return !generation || *generation == g; };
    {
        auto& cell = data::EdfSender();
        std::lock_guard lock(cell.mutex);
        if (!ours(cell.generation)) co_return Error{std::string(kNotRunning)};  // a newer one runs
        cell.sender.reset();
    }
    log::info(kTarget, "Stopping EDF recording");
    if (generation)
        data::EdfRunning().clear_if(*generation);
    else
        data::EdfRunning().clear();

    std::optional<runtime::JoinHandle<void>> handle;
    {
        auto& cell = EdfRecorderHandle();
        std::lock_guard lock(cell.mutex);
        if (cell.handle && ours(cell.generation)) {
            handle = std::move(cell.handle);
            cell.handle.reset();
        }
    }
    if (handle) {
        log::debug(kTarget, "Awaiting EDF subscription task to finish...");
        auto joined = co_await handle->join_for(kRecorderJoinLimit);
        if (!joined) {
            log::warn(kTarget, "EDF subscription task join timed out, aborting task");
            handle->abort();
            (void)co_await handle->join();
        } else if (!*joined) {
            log::warn(kTarget, "EDF subscription task join failed: {}",
                      joined->error().to_string());
        }
    }

    // The recorder's writes hold the writer's lock while they write to the file: the lock is
    // waited for on the blocking pool, never on a worker.
    auto take_writer = [generation, ours] {
        TakenWriter taken;
        auto& cell = EdfRecording();
        std::lock_guard lock(cell.mutex);
        if (cell.writer && ours(cell.generation)) {
            taken.writer.emplace(std::move(*cell.writer));
            cell.writer.reset();
            cell.writer_taken.notify_all();
        }
        if (!generation) taken.failure.swap(cell.failure);
        return taken;
    };
    auto [writer, failure] = co_await runtime::spawn_blocking(std::move(take_writer));
    if (!writer && !failure) co_return Error{std::string(kNotRunning)};
    Status result;
    if (failure) result = Error{"EDF recording failed: " + *failure};
    if (writer) {
        log::info(kTarget, "Finalizing EDF recording");
        if (const auto unwritten = writer->pending_annotations(); !unwritten.empty()) {
            log::warn(kTarget,
                      "EDF annotations not written: {} (no data record had room for them "
                      "before the stop; the first has onset {}s)",
                      unwritten.size(), edf_seconds_text(unwritten.front().onset));
        }
        auto finalize = [writer = std::move(*writer)]() mutable {
            return std::move(writer).finalize();
        };
        auto finalized = co_await runtime::spawn_blocking(std::move(finalize));
        if (!finalized && result) result = Error{finalized.error().text()};
    }
    co_return result;
}

asio::awaitable<void> edf_recorder_task(data::EdfBatchReceiver receiver,
                                        std::uint64_t samples_per_record,
                                        std::uint64_t generation) {
    EdfRecorder recorder(samples_per_record);
    for (;;) {
        std::optional<data::EdfSampleBatch> batch = co_await receiver.recv();
        if (!batch) break;
        RecorderStep step = recorder.process(*batch);
        if (step.empty()) continue;
        // The job owns what it writes: an aborted task leaves it running to its end.
        auto job = [step = std::move(step), generation] { hand_to_writer(step, generation); };
        co_await runtime::spawn_blocking(std::move(job));
    }
    log::info(kTarget, "EDF data channel closed, stopping recorder");
    if (recorder.pending_samples() > 0) {
        log::debug(kTarget, "Discarding {} remaining samples (less than samples_per_record)",
                   recorder.pending_samples());
    }
}

}  // namespace orvia::edf
