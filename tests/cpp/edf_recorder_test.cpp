/*
 * Feeds batches of 32 channels to EdfRecorder::process() and inspects the step each call returns.
 * The recorder high-pass filters the channels, limits the result and hands out a record for each
 * full second of samples, keeping the rest for the next call. Changes of the trigger value become
 * annotations whose onset is the running sample number divided by the rate. Filter history,
 * waiting samples, last trigger and sample number live on between calls, so each scenario needs a
 * recorder of its own.
 */
#include "edf/recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.hpp"

namespace orvia::edf {
namespace {

using data::EdfSampleBatch;
using testing::LogCapture;

// `n` samples per channel: channel c of sample i (counted from `first`) is `value(c, i)`.
template <class F>
EdfSampleBatch batch_of(std::size_t first, std::size_t n, F value,
                        std::vector<std::int32_t> triggers = {}) {
    EdfSampleBatch batch;
    batch.channels.resize(32);
    for (std::size_t c = 0; c < 32; ++c)
        for (std::size_t i = 0; i < n; ++i)
            batch.channels[c].push_back(value(c, first + i));
    batch.triggers = std::move(triggers);
    // No triggers given means a zero for each sample. A list shorter than n is passed on as it is,
    // which the trigger test relies on.
    if (batch.triggers.empty()) batch.triggers.assign(n, 0);
    return batch;
}

EdfSampleBatch constant_batch(std::size_t n, double v, std::vector<std::int32_t> triggers = {}) {
    return batch_of(0, n, [v](std::size_t, std::size_t) { return v; }, std::move(triggers));
}

std::vector<std::string> descriptions(const RecorderStep& step) {
    std::vector<std::string> out;
    for (const auto& a : step.annotations)
        out.push_back(a.description);
    return out;
}

TEST(EdfRecorder, CoefficientsAt250HzToTheLastBit) {
    const auto s = HighPassSection::for_rate(250.0);
    // a equals (1 + d1 - d2) / 4, which gives the filter a gain of 1 at half the sample rate:
    // 3.98864 / 4 = 0.99716.
    EXPECT_EQ(s.a, 0.9971605936725064);
    EXPECT_EQ(s.d1, 1.9943131251004702);
    EXPECT_EQ(s.d2, -0.9943292495895555);
}

TEST(EdfRecorder, StepOfOneHundredMicrovolts) {
    EdfRecorder recorder(250);
    std::vector<double> out;
    // The high-pass first lets the step through as a * 100 = 99.716; the output then decays,
    // crosses zero and undershoots on its way back to 0.
    for (int b = 0; b < 4; ++b) {
        for (const auto& record : recorder.process(constant_batch(250, 100.0)).records)
            out.insert(out.end(), record[0].begin(), record[0].end());
    }
    ASSERT_EQ(out.size(), 1000u);
    EXPECT_EQ(out[0], 99.71605936725064);
    std::size_t first_negative = 0;
    while (out[first_negative] >= 0)
        ++first_negative;
    // Index 276 is 1.104 s, inside the second record, so the filter history has to carry over the
    // record boundary.
    EXPECT_EQ(first_negative + 1, 277u);  // counted from 1
    const auto lowest = std::min_element(out.begin(), out.end()) - out.begin();
    EXPECT_EQ(lowest + 1, 553);
    EXPECT_NEAR(out[static_cast<std::size_t>(lowest)], -20.788, 0.001);
}

TEST(EdfRecorder, BatchSizesDoNotChangeTheRecords) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 300.0);
    const std::size_t total = 2600;
    std::vector<std::vector<double>> samples(32, std::vector<double>(total));
    for (auto& channel : samples)
        for (auto& v : channel)
            v = noise(rng) + 2000.0;
    auto value = [&](std::size_t c, std::size_t i) { return samples[c][i]; };

