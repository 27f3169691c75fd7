/*
 * Feeds hand-built protocol messages to handle_message and checks where each one ends up: in the
 * raw EEG or IMU buffer, as JSON text at the recorder by way of the message dispatcher, or
 * nowhere. Buffers are counted under their mutex right after the call, while dispatched messages
 * reach the recorder through a worker thread and must be waited for. A marker message sent last
 * closes that gap, because dispatched messages keep their order. The last tests fill the
 * dispatcher until it drops a message and drain EEG rows through the polling call.
 */
#include "data/data_hub.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "data/afe.hpp"
#include "data/callback_dispatcher.hpp"
#include "data/polled_buffers.hpp"
#include "proto/json.hpp"
#include "support/data_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvia::data {
namespace {

using testing::eeg_data;
using testing::LogCapture;

class DataHub : public testing::DataPathTest {
  protected:
    static std::size_t eeg_waiting() {
        auto& buffer = EEG_RAW_BUFFER();
        std::lock_guard lock(buffer.mutex);
        return buffer.records.size();
    }
    static std::size_t imu_waiting() {
        auto& buffer = IMU_BUFFER();
        std::lock_guard lock(buffer.mutex);
        return buffer.records.size();
    }
    // Feeds a marker message and waits for it, so every earlier dispatch has been handled.
    std::vector<std::pair<std::string, std::string>> messages_after_marker() {
        proto::MainApp marker;
        // A message with nothing but an id counts as an answer, so it takes the same dispatch path
        // as the messages under test.
        marker.msg_id = 424242;
        handle_message("marker", marker);
        EXPECT_TRUE(recorder().wait_for([](const auto& d) {
            return !d.messages.empty() && d.messages.back().first == "marker";
        }));
        auto messages = recorder().snapshot().messages;
        // With the marker removed, an empty result means that nothing was dispatched before it.
        messages.pop_back();
        return messages;
    }
};

proto::MainApp with_eeg_data(proto::EegData data) {
    proto::MainApp app;
    app.eeg.emplace().data = std::move(data);
    return app;
}

// Samples alone go to the buffer only. The marker turns the empty list into proof that no JSON was
// sent, not just that it had yet to arrive.
TEST_F(DataHub, StreamingSamplesAreNotDispatched) {
    handle_message("dev", with_eeg_data(eeg_data(1, 10)));
    EXPECT_EQ(eeg_waiting(), 10u);
    EXPECT_TRUE(messages_after_marker().empty());
}

// An ota_resp part decides the fate of the whole message: the ten samples beside it are not
// buffered either.
TEST_F(DataHub, OtaAnswersAreIgnoredEntirely) {
    LogCapture capture;
    auto app = with_eeg_data(eeg_data(1, 10));
    app.ota_resp.emplace();
    handle_message("dev", app);
    proto::BleApp ble;
    ble.ota_resp.emplace();
    handle_message("dev", ble);
    EXPECT_EQ(eeg_waiting(), 0u);
    EXPECT_TRUE(capture.records().empty());
    EXPECT_TRUE(messages_after_marker().empty());
}

TEST_F(DataHub, ChangedConfigurationDropsWaitingSamplesOnce) {
    proto::MainApp app = with_eeg_data(eeg_data(1, 10));
    app.eeg->config = proto::EegConfig{proto::EegSr::EEG_SR_250Hz, proto::EegGain::EEG_GAIN_6,
                                       proto::EegSource::NORMAL};
    // These five samples arrive without a config, so they wait under the old one until the next
    // message changes it.
    handle_message("dev", with_eeg_data(eeg_data(100, 5)));
    LogCapture capture(log::Level::Info);
    handle_message("dev", app);
    EXPECT_EQ(eeg_waiting(), 10u);  // the five older samples were dropped first
    ASSERT_EQ(capture.messages(log::Level::Info, "orvia_sdk::orvia::data").size(), 1u);
    EXPECT_TRUE(capture.messages(log::Level::Info)[0].starts_with("Updated eeg config: "));
    {
        auto& cell = EEG_CONFIG();
        std::shared_lock lock(cell.mutex);
        EXPECT_EQ(cell.codes, (EegConfigCodes{1, 4, 1}));
    }
    // The same config a second time is no change: the ten waiting samples stay, ten more join
    // them, and no log line appears.
    capture.clear();
    handle_message("dev", app);
    EXPECT_EQ(eeg_waiting(), 20u);
    EXPECT_TRUE(capture.messages(log::Level::Info).empty());
}

TEST_F(DataHub, AnswersReportsAndLeadOffDataAreDispatched) {
    proto::MainApp answer;
    answer.msg_id = 7;
    proto::MainApp report;
    report.eeg.emplace().config = proto::EegConfig{proto::EegSr::EEG_SR_500Hz, {}, {}};
    // IMU samples next to an EEG config do not make this a streaming message, so it is dispatched
    // whole and its IMU data is not buffered.
    proto::MainApp eeg_and_imu = report;
    eeg_and_imu.imu.emplace().data = proto::ImuData{};
    proto::MainApp imu_config;
    imu_config.imu.emplace().config.emplace();
    proto::MainApp battery;
    // The sink takes an 8-bit level, so 300 arrives as 300 - 256 = 44.
    battery.hw_info = proto::HardwareInfo{300};
    proto::MainApp leadoff = with_eeg_data(eeg_data(1, 2, proto::EegChip::CHIP_2));
    proto::MainApp imu_data;
    imu_data.imu.emplace().data = proto::ImuData{};

    std::vector<std::uint8_t> levels;
    set_battery_level_sink([&](std::uint8_t level) { levels.push_back(level); });
    for (const auto* app :
         {&answer, &report, &eeg_and_imu, &imu_config, &battery, &leadoff, &imu_data}) {
        handle_message("dev-1", *app);
    }
    // The sink holds a reference to the local vector, so it is removed before the test ends. The
    // levels are read without waiting, which relies on the sink running inside handle_message.
    set_battery_level_sink(nullptr);
    EXPECT_EQ(levels, std::vector<std::uint8_t>{44});
    EXPECT_EQ(imu_waiting(), 1u);  // only the pure IMU data message was buffered

    const auto messages = messages_after_marker();
    // Seven messages went in; the last one, with IMU data alone, was buffered and leaves no text
    // here.
    ASSERT_EQ(messages.size(), 6u);
    std::vector<std::string> expected;
    for (const auto* app : {&answer, &report, &eeg_and_imu, &imu_config, &battery, &leadoff}) {
        expected.push_back(*proto::parsed_message_to_json(proto::ParsedMessage(*app)));
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].first, "dev-1");
        EXPECT_EQ(messages[i].second, expected[i]);
    }
}

