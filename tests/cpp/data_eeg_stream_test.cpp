#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "data/afe.hpp"
#include "data/data_hub.hpp"
#include "data/eeg_stream.hpp"
#include "data/eeg_workers.hpp"
#include "data/edf_offer.hpp"
#include "log/targets.hpp"
#include "proto/codec.hpp"
#include "proto/msg_parser.hpp"
#include "runtime/blocking_region.hpp"
#include "runtime/runtime.hpp"
#include "support/data_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/proto_frames.hpp"

namespace orvia::data {
namespace {

using testing::afe_block;
using testing::eeg_data;
using testing::LogCapture;

class DataEegStream : public testing::DataPathTest {
  protected:
    void register_callable() { recorder().register_eeg(true); }
    void unregister_callable() { recorder().register_eeg(false); }
    std::vector<EegBatch> wait_batches(std::size_t count) {
        EXPECT_TRUE(recorder().wait_for([&](const auto& d) { return d.eeg.size() >= count; }))
            << "waiting for " << count << " batches";
        return recorder().snapshot().eeg;
    }
    static std::size_t raw_waiting() {
        auto& buffer = EEG_RAW_BUFFER();
        std::lock_guard lock(buffer.mutex);
        return buffer.records.size();
    }
    // Stops that a refused offer started: their generations, and whether the sender's lock was
    // free when they started.
    struct StopLog {
        std::mutex mutex;
        std::vector<std::uint64_t> generations;
        bool lock_was_free = true;
    };
    static StopLog& stops() {
        static StopLog log;
        return log;
    }
    static void record_stop(std::uint64_t generation) {
        auto& cell = EdfSender();
        const bool free = cell.mutex.try_lock();
        if (free) cell.mutex.unlock();
        std::lock_guard lock(stops().mutex);
        stops().generations.push_back(generation);
        stops().lock_was_free = stops().lock_was_free && free;
    }
    // The rate changes that ended a recording: (generation, recorded rate, new rate).
    static std::vector<std::array<std::uint64_t, 3>>& rate_stops() {
        static std::vector<std::array<std::uint64_t, 3>> seen;
        return seen;
    }
    static void record_rate_stop(std::uint64_t generation, std::uint64_t recorded_hz,
                                 std::uint64_t new_hz) {
        rate_stops().push_back({generation, recorded_hz, new_hz});
    }
    // Opens a recording channel of `capacity` for recording `generation` and returns its
    // receiving end.
    static EdfBatchReceiver start_recording(std::size_t capacity, std::uint64_t generation = 7) {
        auto [tx, rx] = runtime::mpsc::channel<EdfSampleBatch>(capacity);
        {
            auto& cell = EdfSender();
            std::lock_guard lock(cell.mutex);
            cell.sender.emplace(std::move(tx));
            cell.generation = generation;
            cell.stop = &record_stop;
            cell.sample_rate_hz = 250;
            cell.rate_stop = &record_rate_stop;
        }
        {
            std::lock_guard lock(stops().mutex);
            stops().generations.clear();
            stops().lock_was_free = true;
        }
        rate_stops().clear();
        EdfRunning().set(generation);
        return std::move(rx);
    }
};

TEST_F(DataEegStream, TwentyFiveMessagesMakeTheFirstBatch) {
    register_callable();
    for (std::uint32_t m = 0; m < 24; ++m)
        process_eeg_data(eeg_data(100 + 10 * m, 10));
    EXPECT_EQ(raw_waiting(), 240u);
    process_eeg_data(eeg_data(340, 10));
    EXPECT_EQ(raw_waiting(), 0u);

    const auto batches = wait_batches(1);
    ASSERT_EQ(batches.size(), 1u);
    const auto& batch = batches[0];
    ASSERT_EQ(batch.rows(), 250u);
    for (std::size_t i = 0; i < 250; ++i) {
        EXPECT_EQ(batch.sequence_numbers[i], 100 + i);
        EXPECT_EQ(batch.stats[i], (100 + i) * 3);
        ASSERT_EQ(batch.channels[i].size(), 32u);
        EXPECT_EQ(batch.channels[i][0], static_cast<float>((100.0 + i) * afe_scale(0)));
        // One clock reading per message.
        EXPECT_EQ(batch.lsl_timestamps[i], batch.lsl_timestamps[i / 10 * 10]);
    }
    EXPECT_LT(batch.lsl_timestamps[0], batch.lsl_timestamps[249] + 1e-9);
}

TEST_F(DataEegStream, GapRowsForOneToThreeMissingSamples) {
    struct Case {
        std::uint32_t last, first;
        std::vector<std::uint32_t> gaps;
    };
    const Case cases[] = {
        {1000, 1003, {1001, 1002}},
        {1000, 1002, {1001}},
        {1000, 1004, {1001, 1002, 1003}},
        {1000, 1005, {}},
        {1000, 1001, {}},
        {1000, 1000, {}},
        {1000, 999, {}},
        {4294967295u, 1, {0}},
        {4294967294u, 1, {4294967295u, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gap_sequence_numbers(c.last, c.first), c.gaps) << c.last << " -> " << c.first;
    }
}

TEST_F(DataEegStream, GapRowsCopyTheLastSampleAndTakeTheNextTime) {
    ASSERT_TRUE(set_cfg(10, 100, 250).ok());
    register_callable();
    process_eeg_data(eeg_data(991, 10));          // delivers 991..1000
    process_eeg_data(eeg_data(1003, 10));         // two samples lost
    process_eeg_data(eeg_data(4294967286u, 10));  // backwards: no gap rows
    const auto batches = wait_batches(3);
    ASSERT_EQ(batches[1].rows(), 12u);
    EXPECT_EQ(batches[1].sequence_numbers[0], 1001u);
    EXPECT_EQ(batches[1].sequence_numbers[1], 1002u);
    EXPECT_EQ(batches[1].sequence_numbers[2], 1003u);
    for (int k = 0; k < 2; ++k) {
        EXPECT_TRUE(std::ranges::equal(batches[1].channels[k], batches[0].channels[9]));
        EXPECT_EQ(batches[1].stats[k], 0u);
        EXPECT_EQ(batches[1].lsl_timestamps[k], batches[1].lsl_timestamps[2]);
    }
    EXPECT_EQ(batches[2].rows(), 10u);

    // Across the wrap of the counter: last 4294967295, next batch starts at 1.
    process_eeg_data(eeg_data(1, 10));
    const auto wrapped = wait_batches(4)[3];
    ASSERT_EQ(wrapped.rows(), 11u);
    EXPECT_EQ(wrapped.sequence_numbers[0], 0u);
    EXPECT_EQ(wrapped.sequence_numbers[1], 1u);
}

TEST_F(DataEegStream, BatchWithoutConsumersDropsSamplesAndGapMemory) {
    ASSERT_TRUE(set_cfg(10, 100, 250).ok());
    register_callable();
    process_eeg_data(eeg_data(0, 10));
    wait_batches(1);
    unregister_callable();
    LogCapture capture(log::Level::Info);
    process_eeg_data(eeg_data(10, 10));  // no consumer: dropped, worker stopped
    EXPECT_EQ(raw_waiting(), 0u);
    EXPECT_EQ(capture.messages(log::Level::Info, "orvia_sdk::orvia::data"),
              std::vector<std::string>{"AFE/EEG user callback worker stopped"});
    {
        auto& cell = LAST_EEG_SAMPLE();
        std::lock_guard lock(cell.mutex);
        EXPECT_FALSE(cell.sample.has_value());
    }
    register_callable();
    process_eeg_data(eeg_data(22, 10));  // 20 and 21 missing, but not gap-filled
    const auto batches = wait_batches(2);
    EXPECT_EQ(batches[1].rows(), 10u);
    EXPECT_EQ(batches[1].sequence_numbers[0], 22u);
    EXPECT_EQ(capture.messages(log::Level::Info, "orvia_sdk::orvia::data").back(),
              "AFE/EEG user callback worker started");
}

TEST_F(DataEegStream, MessagesLargerThanABatchNeverGrowTheBuffer) {
    ASSERT_TRUE(set_cfg(3, 100, 250).ok());
    register_callable();
    for (std::uint32_t m = 0; m < 20; ++m) {
        process_eeg_data(eeg_data(10 * m, 10));
        EXPECT_LT(raw_waiting(), 3u);
    }
    // 200 samples: 66 batches of 3 rows, 2 samples waiting.
    const auto batches = wait_batches(66);
    EXPECT_EQ(batches.size(), 66u);
    std::uint32_t expected = 0;
    for (const auto& batch : batches) {
        ASSERT_EQ(batch.rows(), 3u) << "first seq " << batch.sequence_numbers[0];
        for (auto seq : batch.sequence_numbers)
            EXPECT_EQ(seq, expected++);
    }
    EXPECT_EQ(raw_waiting(), 2u);
}

TEST_F(DataEegStream, ConfigurationGainConvertsAndMalformedBlocksGiveEmptyRows) {
    ASSERT_TRUE(set_cfg(3, 100, 250).ok());
    register_callable();
    {
        auto& cell = EEG_CONFIG();
        std::unique_lock lock(cell.mutex);
        cell.codes.gain = 7;
    }
    proto::EegData data = eeg_data(5, 2);
    data.sample_2->data = std::span(data.sample_2->data).first(107);
    data.sample_3 = data.sample_2;
    data.sample_3->timestamp = 7;
    data.sample_3->data = std::vector<std::uint8_t>(200, 1);
    LogCapture capture(log::Level::Error);
    process_eeg_data(data);
    const auto batch = wait_batches(1)[0];
    EXPECT_EQ(batch.channels[0][0], static_cast<float>(5 * afe_scale(7)));
    EXPECT_TRUE(batch.channels[1].empty());
    EXPECT_TRUE(batch.channels[2].empty());
    EXPECT_EQ(batch.sequence_numbers, (std::vector<std::uint32_t>{5, 6, 7}));
    const auto errors = capture.messages(log::Level::Error);
    EXPECT_EQ(std::set<std::string>(errors.begin(), errors.end()),
              (std::set<std::string>{"Invalid EEG data length: 107, expected 108",
                                     "Invalid EEG data length: 200, expected 108"}));
}

TEST_F(DataEegStream, SlowCallableNeverStallsTheFeedingThread) {
    ASSERT_TRUE(set_cfg(1, 100, 250).ok());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
        std::lock_guard lock(recorder().mutex);
        recorder().on_eeg = [released] { released.wait(); };
    }
    register_callable();
    LogCapture capture(log::Level::Warn);
    // 600 one-row batches while the callable is stuck on the first: the receiver lags.
    for (std::uint32_t i = 0; i < 600; ++i)
        process_eeg_data(eeg_data(i, 1));
    release.set_value();
    // The stuck batch, then at most the 256 that the channel retained, after a lag warning.
    ASSERT_TRUE(recorder().wait_for(
        [](const auto& d) { return !d.eeg.empty() && d.eeg.back().sequence_numbers[0] == 599; }));
    EXPECT_LE(recorder().snapshot().eeg.size(), 257u);
    const auto warnings = capture.messages(log::Level::Warn, "orvia_sdk::orvia::data");
    ASSERT_FALSE(warnings.empty());
    for (const auto& w : warnings)
        EXPECT_TRUE(w.starts_with("AFE/EEG user callback worker lagged by ")) << w;
}

TEST_F(DataEegStream, RecordingAloneGetsColumnsAndTriggers) {
    ASSERT_TRUE(set_cfg(4, 100, 250).ok());
    auto receiver = start_recording(8);
    proto::EegData data = eeg_data(40, 4);
    data.sample_3->stat = 4294967295u;
    data.sample_4->data = std::span(data.sample_4->data).first(10);  // skipped for EDF
    LogCapture capture(log::Level::Info);
    process_eeg_data(data);
    auto batch = receiver.try_recv();
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->channels.size(), 32u);
    for (const auto& channel : batch->channels)
        EXPECT_EQ(channel.size(), 3u);
    EXPECT_EQ(batch->channels[0][1], static_cast<double>(static_cast<float>(41 * afe_scale(0))));
    EXPECT_EQ(batch->triggers, (std::vector<std::int32_t>{120, 123, -1}));
    // No worker was started for a recording alone.
    EXPECT_TRUE(capture.messages(log::Level::Info, "orvia_sdk::orvia::data").empty());
}

// The lines that a parser's stream brings with every sample (a block of a wrong length: its
// conversion error, and the row the recording skips) are limited per kind with the parser's own
// complaints, and counted when the parser goes away; each block is one line, shown or counted,
// wherever it sits in its message (the last row of a batch also becomes the gap memory); the data
// itself is all delivered.
TEST_F(DataEegStream, LinesOfAParsersStreamAreLimitedWithItsComplaints) {
    ASSERT_TRUE(set_cfg(10, 100, 250).ok());
    const std::string afe(log::target::afe);
    const std::string data(log::target::data);
    for (std::uint32_t row : {3u, 9u}) {  // inside a message; its last row, which ends a batch
        SCOPED_TRACE(row);
        auto receiver = start_recording(64);
        LogCapture capture(log::Level::Debug);
        {
            std::chrono::steady_clock::time_point now{};  // one window for the whole stream
            proto::MessageParser parser(
                "dev", proto::MsgType::Orvia,
                [](const std::string& id, const proto::ParsedMessage& m) { handle_message(id, m); },
                [&now] { return now; });
            for (std::uint32_t m = 0; m < 40; ++m) {
                proto::MainApp app;
                app.eeg.emplace().data = eeg_data(10 * m, 10);
                std::optional<proto::EegSample>* samples[] = {
                    &app.eeg->data->sample_1, &app.eeg->data->sample_2,
                    &app.eeg->data->sample_3, &app.eeg->data->sample_4,
                    &app.eeg->data->sample_5, &app.eeg->data->sample_6,
                    &app.eeg->data->sample_7, &app.eeg->data->sample_8,
                    &app.eeg->data->sample_9, &app.eeg->data->sample_10};
                auto& sample = *samples[row];
                sample->data = std::span(sample->data).first(107);
                parser.append(testing::mcu_frame(proto::encode(app)));
            }
            EXPECT_EQ(capture.messages(log::Level::Error, afe),
                      std::vector<std::string>(5, "Invalid EEG data length: 107, expected 108"));
            std::vector<std::string> skipped;
            for (std::uint32_t m = 0; m < 5; ++m) {
                skipped.push_back(fmt::format("Skipping EEG row {} without channel values for EDF",
                                              10 * m + row));
            }
            EXPECT_EQ(capture.messages(log::Level::Debug, data), skipped);
            capture.clear();
        }
        EXPECT_EQ(capture.messages(log::Level::Error, afe),
                  std::vector<std::string>{
                      "Suppressed 35 similar lines within one second: Invalid EEG data length"});
        EXPECT_EQ(capture.messages(log::Level::Debug, data),
                  std::vector<std::string>{"Suppressed 35 similar lines within one second: "
                                           "Skipping EEG row N without channel values for EDF"});
        for (int b = 0; b < 40; ++b) {
            auto batch = receiver.try_recv();
            ASSERT_TRUE(batch.has_value()) << b;
            EXPECT_EQ(batch->triggers.size(), 9u);
        }
        auto& last = LAST_EEG_SAMPLE();
        std::lock_guard lock(last.mutex);
        ASSERT_TRUE(last.sample.has_value());
        EXPECT_EQ(last.sample->seq, 399u);
        EXPECT_EQ(last.sample->has_values, row != 9);
    }
}

// Logs whether the sender's lock was free while each ERROR record of the data path was written.
struct LockProbeSink : log::Sink {
    bool enabled(log::Level level, std::string_view target) const override {
        return level == log::Level::Error && target == "orvia_sdk::orvia::data";
    }
    void write(const log::Record&) override {
        auto& cell = EdfSender();
        const bool free = cell.mutex.try_lock();
        if (free) cell.mutex.unlock();
        all_free = all_free && free;
    }
    std::atomic<bool> all_free{true};
};

TEST_F(DataEegStream, RefusedOfferStartsOneStopOfItsRecording) {
    ASSERT_TRUE(set_cfg(1, 100, 250).ok());
    register_callable();
    auto receiver = start_recording(1, 41);
    auto probe = std::make_shared<LockProbeSink>();
    log::add_sink(probe);
    LogCapture capture(log::Level::Info);
    for (std::uint32_t seq = 0; seq < 4; ++seq)
        process_eeg_data(eeg_data(seq, 1));  // the first is accepted, the second refused: full
    log::remove_sink(probe.get());
    EXPECT_EQ(capture.messages(log::Level::Error, "orvia_sdk::orvia::data"),
              std::vector<std::string>{"⚠️ EDF recording channel is full or closed: no available "
                                       "capacity. Stopping EDF recording to prevent OOM!"});
    EXPECT_TRUE(probe->all_free.load()) << "the ERROR line was written under the sender's lock";
    {
        std::lock_guard lock(stops().mutex);
        EXPECT_EQ(stops().generations, std::vector<std::uint64_t>{41});
        EXPECT_TRUE(stops().lock_was_free);
    }
    {
        auto& cell = EdfSender();
        std::lock_guard lock(cell.mutex);
        EXPECT_FALSE(cell.sender.has_value());
        EXPECT_EQ(cell.generation, 41u);  // kept, so that the stop can tell it is still current
    }
    EXPECT_TRUE(receiver.try_recv().has_value());
    EXPECT_FALSE(receiver.try_recv().has_value());
    // Every batch still reached the callable.
    EXPECT_EQ(wait_batches(4).size(), 4u);
}

TEST_F(DataEegStream, ClosedRecordingChannelIsRefusedAsClosed) {
    ASSERT_TRUE(set_cfg(1, 100, 250).ok());
    LogCapture capture(log::Level::Info);
    {
        auto receiver = start_recording(8, 3);
    }  // the recorder is gone
    process_eeg_data(eeg_data(0, 1));
    EXPECT_EQ(capture.messages(log::Level::Error, "orvia_sdk::orvia::data"),
              std::vector<std::string>{"⚠️ EDF recording channel is full or closed: channel "
                                       "closed. Stopping EDF recording to prevent OOM!"});
    std::lock_guard lock(stops().mutex);
    EXPECT_EQ(stops().generations, std::vector<std::uint64_t>{3});
}

// A recording at 250 Hz while several EEG configurations are on their way, or one that started
// before the recording: the batches stay held back (in order) as long as one of another rate is
// on its way; the first of another rate written ends the recording and drops them; once none is
// left unsent they reach the recording. Each step is followed by the samples the recording has
// received by then.
TEST_F(DataEegStream, ConfigurationsOnTheirWayHoldTheRecordingsBatches) {
    enum class Op { Begin, Offer, Written, Unsent, StartRecording };
    struct Step {
        Op op;
        std::uint64_t value;  // Begin: the rate; Offer: the sample; Written, Unsent: which Begin
        std::vector<std::uint32_t> received;
    };
    const struct {
        const char* name;
        std::vector<Step> steps;
        bool ended;  // by the change of rate to `ended_hz`
        std::uint64_t ended_hz;
    } cases[] = {
        {"the same rate written while another is on its way",
         {{Op::StartRecording, 0, {}}, {Op::Begin, 500, {}}, {Op::Begin, 250, {}},
          {Op::Offer, 1, {}}, {Op::Written, 1, {}}, {Op::Offer, 2, {}}, {Op::Unsent, 0, {1, 2}}},
         false, 0},
        {"the first of two other rates written ends it",
         {{Op::StartRecording, 0, {}}, {Op::Begin, 500, {}}, {Op::Begin, 1000, {}},
          {Op::Offer, 1, {}}, {Op::Written, 1, {}}, {Op::Unsent, 0, {}}, {Op::Offer, 2, {}}},
         true, 1000},
        {"a recording started meanwhile, unsent",
         {{Op::Begin, 500, {}}, {Op::StartRecording, 0, {}}, {Op::Offer, 1, {}},
          {Op::Unsent, 0, {1}}},
         false, 0},
        {"a recording started meanwhile, written",
         {{Op::Begin, 500, {}}, {Op::StartRecording, 0, {}}, {Op::Offer, 1, {}},
          {Op::Written, 0, {}}},
         true, 500},
    };
    ASSERT_TRUE(set_cfg(1, 100, 250).ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<EdfBatchReceiver> receiver;
        std::array<std::optional<EdfRateChange>, 2> changes;
        std::size_t begun = 0;
        std::vector<std::uint32_t> received;
        for (const Step& step : c.steps) {
            switch (step.op) {
                case Op::Begin: changes.at(begun++).emplace(step.value); break;
                case Op::Offer: process_eeg_data(eeg_data(step.value, 1)); break;
                case Op::Written: changes.at(step.value)->written(); break;
                case Op::Unsent: changes.at(step.value).reset(); break;
                case Op::StartRecording: receiver.emplace(start_recording(8, 5)); break;
            }
            while (auto batch = receiver ? receiver->try_recv() : std::nullopt)
                received.push_back(static_cast<std::uint32_t>(batch->triggers.at(0)) / 3);
            EXPECT_EQ(received, step.received) << "after step " << (&step - c.steps.data());
        }
        EXPECT_EQ(EdfRunning().is_set(), !c.ended);
        std::vector<std::array<std::uint64_t, 3>> expected;
        if (c.ended) expected.push_back({5, 250, c.ended_hz});
        EXPECT_EQ(rate_stops(), expected);
        EXPECT_TRUE(stops().generations.empty());
        for (auto& change : changes)
            change.reset();
        reset_data_paths();
        ASSERT_TRUE(set_cfg(1, 100, 250).ok());
    }
}

// Held back as long as a channel holds, then treated as a full channel: one ERROR line, the
// stop of the recording, and nothing of it left to hand on.
TEST_F(DataEegStream, HoldAsFullAsTheChannelStopsTheRecording) {
    ASSERT_TRUE(set_cfg(1, 100, 250).ok());
    auto receiver = start_recording(EDF_CHANNEL_CAPACITY, 12);
    LogCapture capture(log::Level::Error);
    {
        EdfRateChange change(500);
        for (std::uint32_t seq = 0; seq <= EDF_CHANNEL_CAPACITY; ++seq)
            process_eeg_data(eeg_data(seq, 1));
        EXPECT_EQ(capture.messages(log::Level::Error, "orvia_sdk::orvia::data"),
                  std::vector<std::string>{"⚠️ EDF recording channel is full or closed: no "
                                           "available capacity. Stopping EDF recording to "
                                           "prevent OOM!"});
        std::lock_guard lock(stops().mutex);
        EXPECT_EQ(stops().generations, std::vector<std::uint64_t>{12});
    }
    EXPECT_FALSE(receiver.try_recv().has_value());
    auto& cell = EdfSender();
    std::lock_guard lock(cell.mutex);
    EXPECT_FALSE(cell.sender.has_value());
    EXPECT_TRUE(cell.held.empty());
    EXPECT_TRUE(rate_stops().empty());
}

// A log handler that holds the first invalid-block ERROR in a blocking region, as the Python
// bridge waits for the interpreter lock: the worker's role goes to another thread meanwhile. It
// notes how many batches had been sent when the line came.
struct HoldingSink : log::Sink {
    bool enabled(log::Level level, std::string_view target) const override {
        return level == log::Level::Error && target == log::target::afe;
    }
    void write(const log::Record&) override {
        if (held.exchange(true)) return;
        sent_before_line = EEG_BATCH_BROADCAST().position();
        runtime::BlockingRegion region;
        entered.set_value();
        (void)released.wait_for(std::chrono::seconds(30));  // the bound only ends a hang
    }
    std::atomic<bool> held{false};
    std::uint64_t sent_before_line = 0;
    std::promise<void> entered;
    std::shared_future<void> released;
};

asio::awaitable<void> feed(proto::EegData data, std::promise<void>* fed) {
    process_eeg_data(data);
    fed->set_value();
    co_return;
}

// Two connections parsed on one run time: the delivery of the first batch waits in its log line,
// and meanwhile the second connection's batch is cut and handed on. Every consumer gets the first
// batch first, and the line is written after its batch was handed on.
TEST_F(DataEegStream, BatchesKeepTheirCutOrderWhileADeliveryWaitsInARegion) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(set_cfg(10, 100, 250).ok());
    register_callable();
    set_callback_worker_running(true);  // on the shared run time, which outlives this test's
    auto recording = start_recording(8);
    const std::uint64_t sent_before = EEG_BATCH_BROADCAST().position();
    auto sink = std::make_shared<HoldingSink>();
    std::promise<void> release;
    sink->released = release.get_future().share();
    auto entered = sink->entered.get_future();
    log::add_sink(sink);
    auto runtime = runtime::Runtime::create({.workers = 1});