    std::vector<EdfRecord> reference;
    // Each list is cycled until 2600 samples are through, the last batch cut to fit: {1, 999, 7}
    // runs 1, 999, 7, 1, 999, 7, 1 and then 585.
    for (const std::vector<std::size_t>& sizes :
         {std::vector<std::size_t>{250}, {50}, {253}, {600}, {1, 999, 7}}) {
        EdfRecorder recorder(250);
        std::vector<EdfRecord> records;
        std::size_t at = 0;
        for (std::size_t k = 0; at < total; ++k) {
            const std::size_t n = std::min(sizes[k % sizes.size()], total - at);
            for (auto& r : recorder.process(batch_of(at, n, value)).records)
                records.push_back(std::move(r));
            at += n;
        }
        EXPECT_EQ(recorder.pending_samples(), total % 250);
        ASSERT_EQ(records.size(), total / 250);
        // The run with batches of 250 sets the reference. Later runs must match it exactly, so the
        // filter must not restart at a batch edge.
        if (reference.empty())
            reference = records;
        else
            EXPECT_EQ(records, reference) << "batches of " << sizes[0];
    }
}

TEST(EdfRecorder, RecordsAreCutAsSoonAsEnoughSamplesWait) {
    EdfRecorder recorder(250);
    for (int b = 0; b < 4; ++b)
        EXPECT_TRUE(recorder.process(constant_batch(50, 1.0)).records.empty());
    EXPECT_EQ(recorder.process(constant_batch(50, 1.0)).records.size(), 1u);  // the fifth
    recorder.process(constant_batch(50, 1.0));
    recorder.process(constant_batch(50, 1.0));
    EXPECT_EQ(recorder.pending_samples(), 100u);

    // One batch can complete a record and leave a remainder, or complete several: 253 = 250 + 3
    // and 600 = 2 * 250 + 100.
    EdfRecorder big(250);
    EXPECT_EQ(big.process(constant_batch(253, 1.0)).records.size(), 1u);
    EXPECT_EQ(big.pending_samples(), 3u);
    EdfRecorder bigger(250);
    const auto step = bigger.process(constant_batch(600, 1.0));
    ASSERT_EQ(step.records.size(), 2u);
    EXPECT_EQ(step.records[1].size(), 32u);
    EXPECT_EQ(step.records[1][31].size(), 250u);
    EXPECT_EQ(bigger.pending_samples(), 100u);
}

TEST(EdfRecorder, OutputIsLimitedToThePhysicalRange) {
    EdfRecorder recorder(250);
    auto step = recorder.process(batch_of(0, 250, [](std::size_t c, std::size_t) {
        // The limit applies after the filter: 7000 * 0.99716 = 6980 is cut to 5000, whereas
        // limiting the input first would give 4985.8. NaN is neither above nor below a limit and
        // comes through.
        return c == 0 ? 7000.0 : c == 1 ? -7000.0 : c == 2 ? std::nan("") : 10.0;
    }));
    ASSERT_EQ(step.records.size(), 1u);
    EXPECT_EQ(step.records[0][0][0], 5000.0);
    EXPECT_EQ(step.records[0][1][0], -5000.0);
    EXPECT_TRUE(std::isnan(step.records[0][2][0]));
}

TEST(EdfRecorder, TriggerChangesBecomeAnnotations) {
    struct Case {
        std::vector<std::int32_t> triggers;
        std::vector<std::string> expected;
    };
    // The status before the first sample counts as 0, so leading zeros say nothing while a leading
    // 5 is a change. Values are printed as unsigned 32 bits, which turns -1 into 0xffffffff.
    const Case cases[] = {
        {{0, 0, 0}, {}},
        {{5, 5}, {"trigger_on:0x5"}},
        {{0, 3, 3, 7, 0}, {"trigger_on:0x3", "trigger_on:0x7", "trigger_off"}},
        {{-1}, {"trigger_on:0xffffffff"}},
        {{255, 0}, {"trigger_on:0xff", "trigger_off"}},
        {{9}, {"trigger_on:0x9", "trigger_off"}},  // shorter than the samples: missing are 0
    };
    for (const auto& c : cases) {
        EdfRecorder recorder(250);
        // The row {9} gets 3 samples for its one trigger; the other rows get as many samples as
        // triggers.
        const std::size_t n = c.triggers.size() == 1 && c.triggers[0] == 9 ? 3 : c.triggers.size();
        EXPECT_EQ(descriptions(recorder.process(constant_batch(n, 0.0, c.triggers))), c.expected);
    }

    LogCapture capture(log::Level::Info);
    EdfRecorder recorder(250);
    auto first = recorder.process(constant_batch(250, 0.0, std::vector<std::int32_t>(250, 5)));
    ASSERT_EQ(first.annotations.size(), 1u);
    EXPECT_EQ(first.annotations[0].onset_seconds, 0.0);
    std::vector<std::int32_t> triggers(250, 5);
    // The batch opens with the 5 that ended the previous one, so nothing is reported there. Index
    // 2 is sample 252 of the recording, 252 / 250 = 1.008 s, and the return to 5 one sample later
    // is a change of its own.
    triggers[2] = 6;
    auto second = recorder.process(constant_batch(250, 0.0, triggers));
    ASSERT_EQ(descriptions(second),
              (std::vector<std::string>{"trigger_on:0x6", "trigger_on:0x5"}));
    EXPECT_EQ(second.annotations[0].onset_seconds, 1.008);
    const auto lines = capture.messages(log::Level::Info, "orvia_sdk::edf");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "EDF stat transition at sample 0: 0x0 -> 0x5 (onset=0.0000s), annotation: "
              "trigger_on:0x5");
    EXPECT_EQ(lines[1],
              "EDF stat transition at sample 252: 0x5 -> 0x6 (onset=1.0080s), annotation: "
              "trigger_on:0x6");
}

