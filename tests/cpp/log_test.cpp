#include "log/log.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <span>
#include <thread>
#include <vector>

#include <array>

#include "log/bytes.hpp"
#include "support/log_capture.hpp"

namespace orvia {
namespace {

TEST(Log, FormatsOnlyWhenASinkWantsTheLevel) {
    testing::LogCapture capture(log::Level::Info);
    log::info("orvia_sdk::proto::msg_parser", "value {} and {}", 7, "x");
    log::debug("orvia_sdk::proto::msg_parser", "hidden {}", 1);
    EXPECT_FALSE(log::enabled(log::Level::Debug, "orvia_sdk::proto::msg_parser"));
    EXPECT_TRUE(log::enabled(log::Level::Error, "any::target"));
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].target, "orvia_sdk::proto::msg_parser");
    EXPECT_EQ(records[0].message, "value 7 and x");
}

TEST(Log, NoSinkMeansNothingIsEnabled) {
    EXPECT_FALSE(log::enabled(log::Level::Error, "orvia_sdk::x"));
}

TEST(Log, WritingWhileSinksComeAndGoUsesALiveSinkList) {
    // One thread logs while another adds and removes sinks: every write must iterate a sink list
    // that stays alive until it is done, never one that a replacement has just freed.
    testing::LogCapture keep(log::Level::Info);
    std::atomic<bool> done{false};
    std::atomic<int> written{0};
    std::thread writer([&] {
        while (!done.load()) {
            log::info("orvia_sdk::test", "x");
            ++written;
        }
    });
    // However late the writer starts, sinks keep coming and going until it has written.
    for (int i = 0; i < 2000 || written.load() < 100; ++i) {
        testing::LogCapture passing(log::Level::Info);
    }
    done = true;
    writer.join();
    EXPECT_FALSE(keep.records().empty());
}

TEST(LogBytes, RendersBracketedLists) {
    const std::array<std::uint8_t, 3> bytes{0x0A, 0xFF, 0x00};
    EXPECT_EQ(log::hex_list_upper(bytes), "[0A, FF, 00]");
    EXPECT_EQ(log::hex_list_lower(bytes), "[0a, ff, 00]");
    EXPECT_EQ(log::decimal_list(bytes), "[10, 255, 0]");
    EXPECT_EQ(log::hex_list_upper({}), "[]");
}

TEST(LogBytes, LongStringsShowTheirFirst64BytesAndTheirLength) {
    std::vector<std::uint8_t> bytes(1000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    std::string first64 = "[00";
    for (int i = 1; i < 64; ++i)
        first64 += fmt::format(", {:02X}", i);
    EXPECT_EQ(log::hex_list_upper(bytes), first64 + ", ...] (1000 bytes)");
    EXPECT_TRUE(log::decimal_list(std::span(bytes).first(65)).ends_with(", 62, 63, ...] (65 bytes)"));
    EXPECT_EQ(log::hex_list_lower(std::span(bytes).first(64)).back(), ']');  // 64: all shown
    EXPECT_EQ(log::hex_list_lower(std::span(bytes).first(64)).size(), 64 * 4u);
}

}  // namespace
}  // namespace orvia