    proto::EegData first = eeg_data(1000, 10);
    first.sample_5->data = std::span(first.sample_5->data).first(107);  // its ERROR line is held
    std::promise<void> first_fed, second_fed;
    auto first_done = first_fed.get_future();
    auto second_done = second_fed.get_future();
    runtime->spawn(feed(first, &first_fed));
    const bool held = entered.wait_for(30s) == std::future_status::ready;
    runtime->spawn(feed(eeg_data(2000, 10), &second_fed));
    const bool second_went_on = second_done.wait_for(30s) == std::future_status::ready;
    release.set_value();
    ASSERT_EQ(first_done.wait_for(30s), std::future_status::ready);
    log::remove_sink(sink.get());
    ASSERT_TRUE(held);
    EXPECT_TRUE(second_went_on) << "the second connection waited for the first one's log line";
    EXPECT_EQ(sink->sent_before_line, sent_before + 1) << "the line came before its batch went";

    const auto batches = wait_batches(2);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].sequence_numbers.front(), 1000u);
    EXPECT_EQ(batches[1].sequence_numbers.front(), 2000u);
    std::vector<std::int32_t> edf_first_triggers;
    for (int i = 0; i < 2; ++i) {
        auto offered = recording.try_recv();
        ASSERT_TRUE(offered.has_value());
        edf_first_triggers.push_back(offered->triggers.front());
    }
    EXPECT_EQ(edf_first_triggers, (std::vector<std::int32_t>{1000 * 3, 2000 * 3}));
}