// A status value that changes with every sample makes an annotation of every change, while its
// log line comes a few times a second, the rest counted: at the next line once the second is over,
// or when the recorder goes away (its recording has ended).
TEST(EdfRecorder, TransitionLinesAreLimitedButEveryChangeIsAnnotated) {
    LogCapture capture(log::Level::Info);
    // The recorder reads this clock through a reference, so it is declared outside the recorder's
    // scope.
    std::chrono::steady_clock::time_point now{};
    const std::string summary =
        "Suppressed 35 similar lines within one second: EDF stat transition";
    const auto lines = [&] { return capture.messages(log::Level::Info, "orvia_sdk::edf"); };
    std::vector<std::int32_t> toggling(40);
    // The pattern starts with 1 and ends with 0, so all 40 samples are changes, in the second
    // batch too.
    for (std::size_t i = 0; i < toggling.size(); ++i)
        toggling[i] = i % 2 == 0 ? 1 : 0;
    {
        EdfRecorder recorder(250, [&now] { return now; });
        EXPECT_EQ(recorder.process(constant_batch(40, 0.0, toggling)).annotations.size(), 40u);
        EXPECT_EQ(lines().size(), 5u);
        now += std::chrono::seconds(1);
        EXPECT_EQ(recorder.process(constant_batch(40, 0.0, toggling)).annotations.size(), 40u);
        // Five earlier lines, one summary of the 35 held back, and five new lines.
        ASSERT_EQ(lines().size(), 11u);
        EXPECT_EQ(lines()[5], summary);
        EXPECT_TRUE(lines()[6].starts_with("EDF stat transition at sample 40: 0x0 -> 0x1"));
        // Another 35 lines are still unreported. With the capture emptied, the summary written
        // when the recorder is destroyed is the only line left to find.
        capture.clear();
    }
    EXPECT_EQ(lines(), std::vector<std::string>{summary});
}

TEST(EdfRecorder, BatchWithoutThirtyTwoChannelsIsDroppedWithoutCounting) {
    LogCapture capture(log::Level::Warn);
    EdfRecorder recorder(250);
    recorder.process(constant_batch(100, 0.0));
    EdfSampleBatch short_batch = constant_batch(100, 0.0, std::vector<std::int32_t>(100, 1));
    short_batch.channels.pop_back();
    EXPECT_TRUE(recorder.process(short_batch).empty());
    EXPECT_EQ(capture.messages(log::Level::Warn, "orvia_sdk::edf"),
              std::vector<std::string>{"Expected 32 channels, got 31"});
    EXPECT_EQ(recorder.pending_samples(), 100u);
    std::vector<std::int32_t> triggers(10, 1);
    // Four zeros, then 1: the change falls on sample 100 + 4 = 104. Had the dropped batch counted,
    // the onset would be 204 / 250; had its trigger been remembered, the step back to 0 would add
    // a second annotation.
    std::fill_n(triggers.begin(), 4, 0);
    auto step = recorder.process(constant_batch(10, 0.0, triggers));
    ASSERT_EQ(step.annotations.size(), 1u);
    EXPECT_EQ(step.annotations[0].onset_seconds, 104.0 / 250.0);
}

}  // namespace
}  // namespace orvia::edf
