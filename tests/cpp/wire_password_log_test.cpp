// The WiFi password travels in frames and in the JSON handed to Python, but log lines that show a
// message write it as "***": the data hub's debug lines here (the encoders' are in
// proto_orvia_test.cpp).
#include <gtest/gtest.h>

#include "data/data_hub.hpp"
#include "proto/orvia/parsed_message.hpp"
#include "support/data_fixture.hpp"
#include "support/log_capture.hpp"

namespace orvia {
namespace {

class WirePasswordLog : public testing::DataPathTest {};

proto::WiFiConfig wifi_config() {
    proto::WiFiConfig config;
    auto& wpa = config.wpa_config.emplace();
    wpa.security = proto::WpaSecurity::SECURITY_WPA2_MIXED_PSK;
    wpa.ssid = "lab";
    wpa.password = "hunter2";
    return config;
}

TEST_F(WirePasswordLog, DataHubMasksTheLogLineButNotTheCallbackText) {
    proto::BleApp answer;
    answer.msg_id = 4;
    answer.wifi_config = wifi_config();
    proto::AppBle command;
    command.msg_id = 5;
    command.wifi_config = wifi_config();

    testing::LogCapture capture(log::Level::Debug);
    data::handle_message("dev", answer);
    data::handle_message("dev", command);

    const auto lines = capture.messages(log::Level::Debug, "orvia_sdk::orvia::data");
    ASSERT_EQ(lines.size(), 2u);
    const std::string wpa_masked =
        R"("wifiConfig":{"wpaConfig":{"security":"SECURITY_WPA2_MIXED_PSK","ssid":"lab",)"
        R"("password":"***"}})";
    EXPECT_EQ(lines[0], R"(Ble2App message: {"msgId":4,)" + wpa_masked + "}");
    EXPECT_EQ(lines[1], R"(Received message: {"App2Ble":{"msgId":5,)" + wpa_masked + "}}");

    ASSERT_TRUE(recorder().wait_for([](const auto& d) { return d.messages.size() >= 2; }));
    const auto messages = recorder().snapshot().messages;
    EXPECT_EQ(messages[0].second, *proto::parsed_message_to_json(proto::ParsedMessage(answer)));
    EXPECT_EQ(messages[1].second, *proto::parsed_message_to_json(proto::ParsedMessage(command)));
    EXPECT_NE(messages[0].second.find(R"("password":"hunter2")"), std::string::npos);
}

}  // namespace
}  // namespace orvia
