// The WiFi password travels in frames and in the JSON handed to Python, but log lines that show a
// message write it as "***": the data hub's debug lines here (the encoders' are in
// proto_orvia_test.cpp); and lines that show frame bytes show no payload bytes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "data/data_hub.hpp"
#include "proto/codec.hpp"
#include "proto/msg_parser.hpp"
#include "proto/orvia/parsed_message.hpp"
#include "support/data_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/proto_frames.hpp"

namespace orvia {
namespace {

class WirePasswordLog : public testing::DataPathTest {};

proto::WiFiConfig wifi_config(std::string password = "hunter2") {
    proto::WiFiConfig config;
    auto& wpa = config.wpa_config.emplace();
    wpa.security = proto::WpaSecurity::SECURITY_WPA2_MIXED_PSK;
    wpa.ssid = "lab";
    wpa.password = std::move(password);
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

// Every way a run of three password bytes could be written into a line: as text, as upper- or
// lower-case hexadecimal and as decimal byte lists.
std::vector<std::string> renderings_of(std::string_view secret) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 3 <= secret.size(); ++i) {
        const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(secret[i + k]); };
        out.push_back(std::string(secret.substr(i, 3)));
        out.push_back(fmt::format("{:02X}, {:02X}, {:02X}", b(0), b(1), b(2)));
        out.push_back(fmt::format("{:02x}, {:02x}, {:02x}", b(0), b(1), b(2)));
        out.push_back(fmt::format("{}, {}, {}", b(0), b(1), b(2)));
    }
    return out;
}

TEST_F(WirePasswordLog, FramesCarryingThePasswordNeverShowItInTheLog) {
    using testing::ByteVec;
    const std::string password = "Q7#zW9!x";
    proto::BleApp answer;
    answer.msg_id = 4;
    answer.wifi_config = wifi_config(password);
    const ByteVec payload = proto::encode(answer);
    const ByteVec good = testing::raw_frame(proto::MsgType::Orvia, 1, 2, payload);
    ByteVec bad_prefix = good;
    bad_prefix[1] = 'X';
    proto::MainApp next_message;
    next_message.msg_id = 7;
    const ByteVec next = testing::mcu_frame(proto::encode(next_message));

    struct Case {
        const char* name;
        ByteVec frame;
    };
    const Case cases[] = {
        {"good", good},
        {"bad CRC", testing::raw_frame(proto::MsgType::Orvia, 1, 2, payload, true)},
        {"bad prefix", bad_prefix},
        // Its length field then takes in the start of the next frame.
        {"truncated", ByteVec(good.begin(), good.end() - 4)},
        // A right CRC over a payload that ends inside the password.
        {"payload cut short",
         testing::raw_frame(proto::MsgType::Orvia, 1, 2,
                            std::span(payload).first(payload.size() - 3))},
    };
    const auto renderings = renderings_of(password);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Alone, followed by another frame, and byte by byte.
        const ByteVec with_next = testing::concat({c.frame, next});
        std::vector<std::vector<ByteVec>> feeds{{c.frame}, {with_next}, {}};
        for (std::uint8_t byte : with_next)
            feeds[2].push_back({byte});
        for (const auto& feed : feeds) {
            testing::LogCapture capture(log::Level::Trace);
            proto::MessageParser parser = data::make_parser("dev", proto::MsgType::Orvia);
            auto receiver = parser.subscribe();
            for (const auto& chunk : feed)
                parser.append(chunk);
            const auto records = capture.records();
            EXPECT_FALSE(records.empty());
            for (const auto& record : records) {
                for (const auto& rendering : renderings) {
                    EXPECT_EQ(record.message.find(rendering), std::string::npos)
                        << rendering << " in: " << record.message;
                }
            }
            if (feed.size() > 1 || feed[0].size() > c.frame.size()) {
                std::uint32_t last_id = 0;
                for (auto pair = receiver.try_recv(); pair; pair = receiver.try_recv())
                    std::visit([&](const auto& m) { last_id = m.msg_id; }, pair->second);
                EXPECT_EQ(last_id, 7u);  // the frame after it still decodes
            }
        }
    }
}

}  // namespace
}  // namespace orvia
