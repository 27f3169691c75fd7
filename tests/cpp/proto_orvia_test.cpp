/*
 * Takes messages through the encoders to finished frames and back through the parser, checking
 * bytes, ids, log lines and JSON on the way. The encoder tests compare frames with literal bytes,
 * or unpack them with payload_of and decode the payload again. The log tests hold a capture object
 * while the calls run and then filter its lines by level and target. The parser tests start from
 * raw payload bytes and module numbers and look at which alternative of the result is held.
 */
#include <gtest/gtest.h>

#include <vector>

#include "proto/codec.hpp"
#include "proto/frame_builder.hpp"
#include "proto/orvia/msg_builder.hpp"
#include "proto/orvia/parsed_message.hpp"
#include "support/log_capture.hpp"
#include "support/proto_frames.hpp"

namespace orvia {
namespace {

using namespace proto;
using testing::ByteVec;

// Must equal the target string the encoders log under, because the captured lines are filtered by
// it.
constexpr std::string_view kBuilderTarget =
    "orvia_sdk::proto::orvia::msg_builder::orvia_msg_builder";

// The payload of a single frame, after checking its header and CRC.
ByteVec payload_of(std::span<const std::uint8_t> frame) {
    // EXPECT is used because the ASSERT macros work only in functions returning void. The caller
    // must pass exactly one frame of at least 13 bytes.
    EXPECT_GE(frame.size(), 13u);
    // The length is stored low byte first, so 02 00 means 2. The other 13 bytes are 11 of header
    // and 2 of CRC.
    const std::size_t length = frame[6] | (frame[7] << 8);
    EXPECT_EQ(frame.size(), 13 + length);
    // The CRC covers everything before its own two bytes, header included, and is stored low byte
    // first.
    const auto crc = crc16_modbus(frame.first(frame.size() - 2));
    EXPECT_EQ(frame[frame.size() - 2], crc & 0xFF);
    EXPECT_EQ(frame[frame.size() - 1], crc >> 8);
    return {frame.begin() + 11, frame.end() - 2};
}

TEST(ProtoEncoders, DocumentedExampleAndModuleByte) {
    AppMain main;
    main.msg_id = 1;
    const auto to_mcu = encode_app_to_mcu(main);
    ASSERT_TRUE(to_mcu.ok());
    EXPECT_EQ(to_mcu->msg_id, 1u);
    EXPECT_EQ(to_mcu->frame, (ByteVec{0x56, 0x4C, 0x44, 0x52, 0x02, 0x0B, 0x02, 0x00, 0x02, 0x00,
                                      0x00, 0x08, 0x01, 0xFD, 0xFB}));
    AppBle ble;
    ble.msg_id = 1;
    const auto to_ble = encode_app_to_ble(ble);
    ASSERT_TRUE(to_ble.ok());
    ASSERT_EQ(to_ble->frame.size(), to_mcu->frame.size());
    // The first 13 bytes are the header and the two payload bytes 08 01, so the loop stops short
    // of the CRC. Byte 9 names the module and is the one byte allowed to differ.
    for (std::size_t i = 0; i < 13; ++i) {
        if (i != 9) {
            EXPECT_EQ(to_ble->frame[i], to_mcu->frame[i]) << i;
        }
    }
    EXPECT_EQ(to_ble->frame[9], 1);
    // The CRC covers byte 9 too, so the two trailers cannot be the same.
    EXPECT_NE(ByteVec(to_ble->frame.end() - 2, to_ble->frame.end()),
              ByteVec(to_mcu->frame.end() - 2, to_mcu->frame.end()));

    // An id of zero is a default and is not encoded, which leaves an empty payload.
    const auto empty = encode_app_to_mcu(AppMain{});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->frame.size(), 13u);
    EXPECT_EQ(empty->msg_id, 0u);
}

TEST(ProtoEncoders, MessageIdIsCopiedNotTaken) {
    // Encoding must use the id already in the message. An unchanged counter proves that none was
    // taken along the way.
    const std::uint32_t before = msg_id_counter().load();
    for (std::uint32_t id : {0u, 2147483648u, 4294967295u}) {
        AppMain main;
        main.msg_id = id;
        const auto encoded = encode_app_to_mcu(main);
        ASSERT_TRUE(encoded.ok());
        EXPECT_EQ(encoded->msg_id, id);
    }
    EXPECT_EQ(msg_id_counter().load(), before);
}

TEST(ProtoEncoders, LogLinesAtInfo) {
    testing::LogCapture capture(log::Level::Info);
    AppMain main;
    main.msg_id = 1;
    main.eeg.emplace().enable = BoolValue{true};
    main.eeg->mode = EegMode::EEG_MODE_NORMAL;
    ASSERT_TRUE(encode_app_to_mcu(main).ok());

    // Firmware data chunks are never logged.
    AppMain chunk;
    chunk.ota_cfg.emplace().ota_data.emplace().data = ByteVec(512, 7);
    ASSERT_TRUE(encode_app_to_mcu(chunk).ok());

    // An enum number without a name: logged with empty text, the frame is still built.
    AppMain bad;
    bad.eeg.emplace().mode = static_cast<EegMode>(9);
    ASSERT_TRUE(encode_app_to_mcu(bad).ok());

    // Three encodes ran but two lines are expected. Comparing the full list checks the order and
    // also that the data chunk left no line.
    EXPECT_EQ(
        capture.messages(log::Level::Info, std::string(kBuilderTarget)),
        (std::vector<std::string>{
            R"(encode_app_to_mcu: {"msgId":1,"eeg":{"enable":{"value":true},"mode":"EEG_MODE_NORMAL"}})",
            "encode_app_to_mcu: "}));
}

TEST(ProtoEncoders, WifiPasswordIsMaskedInTheLogOnly) {
    testing::LogCapture capture(log::Level::Info);
    AppBle ble;
    ble.msg_id = 3;
    auto& wpa = ble.wifi_config.emplace().wpa_config.emplace();
    wpa.security = WpaSecurity::SECURITY_WPA2_MIXED_PSK;
    wpa.ssid = "lab";
    wpa.password = "hunter2";
    const auto encoded = encode_app_to_ble(ble);
    ASSERT_TRUE(encoded.ok());
    const auto lines = capture.messages(log::Level::Info, std::string(kBuilderTarget));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("hunter2"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("password":"***")"), std::string::npos) << lines[0];

    // Decoding the frame shows that masking touched only the log text and that the device still
    // receives the real password.
    const auto decoded = decode<AppBle>(payload_of(encoded->frame));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->wifi_config->wpa_config->password, "hunter2");
    const auto json = parsed_message_to_json(ParsedMessage(*decoded));
    ASSERT_TRUE(json.ok());
    EXPECT_NE(json->find(R"("password":"hunter2")"), std::string::npos);
    // JSON made from a parsed message shows the password unless the caller asks for the mask.
    const auto masked = parsed_message_to_json(ParsedMessage(*decoded), {.mask_password = true});
    EXPECT_EQ(*masked, R"({"App2Ble":{"msgId":3,"wifiConfig":{"wpaConfig":{"security":)"
                       R"("SECURITY_WPA2_MIXED_PSK","ssid":"lab","password":"***"}}}})");
}

TEST(ProtoEncoders, OversizedPayloadIsRefused) {
    AppMain chunk;
    // The data alone is already above the 65535-byte limit, so the frame builder's refusal must
    // come back through the encoder.
    chunk.ota_cfg.emplace().ota_data.emplace().data = ByteVec(70000, 1);
    const auto encoded = encode_app_to_mcu(chunk);
    ASSERT_FALSE(encoded.ok());
    EXPECT_NE(encoded.error().message.find("exceeds the frame limit"), std::string::npos);
}

TEST(ProtoCommands, LeadOffCheckIsTwoFramesInOrder) {
    testing::LogCapture capture(log::Level::Info);
    // Reads the next id without taking it. The stop frame must use this id and the start frame the
    // one after, and the result reports the later of the two.
    const std::uint32_t first_id = msg_id_counter().load();
    const auto encoded = build_leadoff_check_frames(1, 3, 1);
    ASSERT_TRUE(encoded.ok());
    EXPECT_EQ(encoded->msg_id, first_id + 1);

    // Both frames sit back to back in one buffer, so the first one's length field tells where the
    // second begins. payload_of then checks that the rest is exactly one frame.
    const std::size_t first_len = 13 + (encoded->frame[6] | (encoded->frame[7] << 8));
    const auto frames = std::span(encoded->frame);
    const auto first = decode<AppMain>(payload_of(frames.first(first_len)));
    const auto second = decode<AppMain>(payload_of(frames.subspan(first_len)));
    ASSERT_TRUE(first.ok() && second.ok());

    AppMain stop;
    stop.msg_id = first_id;
    // The wrapper is present and holds false, which is not the same message as one with no enable
    // field.
    stop.eeg.emplace().enable = BoolValue{false};
    EXPECT_EQ(*first, stop);

    AppMain start;
    start.msg_id = first_id + 1;
    auto& eeg = start.eeg.emplace();
    eeg.lead_off = EegLeadOffConfig{.chip = EegChip::CHIP_1,
                                    .ac_freq = LeadOffAcFreq::AC_31P2HZ,
                                    .current = LeadOffCur::CUR_6nA,
                                    .gain = EegGain::EEG_GAIN_1};
    eeg.enable = BoolValue{true};
    eeg.mode = EegMode::EEG_MODE_LEAD_OFF;
    EXPECT_EQ(*second, start);
    EXPECT_EQ(capture.messages(log::Level::Info, std::string(kBuilderTarget)).size(), 2u);
}

TEST(ProtoParseMessage, ModulePairsChooseTheMessage) {
    // Field 1 as a varint with value 5. The bytes fit all four message types, so only the module
    // pair decides which one comes out.
    const ByteVec payload{0x08, 0x05};
    struct Case {
        std::uint8_t source, destination;
        const char* variant;  // nullptr: refused
    };
    // In these cases exactly one side has to be module 2. With 2 as destination, source 1 gives
    // Ble2App and 0 or 7 give Mcu2App; with 2 as source, destination 1 gives App2Ble and 0 or 9
    // give App2Mcu. Pairs with 2 on both sides or on neither are refused.
    const Case cases[] = {
        {0, 2, "Mcu2App"}, {7, 2, "Mcu2App"}, {2, 0, "App2Mcu"}, {2, 9, "App2Mcu"},
        {2, 1, "App2Ble"}, {1, 2, "Ble2App"}, {1, 1, nullptr},   {0, 0, nullptr},
        {2, 2, nullptr},   {5, 7, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} -> {}", c.source, c.destination));
        auto result = parse_message(c.source, c.destination, payload);
        if (c.variant == nullptr) {
            ASSERT_TRUE(std::holds_alternative<ProtoParseError>(result));
            EXPECT_EQ(std::get<ProtoParseError>(result).to_string(),
                      fmt::format("InvalidModule(Orvia, {}, {})", c.source, c.destination));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ParsedMessage>(result));
        const auto& message = std::get<ParsedMessage>(result);
        EXPECT_EQ(parsed_message_name(message), c.variant);
        std::visit([](const auto& m) { EXPECT_EQ(m.msg_id, 5u); }, message);
    }
}

TEST(ProtoParseMessage, EmptyPayloadAndJsonEnvelope) {
    // Zero bytes are a valid protobuf message with every field at its default. The envelope still
    // names the variant around an empty object.
    auto result = parse_message(0, 2, {});
    ASSERT_TRUE(std::holds_alternative<ParsedMessage>(result));
    const auto& message = std::get<ParsedMessage>(result);
    EXPECT_EQ(std::get<MainApp>(message), MainApp{});
    EXPECT_EQ(*parsed_message_to_json(message), R"({"Mcu2App":{}})");

    MainApp five;
    five.msg_id = 5;
    EXPECT_EQ(*parsed_message_to_json(ParsedMessage(five)), R"({"Mcu2App":{"msgId":5}})");
    BleApp ble;
    ble.wifi_status = WifiStatus::CONNECTING;
    EXPECT_EQ(*parsed_message_to_json(ParsedMessage(ble)),
              R"({"Ble2App":{"wifiStatus":"CONNECTING"}})");
}

TEST(ProtoParseMessage, UnnamedEnumDecodesButHasNoJson) {
    // MainApp.err = 9: decodes unchanged, the JSON writer refuses it.
    auto result = parse_message(0, 2, ByteVec{0x10, 0x09});
    ASSERT_TRUE(std::holds_alternative<ParsedMessage>(result));
    const auto& message = std::get<ParsedMessage>(result);
    // The tag 0x10 is field 2 as a varint. Decoding keeps the unknown number, so the failure comes
    // only when a name is needed for the JSON.
    EXPECT_EQ(static_cast<int>(std::get<MainApp>(message).err), 9);
    const auto json = parsed_message_to_json(message);
    ASSERT_FALSE(json.ok());
    EXPECT_EQ(json.error().message, "Invalid variant 9");
}

TEST(ProtoParseMessage, TruncatedPayloadIsADecodingError) {
    testing::LogCapture capture;
    // 0x96 has its top bit set, which announces another varint byte, but the payload ends there.
    auto result = parse_message(0, 2, ByteVec{0x08, 0x96});
    ASSERT_TRUE(std::holds_alternative<ProtoParseError>(result));
    const auto& error = std::get<ProtoParseError>(result);
    ASSERT_TRUE(std::holds_alternative<ProtoParseError::DecodingError>(error.kind));
    // Both lines give the payload's size and a placeholder instead of its bytes. The error and the
    // trace line are logged under different targets.
    EXPECT_EQ(capture.messages(log::Level::Error, "orvia_sdk::proto::enums"),
              (std::vector<std::string>{
                  "Decoding error for type orvia_sdk::generated::orvia_proto::MainApp: [...] (2 bytes)"}));
    EXPECT_EQ(capture.messages(log::Level::Trace, "orvia_sdk::proto::orvia::msg_builder"),
              (std::vector<std::string>{"parse_message: 0, 2, [...] (2 bytes)"}));
}

}  // namespace
}  // namespace orvia
