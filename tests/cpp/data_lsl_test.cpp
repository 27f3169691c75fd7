// The LSL consumer of the EEG stream against a fake liblsl that records what is pushed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "data/eeg_stream.hpp"
#include "lsl/liblsl.hpp"
#include "lsl/outlet.hpp"
#include "runtime/runtime.hpp"
#include "support/data_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace orvia::data {
namespace {

using testing::eeg_data;
using testing::LogCapture;

struct Pushed {
    float first_value;
    double timestamp;
    std::int32_t pushthrough;
};

struct FakeLsl {
    std::mutex mutex;
    std::vector<Pushed> pushed;
    int destroyed = 0;
    std::int32_t result = 0;  // what a push returns
};

FakeLsl& fake() {
    static FakeLsl f;
    return f;
}

std::int32_t fake_push(lsl::lsl_outlet, const float* data, double timestamp, std::int32_t through) {
    auto& f = fake();
    std::lock_guard lock(f.mutex);
    f.pushed.push_back({data[0], timestamp, through});
    return f.result;
}

void fake_destroy(lsl::lsl_outlet) {
    auto& f = fake();
    std::lock_guard lock(f.mutex);
    ++f.destroyed;
}

const lsl::LibLsl& fake_lib() {
    static const lsl::LibLsl lib{.path = "fake",
                                 .create_streaminfo = nullptr,
                                 .destroy_streaminfo = nullptr,
                                 .create_outlet = nullptr,
                                 .push_sample_ftp = &fake_push,
                                 .destroy_outlet = &fake_destroy,
                                 .local_clock = nullptr};
    return lib;
}

class DataLsl : public testing::DataPathTest {
  protected:
    void SetUp() override {
        DataPathTest::SetUp();
        auto& f = fake();
        std::lock_guard lock(f.mutex);
        f.pushed.clear();
        f.destroyed = 0;
        f.result = 0;
    }

    static void set_push_result(std::int32_t result) {
        auto& f = fake();
        std::lock_guard lock(f.mutex);
        f.result = result;
    }

    static int destroyed() {
        auto& f = fake();
        std::lock_guard lock(f.mutex);
        return f.destroyed;
    }

    // Holds an outlet of the fake library, as `start_lsl_outlet` would.
    static void hold_outlet(bool running) {
        auto outlet = std::make_unique<lsl::LslOutlet>();
        outlet->outlet = std::make_shared<lsl::OutletHandle>(fake_lib(), nullptr, 32);
        outlet->running = running;
        auto& cell = lsl::LSL_OUTLET();
        std::lock_guard lock(cell.mutex);
        cell.outlet = std::move(outlet);
    }

    static std::vector<Pushed> pushed() {
        auto& f = fake();
        std::lock_guard lock(f.mutex);
        return f.pushed;
    }

    static EegBatch batch_of(std::vector<std::size_t> widths) {
        EegBatch batch;
        for (std::size_t i = 0; i < widths.size(); ++i) {
            batch.sequence_numbers.push_back(static_cast<std::uint32_t>(i));
            batch.lsl_timestamps.push_back(10.0 + static_cast<double>(i));
            batch.channels.add_row(std::vector<float>(widths[i], static_cast<float>(i)));
            batch.stats.push_back(0);
        }
        return batch;
    }
};

TEST_F(DataLsl, PushRules) {
    EXPECT_EQ(push_batch_to_lsl(batch_of({32})).error().message, "LSL outlet is not initialized");

    hold_outlet(false);
    EXPECT_TRUE(push_batch_to_lsl(batch_of({32, 32})).ok());
    EXPECT_TRUE(pushed().empty());

    hold_outlet(true);
    EegBatch uneven = batch_of({32, 32});
    uneven.lsl_timestamps.pop_back();
    EXPECT_EQ(push_batch_to_lsl(uneven).error().message,
              "Channel samples count (2) doesn't match timestamps count (1)");
    EXPECT_TRUE(push_batch_to_lsl(batch_of({})).ok());
    EXPECT_TRUE(pushed().empty());

    // Rows without 32 values are skipped; the last row pushed is pushed through.
    LogCapture capture(log::Level::Debug);
    EXPECT_TRUE(push_batch_to_lsl(batch_of({32, 0, 32, 31})).ok());
    const auto rows = pushed();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].first_value, 0.0f);
    EXPECT_EQ(rows[0].timestamp, 10.0);
    EXPECT_EQ(rows[0].pushthrough, 0);
    EXPECT_EQ(rows[1].first_value, 2.0f);
    EXPECT_EQ(rows[1].timestamp, 12.0);
    EXPECT_EQ(rows[1].pushthrough, 1);
    EXPECT_EQ(capture.messages(log::Level::Debug, "orvia_sdk::orvia::data"),
              (std::vector<std::string>{"Skipping EEG row 1 without channel values for LSL",
                                        "Skipping EEG row 3 without channel values for LSL"}));

    // A failed push ends that batch.
    set_push_result(-1);
    EXPECT_FALSE(push_batch_to_lsl(batch_of({32, 32})).ok());
    EXPECT_EQ(pushed().size(), 3u);
}

TEST_F(DataLsl, DroppingARunningOutletDestroysItAndLogs) {
    LogCapture capture(log::Level::Info);
    hold_outlet(false);
    hold_outlet(true);  // replaces the stopped one: no line
    EXPECT_EQ(destroyed(), 1);
    lsl::stop_lsl_outlet();
    EXPECT_EQ(destroyed(), 2);
    EXPECT_EQ(capture.messages(log::Level::Info, "orvia_sdk::lsl"),
              std::vector<std::string>{"LSL outlet stopped"});
}

