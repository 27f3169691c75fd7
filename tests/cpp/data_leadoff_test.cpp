#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "data/data_hub.hpp"
#include "data/leadoff.hpp"
#include "dsp/channel_filters.hpp"
#include "support/data_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvia::data {
namespace {

using testing::afe_block;
using testing::LogCapture;

// A lead-off message of `count` samples for `chip`: a 31 Hz sine of `amplitude` codes on every
// channel (the lead-off band), counters first, first + 1, ...
proto::EegData leadoff_data(std::uint8_t chip, std::uint32_t first, std::size_t count,
                            double amplitude = 10000) {
    proto::EegData data = testing::eeg_data(first, count, static_cast<proto::EegChip>(chip));
    std::optional<proto::EegSample> proto::EegData::*fields[] = {
        &proto::EegData::sample_1, &proto::EegData::sample_2, &proto::EegData::sample_3,
        &proto::EegData::sample_4, &proto::EegData::sample_5, &proto::EegData::sample_6,
        &proto::EegData::sample_7, &proto::EegData::sample_8, &proto::EegData::sample_9,
        &proto::EegData::sample_10};
    for (std::size_t i = 0; i < count; ++i) {
        const double t = (first + i) / 250.0;
        const auto code = static_cast<std::int32_t>(amplitude * std::sin(2 * M_PI * 31 * t));
        (data.*fields[i])->data = afe_block([&](std::size_t) { return code; });
    }
    return data;
}

class DataLeadOff : public testing::DataPathTest {
  protected:
    void SetUp() override {
        DataPathTest::SetUp();
        recorder().register_imp(true);
    }
    void TearDown() override {
        // The measurement ran the process-wide streaming filters: restore their fresh state.
        ASSERT_TRUE(dsp::set_env_noise_cfg(dsp::NoiseTypes::FIFTY_AND_SIXTY, 250.0).ok());
        DataPathTest::TearDown();
    }
    static std::size_t window_size(std::uint8_t chip) {
        auto& window = LEADOFF_CHIP_BUFFERS()[chip - 1];
        std::lock_guard lock(window.mutex);
        return window.records.size();
    }
    static void feed_window(std::uint8_t chip, std::uint32_t& seq, std::size_t messages = 25) {
        for (std::size_t m = 0; m < messages; ++m, seq += 10) {
            process_leadoff_data(leadoff_data(chip, seq, 10));
        }
    }
};

TEST_F(DataLeadOff, ImpedanceFormula) {
    EXPECT_EQ(impedance_kohm(100, 1), static_cast<float>(13.570226039551585));
    EXPECT_EQ(impedance_kohm(100, 0), static_cast<float>(13.570226039551585));
    EXPECT_EQ(impedance_kohm(100, 3), static_cast<float>(-9.976429773960449));
    EXPECT_EQ(impedance_kohm(100, 2),
              static_cast<float>(100 * 1.4142135623730951 / 0.024 / 1000 - 10));
}

TEST_F(DataLeadOff, WindowProgressAndOneResultPerWindow) {
    LogCapture capture(log::Level::Info);
    std::uint32_t seq = 0;
    feed_window(1, seq, 24);
    EXPECT_EQ(capture.messages(log::Level::Info, "orvia_sdk::orvia::data"),
              (std::vector<std::string>{"Chip1, len: 50", "Chip1, len: 100", "Chip1, len: 150",
                                        "Chip1, len: 200"}));
    EXPECT_TRUE(recorder().snapshot().impedance.empty());
    feed_window(1, seq, 1);
    const auto results = recorder().snapshot().impedance;
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, 1);
    for (std::size_t ch = 0; ch < 8; ++ch)
        EXPECT_GT(results[0].second[ch], 0.0f) << ch;
    for (std::size_t ch = 8; ch < 32; ++ch)
        EXPECT_EQ(results[0].second[ch], 0.0f) << ch;
    EXPECT_EQ(window_size(1), 0u);
    EXPECT_EQ(LEADOFF_CURRENT_CHIP().get(), 1);  // single-chip mode stays on chip 1
    const auto info = capture.messages(log::Level::Info, "orvia_sdk::orvia::data");
    EXPECT_TRUE(info.back().starts_with("run_impedance_callback, [\"")) << info.back();
}

TEST_F(DataLeadOff, OnlyTheNewestWindowIsMeasured) {
    ASSERT_TRUE(set_cfg(250, 100, 15).ok());
    LogCapture capture(log::Level::Debug);
    process_leadoff_data(leadoff_data(1, 100, 10));
    process_leadoff_data(leadoff_data(1, 110, 10));
    EXPECT_EQ(capture.messages(log::Level::Debug, "orvia_sdk::orvia::data"),
              std::vector<std::string>{"Chip1, offset:0, len: 15, seqNum from 105 to 119"});
}

