#include "edf/recording.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "data/config.hpp"
#include "data/edf_offer.hpp"
#include "support/data_reset.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace orvia::edf {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempDir;

constexpr std::size_t kHeader = 8704;
constexpr std::size_t kRecord250 = 64 * 250 + 120;

Status stop() {
    return runtime::block_on(close_edf_recording());
}

// Polls `done` until it holds, for a time generous enough for a loaded machine.
bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// One EEG batch of `rows` rows, every channel at `uv`, status `stat`.
data::EegBatch eeg_batch(std::size_t rows, float uv, std::uint32_t stat = 0) {
    data::EegBatch batch;
    for (std::size_t r = 0; r < rows; ++r) {
        batch.sequence_numbers.push_back(static_cast<std::uint32_t>(r));
        batch.lsl_timestamps.push_back(0.0);
        batch.channels.add_row(std::vector<float>(32, uv));
        batch.stats.push_back(stat);
    }
    return batch;
}

std::uint64_t sender_generation() {
    auto& cell = data::EdfSender();
    std::lock_guard lock(cell.mutex);
    return cell.generation;
}

std::uint64_t records_written() {
    auto& cell = EdfRecording();
    std::lock_guard lock(cell.mutex);
    return cell.writer ? cell.writer->records_written() : 0;
}

bool writer_held() {
    auto& cell = EdfRecording();
    std::lock_guard lock(cell.mutex);
    return cell.writer.has_value();
}

class EdfRecordingTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        (void)stop();
        set_record_write_delay(std::chrono::milliseconds(0));
        ASSERT_TRUE(testing::reset_data_cells());
    }
    Result<std::string> start(const std::optional<std::string>& dir) {
        return start_edf_recording(dir, "P001", "M", "01-JAN-1990", "TestPatient");
    }
    TempDir dir;
};

TEST_F(EdfRecordingTest, RecordsTheOfferedBatchesAndFinalisesOnStop) {
    LogCapture capture(log::Level::Info);
    auto path = start(dir.path().string());
    ASSERT_TRUE(path.ok()) << path.error().message;
    const std::string prefix = dir.path().string() + "/streaming_EEG_";
    ASSERT_TRUE(path->starts_with(prefix));
    EXPECT_EQ(path->size(), prefix.size() + 15 + 4);
    EXPECT_TRUE(path->ends_with(".edf"));
    EXPECT_TRUE(is_edf_recording());
    // Already a complete EDF+ file: the header, counting no record yet.
    const std::string header = read_file(*path);
    ASSERT_EQ(header.size(), kHeader);
    EXPECT_EQ(header.substr(236, 8), "0       ");
    // Queued before any record is written, so that it lands in the first one.
    ASSERT_TRUE(add_edf_annotation(0.5, 1.0, "user mark").ok());
    for (std::uint32_t b = 0; b < 3; ++b)
        data::offer_eeg_batch(eeg_batch(250, 10.0f, b == 1 ? 4 : 0));
    data::offer_eeg_batch(eeg_batch(100, 10.0f));  // a partial second, discarded at the stop
    // The stop gives the recorder a bounded time: let it write the three records first.
    ASSERT_TRUE(wait_until([] { return records_written() == 3; }));
    ASSERT_TRUE(stop().ok());
    EXPECT_FALSE(is_edf_recording());
    EXPECT_FALSE(writer_held());

    const std::string f = read_file(*path);
    ASSERT_EQ(f.size(), kHeader + 3 * kRecord250);
    EXPECT_EQ(f.substr(236, 8), "3       ");
    EXPECT_EQ(f.substr(8, 33), "P001 M 01-JAN-1990 TestPatient X ");
    const std::string annotations = f.substr(kHeader + 64 * 250, 120);
    EXPECT_NE(annotations.find(std::string("+0.5\x15" "1\x14user mark\x14", 15)), std::string::npos)
        << annotations;
    const std::string second = f.substr(kHeader + kRecord250 + 64 * 250, 120);
    EXPECT_NE(second.find("trigger_on:0x4"), std::string::npos);
    const auto info = capture.messages(log::Level::Info, "orvia_sdk::edf");
    for (const char* line : {"EDF recording started", "Stopping EDF recording",
                             "EDF data channel closed, stopping recorder",
                             "Finalizing EDF recording"}) {
        EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line;
    }
}

