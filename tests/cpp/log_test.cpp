#include "log/log.hpp"

#include <gtest/gtest.h>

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

TEST(LogBytes, RendersBracketedLists) {
    const std::array<std::uint8_t, 3> bytes{0x0A, 0xFF, 0x00};
    EXPECT_EQ(log::hex_list_upper(bytes), "[0A, FF, 00]");
    EXPECT_EQ(log::hex_list_lower(bytes), "[0a, ff, 00]");
    EXPECT_EQ(log::decimal_list(bytes), "[10, 255, 0]");
    EXPECT_EQ(log::hex_list_upper({}), "[]");
}

}  // namespace
}  // namespace orvia