TEST_F(DataLeadOff, OtherChipsAreIgnored) {
    for (std::uint8_t chip : {0, 2, 3, 4, 5, 9})
        process_leadoff_data(leadoff_data(chip, 0, 10));
    for (std::uint8_t chip = 1; chip <= 4; ++chip)
        EXPECT_EQ(window_size(chip), 0u);
    process_leadoff_data(leadoff_data(1, 0, 10));
    EXPECT_EQ(window_size(1), 10u);
}

TEST_F(DataLeadOff, SettleRuleDiscardsOneStaleTwoRecordWindow) {
    process_leadoff_data(leadoff_data(1, 500, 2));
    process_leadoff_data(leadoff_data(1, 10, 3));  // counter went back: the two are stale
    EXPECT_EQ(window_size(1), 3u);
    EXPECT_EQ(LEADOFF_SETTLE_COUNTER().get(), 0u);
    clear_leadoff_windows();
    process_leadoff_data(leadoff_data(1, 500, 2));
    process_leadoff_data(leadoff_data(1, 10, 3));  // no discards left
    EXPECT_EQ(window_size(1), 5u);
}

TEST_F(DataLeadOff, PollingVisitsEveryChipAndAsksForTheNext) {
    std::vector<std::array<std::uint8_t, 3>> switches;
    begin_leadoff_check(true, 2, 3);
    set_leadoff_switch_callback([&](std::uint8_t chip, std::uint8_t freq, std::uint8_t current) {
        switches.push_back({chip, freq, current});
    });
    std::uint32_t seq = 0;
    for (std::uint8_t chip : {1, 2, 3, 4, 1}) {
        process_leadoff_data(leadoff_data(chip == 1 ? 2 : 1, seq, 10));  // stale chip: ignored
        feed_window(chip, seq);
    }
    EXPECT_EQ(switches, (std::vector<std::array<std::uint8_t, 3>>{
                            {2, 2, 3}, {3, 2, 3}, {4, 2, 3}, {1, 2, 3}, {2, 2, 3}}));
    const auto results = recorder().snapshot().impedance;
    ASSERT_EQ(results.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(results[i].first, i % 4 + 1);
    // After chip 1 only its channels are set; after the round every channel is.
    for (std::size_t ch = 8; ch < 32; ++ch)
        EXPECT_EQ(results[0].second[ch], 0.0f);
    for (std::size_t ch = 0; ch < 32; ++ch)
        EXPECT_NE(results[3].second[ch], 0.0f);
}

TEST_F(DataLeadOff, CallbacksMayCallBackIntoTheLeadOffPath) {
    // The switch callback and other threads clear windows and restart measurements while the
    // feeding thread delivers: nothing deadlocks.
    std::atomic<int> switches{0};
    begin_leadoff_check(true, 3, 1);
    set_leadoff_switch_callback([&](std::uint8_t, std::uint8_t, std::uint8_t) {
        clear_leadoff_windows();
        ++switches;
    });
    std::atomic<bool> stop{false};
    std::thread other([&] {
        // Not back to back: a window must be able to fill between two clears, also on a
        // loaded machine, for the switch callback to run at all.
        while (!stop) {
            clear_leadoff_windows();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    ASSERT_TRUE(set_cfg(250, 100, 20).ok());
    std::uint32_t seq = 0;
    for (int i = 0; i < 2000; ++i, seq += 10) {
        process_leadoff_data(leadoff_data(LEADOFF_CURRENT_CHIP().get(), seq, 10));
        if (i % 500 == 499) begin_leadoff_check(true, 3, 1);
    }
    stop = true;
    other.join();
    EXPECT_GT(switches.load(), 0);
}

TEST_F(DataLeadOff, RestartingWhileTheFeedingThreadDeliversNeverDeadlocks) {
    // One thread restarts measurements while another feeds the current chip: the feeding thread
    // reads the settle counter while it holds a window, the restart clears every window.
    ASSERT_TRUE(set_cfg(250, 100, 20).ok());
    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    std::thread feeder([&] {
        std::uint32_t seq = 0;
        while (!stop) {
            process_leadoff_data(leadoff_data(1, seq, 2));
            seq += 2;
        }
        ++finished;
    });
    std::thread restarter([&] {
        for (int i = 0; i < 20000; ++i)
            begin_leadoff_check(false, 3, 1);
        stop = true;
        ++finished;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (finished < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (finished < 2) {
        // The two threads are stuck on each other's locks and cannot be joined.
        std::fprintf(stderr, "lead-off threads deadlocked\n");
        std::_Exit(1);
    }
    feeder.join();
    restarter.join();
}

}  // namespace
}  // namespace orvia::data