TEST_F(EdfRecordingTest, RefusalsAndTheirTexts) {
    EXPECT_EQ(stop().error().message, "EDF recording is not running");
    EXPECT_EQ(add_edf_annotation(5.5, std::nullopt, "stimulus_onset").error().message,
              "EDF recording is not active");
    ASSERT_TRUE(data::set_cfg(100, 100, 250).ok());
    EXPECT_EQ(start(dir.path().string()).error().message,
              "Sample rate (250) must be a multiple of batch_size (100). Either change sample "
              "rate or call subscribe_eeg_data() with a compatible batch_size.");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    data::eeg_sample_rate_hz().store(500);
    ASSERT_TRUE(start(dir.path().string()).ok());
    EXPECT_EQ(start(dir.path().string()).error().message, "EDF recording is already running");
    EXPECT_EQ(add_edf_annotation(-1.0, std::nullopt, "x").error().message,
              "Invalid file format: Annotation onset cannot be negative");
    EXPECT_EQ(add_edf_annotation(1.0, std::nullopt, "").error().message,
              "Invalid file format: Annotation description cannot be empty");
    ASSERT_TRUE(stop().ok());
    EXPECT_EQ(stop().error().message, "EDF recording is not running");
}

TEST_F(EdfRecordingTest, RecordingsOfTheSameSecondNeverTruncateEachOther) {
    // Files of this second and the next already exist: the new recording takes "_1".
    std::vector<std::string> taken;
    const std::time_t now = std::time(nullptr);
    for (std::time_t t : {now, now + 1}) {
        std::tm local{};
        localtime_r(&t, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
        taken.push_back(dir.file(std::string("streaming_EEG_") + stamp + ".edf"));
        std::ofstream(taken.back()) << "keep";
    }
    auto path = start(dir.path().string());
    ASSERT_TRUE(path.ok()) << path.error().message;
    EXPECT_TRUE(path->ends_with("_1.edf")) << *path;
    EXPECT_TRUE(std::filesystem::exists(*path));
    ASSERT_TRUE(stop().ok());
    for (const auto& file : taken)
        EXPECT_EQ(read_file(file), "keep");
}

TEST_F(EdfRecordingTest, EmptyOutputDirMeansTheDefaultDirectory) {
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto path = start(std::string());
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(path.ok()) << path.error().message;
    EXPECT_TRUE(path->starts_with("edf_recording/streaming_EEG_")) << *path;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / *path));
    ASSERT_TRUE(stop().ok());
}

TEST_F(EdfRecordingTest, DirectoryThatCannotBeMadeLeavesNothingRunning) {
    std::ofstream(dir.file("plain")) << "x";
    auto refused = start(dir.file("plain") + "/sub");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Not a directory");
    EXPECT_FALSE(is_edf_recording());
    EXPECT_FALSE(writer_held());
    auto& cell = data::EdfSender();
    std::lock_guard lock(cell.mutex);
    EXPECT_FALSE(cell.sender.has_value());
}

TEST_F(EdfRecordingTest, DirectoryNameWithANulIsRefusedAndNothingIsMade) {
    // Read up to its NUL the name would be another directory: the recording would land there.
    const std::string cut = dir.file("cut");
    auto refused = start(cut + std::string(1, '\0') + "rest");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Output directory name contains a NUL character");
    EXPECT_FALSE(std::filesystem::exists(cut));
    EXPECT_FALSE(is_edf_recording());
    EXPECT_FALSE(writer_held());
}

// A writer that needs 400 ms per batch: the stop gives the recorder 1 s, aborts it, and still
// finalises the file with the records written so far.
TEST_F(EdfRecordingTest, SlowRecorderIsAbortedAfterOneSecondAndTheFileFinalised) {
    set_record_write_delay(std::chrono::milliseconds(400));
    LogCapture capture(log::Level::Warn);
    auto path = start(dir.path().string());
    ASSERT_TRUE(path.ok());
    for (int b = 0; b < 6; ++b)
        data::offer_eeg_batch(eeg_batch(250, 1.0f));
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(stop().ok());
    EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::seconds(1));
    EXPECT_EQ(capture.messages(log::Level::Warn, "orvia_sdk::edf"),
              std::vector<std::string>{"EDF subscription task join timed out, aborting task"});
    const std::string f = read_file(*path);
    ASSERT_GE(f.size(), kHeader + kRecord250);
    const std::size_t records = (f.size() - kHeader) / kRecord250;
    EXPECT_EQ(f.size(), kHeader + records * kRecord250);
    EXPECT_LT(records, 6u);
    EXPECT_EQ(std::stoul(f.substr(236, 8)), records);
}