TEST_F(DataLsl, WorkerStartsWithTheOutletAndStopsWithoutConsumers) {
    ASSERT_TRUE(set_cfg(10, 100, 250).ok());
    LogCapture capture(log::Level::Info);
    hold_outlet(true);
    process_eeg_data(eeg_data(0, 10));
    process_eeg_data(eeg_data(10, 10));
    for (int i = 0; i < 1000 && pushed().size() < 20; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto rows = pushed();
    ASSERT_EQ(rows.size(), 20u);
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].pushthrough, i % 10 == 9 ? 1 : 0) << i;

    lsl::stop_lsl_outlet();
    process_eeg_data(eeg_data(20, 10));  // no consumer left
    EXPECT_EQ(capture.messages(log::Level::Info, "orvia_sdk::orvia::data"),
              (std::vector<std::string>{"AFE/EEG LSL worker started",
                                        "AFE/EEG LSL worker stopped"}));
    EXPECT_EQ(pushed().size(), 20u);
}

// Rows the worker skips are logged by the worker, a few a second, and the rest counted; what it
// still holds back is written when it stops: at the outlet's stop, or with the next batch, which
// finds no consumer, so that every skipped row is shown or counted.
TEST_F(DataLsl, TheWorkerLimitsItsSkipLinesAndCountsTheRestWhenItStops) {
    const struct {
        const char* ending;
        bool batch_after_stop;
    } cases[] = {{"the stop alone", false}, {"a batch after the stop", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ending);
        reset_data_paths();
        {
            auto& f = fake();
            std::lock_guard lock(f.mutex);
            f.pushed.clear();
        }
        ASSERT_TRUE(set_cfg(100, 100, 250).ok());
        hold_outlet(true);
        LogCapture capture(log::Level::Debug);
        // One batch of ten messages; in each, eight blocks a byte short: 80 rows without values.
        std::optional<proto::EegSample> proto::EegData::*const shortened[] = {
            &proto::EegData::sample_1, &proto::EegData::sample_2, &proto::EegData::sample_3,
            &proto::EegData::sample_4, &proto::EegData::sample_5, &proto::EegData::sample_6,
            &proto::EegData::sample_7, &proto::EegData::sample_8};
        for (std::uint32_t m = 0; m < 10; ++m) {
            proto::EegData data = eeg_data(10 * m, 10);
            for (auto field : shortened)
                (data.*field)->data = std::span((data.*field)->data).first(107);
            process_eeg_data(data);
        }
        for (int i = 0; i < 10000 && pushed().size() < 20; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(pushed().size(), 20u);

        stop_lsl_outlet_and_worker();
        if (c.batch_after_stop) {
            for (std::uint32_t m = 10; m < 20; ++m)  // a batch without consumers
                process_eeg_data(eeg_data(10 * m, 10));
        }

        const std::string summary = "similar lines within one second: Skipping EEG row N "
                                    "without channel values for LSL";
        std::size_t shown = 0;
        std::size_t counted = 0;
        for (int i = 0; i < 10000 && shown + counted < 80; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            shown = counted = 0;
            for (const auto& m : capture.messages(log::Level::Debug, "orvia_sdk::orvia::data")) {
                if (m.starts_with("Skipping EEG row ")) ++shown;
                if (m.starts_with("Suppressed ") && m.ends_with(summary))
                    counted += std::stoul(m.substr(std::string_view("Suppressed ").size()));
            }
        }
        EXPECT_EQ(shown + counted, 80u);
        EXPECT_LT(shown, 80u);
        EXPECT_EQ(capture.messages(log::Level::Info, "orvia_sdk::orvia::data"),
                  (std::vector<std::string>{"AFE/EEG LSL worker started",
                                            "AFE/EEG LSL worker stopped"}));
    }
}

// liblsl's first load runs on whatever thread first reads the clock, a worker parsing the first
// EEG message included. A FIFO named like the library holds that load in its open.
void first_load_behind_a_fifo_leaves_the_worker_free() {
    testing::TempDir dir;
    const auto lib_dir = dir.path() / "pylsl" / "lib";
    std::filesystem::create_directories(lib_dir);
    const std::string fifo = (lib_dir / "liblsl.so").string();
    if (::mkfifo(fifo.c_str(), 0600) != 0) std::_Exit(2);
    lsl::set_search_dirs({dir.path().string()});

    auto runtime = runtime::Runtime::create({.workers = 1});
    auto first = runtime->spawn_with_handle([]() -> asio::awaitable<double> { co_return lsl::local_clock(); }());
    auto probe = runtime->spawn_with_handle([]() -> asio::awaitable<int> { co_return 7; }());
    // The bound only turns a held worker into a failure instead of a wait for ever.
    const bool probed = probe.wait_for(std::chrono::seconds(30)).has_value();
    // A writer that closes at once: the load reads an empty file, fails and the clock falls back.
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    if (writer >= 0) ::close(writer);
    const bool clocked = first.wait().ok();
    std::_Exit(probed && clocked && !lsl::liblsl().ok() ? 0 : 1);
}

TEST(LslLoad, TheFirstLoadHoldsNoWorker) {
    // In a fresh process: the library is loaded once per process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(first_load_behind_a_fifo_leaves_the_worker_free(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvia::data