// Whether thread `tid` of this process sleeps (waits for a lock, say), as /proc tells.
bool thread_sleeps(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(file), {}};
    const auto name_end = stat.rfind(") ");  // the state follows the parenthesised name
    return name_end != std::string::npos && stat.size() > name_end + 2 && stat[name_end + 2] == 'S';
}

// Two feeders: the first is held between the cut of its batch and its hand-on; the second one's
// batch completes meanwhile. The second feeder waits until the first batch is handed on, so
// the consumer gets the batches in the order they were cut.
TEST_F(DataEegStream, ASecondFeederWaitsWhileTheFirstHoldsACutBatch) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(set_cfg(10, 100, 250).ok());
    register_callable();
    // The hook is a plain function: what it uses is static.
    static std::atomic<int> cuts;
    static std::promise<void> first_cut;
    static std::shared_future<void> release;
    cuts = 0;
    first_cut = {};
    std::promise<void> releaser;
    release = releaser.get_future().share();
    auto first_has_cut = first_cut.get_future();
    detail::after_batch_cut = +[] {
        if (cuts++ != 0) return;
        first_cut.set_value();
        (void)release.wait_for(60s);  // the bound only ends a hang
    };

    std::thread first([] { process_eeg_data(eeg_data(1000, 10)); });
    const bool held = first_has_cut.wait_for(60s) == std::future_status::ready;
    std::atomic<pid_t> second_tid{0};
    std::atomic<bool> second_done{false};
    std::thread second([&] {
        second_tid = gettid();
        process_eeg_data(eeg_data(1010, 10));
        second_done = true;
    });
    // Until the second feeder waits (for the batch order) or has handed its batch on.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!second_done && !(second_tid != 0 && thread_sleeps(second_tid)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    const bool second_went_first = second_done;
    releaser.set_value();
    first.join();
    second.join();
    detail::after_batch_cut = nullptr;

    ASSERT_TRUE(held);
    EXPECT_FALSE(second_went_first) << "the second batch was handed on before the first";
    // In cut order.
    std::vector<std::uint32_t> seen;
    for (const auto& batch : wait_batches(2))
        seen.insert(seen.end(), batch.sequence_numbers.begin(), batch.sequence_numbers.end());
    std::vector<std::uint32_t> cut(20);
    std::iota(cut.begin(), cut.end(), 1000u);
    EXPECT_EQ(seen, cut);
}