// The log line holds the bare JSON of the message, while the dispatched text is the JSON of the
// ParsedMessage wrapped around it.
TEST_F(DataHub, BleAnswerKeepsItsEnvelope) {
    LogCapture capture(log::Level::Debug);
    proto::BleApp ble;
    ble.msg_id = 3;
    handle_message("ble", ble);
    EXPECT_EQ(capture.messages(log::Level::Debug, "orvia_sdk::orvia::data"),
              std::vector<std::string>{"Ble2App message: " + *proto::to_json(ble)});
    const auto messages = messages_after_marker();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].second, *proto::parsed_message_to_json(proto::ParsedMessage(ble)));
}

TEST_F(DataHub, FullMessageDispatcherDropsWithWarning) {
    std::promise<void> release;
    // A plain future can only be moved; the shared one can be copied into the hook.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    {
        std::lock_guard lock(recorder().mutex);
        recorder().on_message = [released, &entered] {
            entered = true;
            released.wait();
        };
    }
    proto::MainApp answer;
    answer.msg_id = 1;
    handle_message("dev", answer);
    // Without this wait the first message could still occupy a queue slot, and two messages would
    // be dropped instead of one.
    while (!entered)
        std::this_thread::yield();  // the worker holds the first item
    LogCapture capture(log::Level::Warn);
    // These are 1025 messages for a queue that holds 1024 while the worker is blocked, so just the
    // last one, id 1026, finds no room.
    for (std::uint32_t i = 2; i <= 1026; ++i) {
        answer.msg_id = i;
        handle_message("dev", answer);
    }
    const auto warnings =
        capture.messages(log::Level::Warn, "orvia_sdk::utils::callback_dispatcher");
    EXPECT_EQ(warnings, std::vector<std::string>(
                            1,
                            "⚠️  message callback dispatcher is full (lagging callback). Dropping "
                            "sample to prevent memory overflow!"));
    {
        // The hook is cleared before the release, so the queued messages are delivered without it.
        // Locking here while the worker waits in the hook requires that the recorder does not hold
        // this mutex during the call.
        std::lock_guard lock(recorder().mutex);
        recorder().on_message = nullptr;
    }
    release.set_value();
    ASSERT_TRUE(recorder().wait_for([](const auto& d) { return d.messages.size() == 1025; }));
    const auto messages = recorder().snapshot().messages;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        // Ids 1 to 1025 in order show that the newest message was dropped and the queued ones were
        // kept.
        EXPECT_EQ(messages[i].second, fmt::format("{{\"Mcu2App\":{{\"msgId\":{}}}}}", i + 1));
    }
}

TEST_F(DataHub, PolledEegRowsAreTheOldestAndKeepTheirCounter) {
    handle_message("dev", with_eeg_data(eeg_data(16777217, 5)));
    // A count of 0 asks for all rows and a count above the stock is cut to it. With false as the
    // second argument the rows stay in the buffer.
    EXPECT_EQ(get_eeg_buffer(0, false).size(), 5u);
    EXPECT_EQ(get_eeg_buffer(9, false).size(), 5u);
    const auto rows = get_eeg_buffer(2, true);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], 16777216.0f);  // 2^24 + 1 through a 32-bit float
    // One counter column is followed by 32 channel columns.
    ASSERT_EQ(rows[0].size(), 33u);
    // The channel code is the counter modulo 2^23, here 16777218 - 2 * 8388608 = 2, so it still
    // tells rows apart where the float counter cannot.
    EXPECT_EQ(rows[1][1], static_cast<float>(16777218 % 0x800000 * afe_scale(0)));
    EXPECT_EQ(eeg_waiting(), 3u);
    EXPECT_EQ(get_eeg_buffer(1, false)[0][0], 16777220.0f);

    // Rows taken across the samples of two messages keep their order.
    handle_message("dev", with_eeg_data(eeg_data(100, 4)));
    const auto across = get_eeg_buffer(5, true);
    ASSERT_EQ(across.size(), 5u);
    // The first three counters all round to 16777220 as floats; only their channel codes 3, 4 and
    // 5 prove the order.
    const std::uint32_t seqs[] = {16777219, 16777220, 16777221, 100, 101};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(across[i][0], static_cast<float>(seqs[i])) << i;
        EXPECT_EQ(across[i][1], static_cast<float>(seqs[i] % 0x800000 * afe_scale(0))) << i;
    }
    EXPECT_EQ(eeg_waiting(), 2u);
    EXPECT_EQ(get_eeg_buffer(0, false)[0][0], 102.0f);
}

}  // namespace
}  // namespace orvia::data