// The process exits while the EEG path offers batches and the recorder writes them: the
// recording's state must outlive every thread that may still use it.
TEST_F(EdfRecordingTest, ProcessExitWhileTheRecorderWrites) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string where = dir.path().string();
    EXPECT_EXIT(
        {
            auto path = start(where);
            if (!path.ok()) std::_Exit(3);
            // Offers keep at most 64 records ahead of the writes: a recorder slowed down by a
            // loaded machine must not find its channel full, which would end the recording.
            std::thread([] {
                for (std::uint64_t offered = 0;;) {
                    if (offered < records_written() + 64) {
                        data::offer_eeg_batch(eeg_batch(250, 1.0f));
                        ++offered;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }).detach();
            if (!wait_until([&] { return std::filesystem::file_size(*path) > 40 * kRecord250; }))
                std::_Exit(4);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The file stops taking records: the recording ends by itself with the records written so far,
// says so at ERROR with the file and the system's reason, and the next stop reports it, once.
TEST_F(EdfRecordingTest, FailedWriteEndsTheRecordingAndTheNextStopReportsIt) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> fail;  // after two records
        std::string reason;
        bool file_kept;
    };
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const Case cases[] = {
        {"file size limit",
         [&](const std::string&) {
             rlimit limited = saved;
             limited.rlim_cur = kHeader + 2 * kRecord250 + kRecord250 / 2;
             ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
         },
         "File too large", true},
        {"directory removed",
         [](const std::string& path) {
             std::filesystem::remove_all(std::filesystem::path(path).parent_path());
         },
         "No such file or directory", false},
    };
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture capture(log::Level::Warn);
        auto path = start((dir.path() / c.name).string());
        ASSERT_TRUE(path.ok()) << path.error().message;
        for (int b = 0; b < 2; ++b)
            data::offer_eeg_batch(eeg_batch(250, 1.0f));
        ASSERT_TRUE(wait_until([&] { return read_file(*path).substr(236, 1) == "2"; }));
        c.fail(*path);
        for (int b = 0; b < 3 && is_edf_recording(); ++b)
            data::offer_eeg_batch(eeg_batch(250, 1.0f));
        ASSERT_TRUE(wait_until([] { return !is_edf_recording() && !writer_held(); }));
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        EXPECT_EQ(capture.messages(log::Level::Error, "orvia_sdk::edf"),
                  std::vector<std::string>{"Failed to write EDF file " + *path + ": " + c.reason +
                                           ". Recording stopped after 2 complete records"});
        // The recording's own stop waits a bounded time for the recorder to end; on a loaded
        // machine it may say that it gave up waiting, and nothing else.
        const auto warnings = capture.messages(log::Level::Warn, "orvia_sdk::edf");
        EXPECT_TRUE(warnings.empty() ||
                    warnings == std::vector<std::string>{
                                    "EDF subscription task join timed out, aborting task"})
            << warnings.front();
        EXPECT_EQ(stop().error().message, "EDF recording failed: " + c.reason);
        EXPECT_EQ(stop().error().message, "EDF recording is not running");
        if (c.file_kept) {
            const std::string f = read_file(*path);
            EXPECT_EQ(f.size(), kHeader + 2 * kRecord250);
            EXPECT_EQ(f.substr(236, 8), "2       ");
        }
        // A new recording starts afresh.
        std::filesystem::create_directories(dir.path() / "next");
        ASSERT_TRUE(start((dir.path() / "next").string()).ok());
        ASSERT_TRUE(stop().ok());
    }
    std::signal(SIGXFSZ, previous);
}

TEST_F(EdfRecordingTest, LateStopOfAnEarlierRecordingLeavesTheNewerOneRunning) {
    ASSERT_TRUE(start(dir.path().string()).ok());
    const std::uint64_t first = sender_generation();
    ASSERT_TRUE(stop().ok());
    std::filesystem::create_directory(dir.path() / "second");
    ASSERT_TRUE(start((dir.path() / "second").string()).ok());
    EXPECT_EQ(runtime::block_on(close_edf_recording(first)).error().message,
              "EDF recording is not running");
    EXPECT_TRUE(is_edf_recording());
    EXPECT_TRUE(writer_held());
    data::offer_eeg_batch(eeg_batch(250, 1.0f));
    ASSERT_TRUE(stop().ok());
}

TEST_F(EdfRecordingTest, StopStartedByTheEegStreamEndsItsRecording) {
    LogCapture capture(log::Level::Info);
    ASSERT_TRUE(start(dir.path().string()).ok());
    const std::uint64_t generation = sender_generation();
    data::EdfStopStarter starter = nullptr;
    {
        auto& cell = data::EdfSender();
        std::lock_guard lock(cell.mutex);
        starter = cell.stop;
    }
    ASSERT_NE(starter, nullptr);
    starter(generation);
    ASSERT_TRUE(wait_until([] { return !is_edf_recording() && !writer_held(); }));
    // A second stop of the same recording finds nothing to stop and says so in the data log.
    starter(generation);
    ASSERT_TRUE(wait_until([&] {
        return !capture.messages(log::Level::Error, "orvia_sdk::orvia::data").empty();
    }));
    EXPECT_EQ(capture.messages(log::Level::Error, "orvia_sdk::orvia::data"),
              std::vector<std::string>{
                  "Failed to stop EDF recording: EDF recording is not running"});
}

// The EEG stream is configured to another rate: the recording ends there, at once for the
// Python functions, and its file keeps the records of the old rate.
TEST_F(EdfRecordingTest, RateChangeEndsTheRecordingWithItsRecordsSoFar) {
    LogCapture capture(log::Level::Warn);
    auto path = start(dir.path().string());
    ASSERT_TRUE(path.ok()) << path.error().message;
    for (int b = 0; b < 2; ++b)
        data::offer_eeg_batch(eeg_batch(250, 10.0f));
    ASSERT_TRUE(wait_until([] { return records_written() == 2; }));
    data::end_edf_recording_of_another_rate(250);  // the same rate
    EXPECT_TRUE(is_edf_recording());
    data::end_edf_recording_of_another_rate(500);
    EXPECT_FALSE(is_edf_recording());
    EXPECT_EQ(add_edf_annotation(1.0, std::nullopt, "late").error().message,
              "EDF recording is not active");
    data::offer_eeg_batch(eeg_batch(500, 10.0f));  // a second at the new rate
    ASSERT_TRUE(wait_until([&] { return !capture.messages(log::Level::Warn).empty(); }));
    EXPECT_EQ(capture.messages(log::Level::Warn),
              std::vector<std::string>{fmt::format(
                  "EDF recording {} ended: the EEG sample rate changed from 250 Hz to 500 Hz; the "
                  "file holds the records at 250 Hz (start a new recording for 500 Hz)",
                  *path)});
    EXPECT_TRUE(capture.messages(log::Level::Error).empty());
    EXPECT_FALSE(writer_held());
    const std::string f = read_file(*path);
    ASSERT_EQ(f.size(), kHeader + 2 * kRecord250);
    EXPECT_EQ(f.substr(236, 8), "2       ");
    EXPECT_EQ(f.substr(256 + 33 * 216, 8), "250     ");  // samples per record of signal 0
    EXPECT_EQ(stop().error().message, "EDF recording is not running");
}

TEST_F(EdfRecordingTest, StopBeforeTheFirstRecordLeavesAnEmptyFile) {
    auto path = start(dir.path().string());
    ASSERT_TRUE(path.ok()) << path.error().message;
    EXPECT_EQ(read_file(*path).size(), kHeader);  // readable while it records
    data::offer_eeg_batch(eeg_batch(100, 1.0f));  // less than a record
    ASSERT_TRUE(stop().ok());
    EXPECT_TRUE(std::filesystem::exists(*path));
    EXPECT_EQ(std::filesystem::file_size(*path), 0u);
}

TEST_F(EdfRecordingTest, PatientFieldsReadersRefuseStartNothing) {
    const std::string missing = (dir.path() / "not_made").string();
    auto refused = start_edf_recording(missing, "P001", "male", "01-JAN-1990", "A B");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, R"(argument 'sex' must be "M", "F" or "X")");
    EXPECT_FALSE(start_edf_recording(missing, "P001", "M", "31-FEB-1990", "A B").ok());
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_FALSE(is_edf_recording());
}