// Two threads feed batches while two others start and stop the callback and LSL workers in
// tight loops: every stop aborts a worker that may be parked on the batch broadcast just as a
// batch resumes it.
TEST_F(DataEegStream, WorkersStartAndStopWhileBatchesFlow) {
    ASSERT_TRUE(set_cfg(10, 100, 250).ok());
    register_callable();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (std::uint32_t feeder = 0; feeder < 2; ++feeder) {
        threads.emplace_back([&stop, feeder] {
            for (std::uint32_t m = 0; !stop.load(); ++m)
                process_eeg_data(eeg_data(feeder * 1'000'000 + 10 * m, 10));
        });
    }
    std::vector<std::thread> togglers;
    for (auto* toggle : {&set_callback_worker_running, &set_lsl_worker_running}) {
        togglers.emplace_back([toggle] {
            for (int round = 0; round < 1500; ++round) {
                toggle(true);
                std::this_thread::yield();
                toggle(false);
            }
        });
    }
    for (auto& toggler : togglers)
        toggler.join();
    stop.store(true);
    for (auto& thread : threads)
        thread.join();
    set_callback_worker_running(false);  // the feeders restart it for the registered callable
    set_lsl_worker_running(false);
    // An aborted worker leaves at its next suspension point, shortly after its stop.
    for (int i = 0; i < 5000 && EEG_BATCH_BROADCAST().receiver_count() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(EEG_BATCH_BROADCAST().receiver_count(), 0u);
}

// A stop hands the callable's loop its end at once: a run time shut down before its only worker
// got to the stopped task (held by another handler) still joins the loop's pool thread.
TEST_F(DataEegStream, RunTimeShutDownBeforeItRunsAStoppedWorkerStillEnds) {
    using namespace std::chrono_literals;
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the run times of this process have threads
    EXPECT_EXIT(
        {
            alarm(30);  // a shut-down that hangs ends the child by SIGALRM
            auto runtime = runtime::Runtime::create({.workers = 1});
            runtime->block_on([]() -> asio::awaitable<void> {
                set_callback_worker_running(true);
                co_return;
            }());
            // The task has handed its loop to a pool thread; it waits on the loop by the end of
            // the handler that did so, which runs before the one posted here.
            while (runtime->blocking_threads() == 0)
                std::this_thread::sleep_for(1ms);
            std::promise<void> release;
            asio::post(runtime->context(),
                       [held = release.get_future().share()] { held.wait(); });
            set_callback_worker_running(false);  // its abort queues behind the held worker
            std::thread([&release] {
                std::this_thread::sleep_for(50ms);
                release.set_value();
            }).detach();
            runtime.reset();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvia::data