// Annotations still queued when the recording stops are reported in one warning: those that
// the last records had no room for and one queued after the last record.
TEST_F(EdfRecordingTest, StopWarnsOfAnnotationsNeverWritten) {
    LogCapture capture(log::Level::Warn);
    auto path = start(dir.path().string());
    ASSERT_TRUE(path.ok()) << path.error().message;
    for (int i = 0; i < 14; ++i)
        ASSERT_TRUE(add_edf_annotation(0.125 * i, std::nullopt, fmt::format("mark {}", i)).ok());
    data::offer_eeg_batch(eeg_batch(250, 1.0f));
    ASSERT_TRUE(wait_until([] { return records_written() == 1; }));
    std::size_t pending = 0;
    {
        auto& cell = EdfRecording();
        std::lock_guard lock(cell.mutex);
        pending = cell.writer->pending_annotations().size();
    }
    ASSERT_GT(pending, 0u);  // a record holds about ten
    ASSERT_TRUE(add_edf_annotation(7.5, 1.0, "after the last record").ok());
    ASSERT_TRUE(stop().ok());
    const std::size_t written = 14 - pending;
    EXPECT_EQ(capture.messages(log::Level::Warn, "orvia_sdk::edf"),
              std::vector<std::string>{fmt::format(
                  "EDF annotations not written: {} (no data record had room for them before the "
                  "stop; the first has onset {}s)",
                  pending + 1, edf_seconds_text(static_cast<std::int64_t>(written) * 1'250'000))});
    // A recording whose annotations all found room stops without that warning.
    capture.clear();
    ASSERT_TRUE(start(dir.path().string()).ok());
    ASSERT_TRUE(add_edf_annotation(0.5, std::nullopt, "mark").ok());
    data::offer_eeg_batch(eeg_batch(250, 1.0f));
    ASSERT_TRUE(wait_until([] { return records_written() == 1; }));
    ASSERT_TRUE(stop().ok());
    EXPECT_TRUE(capture.messages(log::Level::Warn, "orvia_sdk::edf").empty());
}

// A log handler that is slow on the writer's "TAL" lines: it holds each one until released.
class SlowTalSink : public log::Sink {
  public:
    bool enabled(log::Level, std::string_view target) const override {
        return target == "orvia_sdk::edf::writer";
    }
    void write(const log::Record& record) override {
        std::unique_lock lock(mutex_);
        lines_.emplace_back(record.message);
        if (!record.message.starts_with("TAL ")) return;
        ++held_;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
    }
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return held_ > 0; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    int held_ = 0;
    bool released_ = false;
};

TEST_F(EdfRecordingTest, WriterLinesAreLoggedOnceTheWritersLockIsReleased) {
    auto sink = std::make_shared<SlowTalSink>();
    log::add_sink(sink);
    auto path = start(dir.path().string());
    ASSERT_TRUE(path.ok()) << path.error().message;
    ASSERT_TRUE(add_edf_annotation(0.25, std::nullopt, "mark").ok());
    data::offer_eeg_batch(eeg_batch(250, 1.0f));
    ASSERT_TRUE(sink->wait_held());
    // The handler is inside its "TAL" line: the writer's lock is free meanwhile.
    {
        std::unique_lock lock(EdfRecording().mutex, std::try_to_lock);
        EXPECT_TRUE(lock.owns_lock());
    }
    sink->release();
    ASSERT_TRUE(wait_until([] { return records_written() == 1; }));
    ASSERT_TRUE(stop().ok());
    log::remove_sink(sink.get());
    // Every line, in the order the writer made them.
    const auto lines = sink->lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_TRUE(lines[0].starts_with("Header size: 8704 bytes"));
    EXPECT_TRUE(lines[1].starts_with("Writing samples: 32 signals, 32 samples per signal"));
    EXPECT_EQ(lines[2],
              "TAL generation: record=0, channel=0, annotations=1, written_idx=0, pending=1");
    EXPECT_EQ(lines[3],
              "TAL written: record=0, contiguous_written=1, skipped=0, new_written_index=1");
    EXPECT_EQ(read_file(*path).substr(kHeader + 64 * 250, 17),
              std::string("+0\x14\x14\0+0.25\x14mark\x14\0", 17));
}

TEST_F(EdfRecordingTest, StopWaitsForTheWritersLockOffTheWorker) {
    // The writer's lock held elsewhere (a record being written to a slow disk). A stop started
    // on the shared run time waits for it without holding the run time's worker: a task that
    // ticks on that worker goes on ticking.
    auto& runtime = *runtime::shared_runtime();
    std::atomic<bool> ticking{true};
    std::atomic<int> ticks{0};
    auto ticker = runtime.spawn_with_handle([](std::atomic<bool>& on,
                                               std::atomic<int>& n) -> asio::awaitable<void> {
        while (on.load()) {
            co_await runtime::sleep(std::chrono::milliseconds(5));
            ++n;
        }
    }(ticking, ticks));
    std::unique_lock held(EdfRecording().mutex);
    LogCapture capture(log::Level::Info);
    auto stopped = runtime.spawn_with_handle(close_edf_recording());
    ASSERT_TRUE(wait_until([&] {
        return !capture.messages(log::Level::Info, "orvia_sdk::edf").empty();
    }));
    const int before = ticks.load();
    EXPECT_TRUE(wait_until([&] { return ticks.load() >= before + 50; }));
    EXPECT_FALSE(stopped.is_finished());
    held.unlock();
    auto result = stopped.wait();
    ASSERT_TRUE(result.ok());
    ASSERT_FALSE(result.value().ok());
    EXPECT_EQ(result.value().error().message, "EDF recording is not running");
    ticking = false;
    (void)ticker.wait();
}

}  // namespace
}  // namespace orvia::edf
