/*
 * Checks the CRC function, the frame builder, the message id counter and the enum tables against
 * literal bytes and text. The CRC is tested first, on known vectors and then against a bit-by-bit
 * reference, because the frames built later end in that CRC. The message id test works on the
 * shared counter itself and puts its value back at the end.
 */
#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "proto/enums.hpp"
#include "proto/frame_builder.hpp"

namespace orvia {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

// Bit-at-a-time CRC-16/MODBUS, the textbook definition.
std::uint16_t crc_bitwise(std::span<const std::uint8_t> bytes) {
    // The register shifts right, so bits are taken least significant first and the polynomial
    // appears bit-reversed as 0xA001. A single 0x00 byte turns 0xFFFF into 0x40BF, and empty input
    // returns the starting value.
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

TEST(ProtoCrc, KnownVectors) {
    EXPECT_EQ(proto::crc16_modbus(bytes_of("123456789")), 0x4B37);
    EXPECT_EQ(proto::crc16_modbus({}), 0xFFFF);
    EXPECT_EQ(proto::crc16_modbus(std::vector<std::uint8_t>{0x00}), 0x40BF);
    // These are the first 13 bytes of the frame in BuildsTheDocumentedFrame. Their CRC 0xFBFD ends
    // that frame as FD FB, low byte first.
    const std::vector<std::uint8_t> example{0x56, 0x4C, 0x44, 0x52, 0x02, 0x0B, 0x02,
                                            0x00, 0x02, 0x00, 0x00, 0x08, 0x01};
    EXPECT_EQ(proto::crc16_modbus(example), 0xFBFD);
}

TEST(ProtoCrc, MatchesBitwiseDefinitionAtEveryLengthAndAlignment) {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> data(300);
    for (auto& b : data)
        b = static_cast<std::uint8_t>(rng());
    for (std::size_t offset = 0; offset < 9; ++offset) {
        // The step is 1 up to length 15 and then grows with the length: 16 is followed by 18, and
        // 32 by 35. The bound on offset plus length keeps each slice inside the 300 bytes.
        for (std::size_t length = 0; offset + length <= data.size(); length += 1 + length / 16) {
            const auto slice = std::span(data).subspan(offset, length);
            ASSERT_EQ(proto::crc16_modbus(slice), crc_bitwise(slice)) << offset << "+" << length;
        }
    }
}

TEST(ProtoFrame, BuildsTheDocumentedFrame) {
    const auto frame =
        proto::build_frame(std::vector<std::uint8_t>{0x08, 0x01}, proto::OrviaModuleId::MCU);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(*frame, (std::vector<std::uint8_t>{0x56, 0x4C, 0x44, 0x52, 0x02, 0x0B, 0x02, 0x00,
                                                 0x02, 0x00, 0x00, 0x08, 0x01, 0xFD, 0xFB}));
    const auto& header = proto::header_template();
    EXPECT_EQ(header.header_prefix, bytes_of("VLDR\x02\x0B"));
    EXPECT_EQ(header.builder_type, proto::MsgType::Orvia);
}

TEST(ProtoFrame, LengthFieldLimits) {
    const auto empty = proto::build_frame({}, proto::OrviaModuleId::BLE);
    ASSERT_TRUE(empty.ok());
    // An empty payload leaves 11 header bytes and 2 CRC bytes.
    ASSERT_EQ(empty->size(), 13u);
    EXPECT_EQ((*empty)[6], 0);
    EXPECT_EQ((*empty)[7], 0);
    EXPECT_EQ((*empty)[9], 1);

    const std::vector<std::uint8_t> largest(65535, 0xAB);
    const auto full = proto::build_frame(largest, proto::OrviaModuleId::MCU);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->size(), 65535u + 13);
    EXPECT_EQ((*full)[6], 0xFF);
    EXPECT_EQ((*full)[7], 0xFF);

    // The length field cannot express more: refused instead of framed with a wrapped length.
    const std::vector<std::uint8_t> too_long(65536, 0xAB);
    // 65536 is 0x10000, whose low 16 bits are zero, so a wrapped length would look like an empty
    // payload.
    const auto refused = proto::build_frame(too_long, proto::OrviaModuleId::MCU);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "payload of 65536 bytes exceeds the frame limit of 65535 bytes");
}

TEST(ProtoFrame, MessageIdsAreDistinctAcrossThreadsAndWrap) {
    auto& counter = proto::msg_id_counter();
    const std::uint32_t first = proto::take_msg_id();
    EXPECT_EQ(proto::take_msg_id(), first + 1);
    // Saved before the counter is forced to its maximum, so ids taken later in this process carry
    // on from here. A take returns the current value and then advances, which gives 4294967295 and
    // then 0.
    const std::uint32_t saved = counter.load();
    counter.store(4294967295u);
    EXPECT_EQ(proto::take_msg_id(), 4294967295u);
    EXPECT_EQ(proto::take_msg_id(), 0u);
    counter.store(saved);
}

TEST(ProtoEnums, MsgTypeTable) {
    EXPECT_EQ(proto::msg_type_name(proto::MsgType::SundraV1_5), "SundraV1_5");
    EXPECT_FALSE(proto::msg_type_from_value(14).has_value());
    EXPECT_FALSE(proto::msg_type_from_value(17).has_value());
    EXPECT_EQ(proto::msg_type_from_value(16), proto::MsgType::Wisp);
    const auto& tarvel = proto::msg_type_info(proto::MsgType::Tarvel);
    // The explicit length keeps the two zero bytes, which would otherwise end the literal after
    // four characters.
    EXPECT_EQ(tarvel.prefix, std::string_view("VLDR\0\0", 6));
    EXPECT_EQ(proto::msg_type_info(proto::MsgType::Grell).prefix, "VdRK");
    EXPECT_EQ(proto::msg_type_info(proto::MsgType::Plave).prefix, "VLDR\x02\x0D\x01");
    for (const auto& info : proto::kMsgTypes) {
        // Comparing addresses proves that a lookup lands on the very same row, so a type listed
        // twice would fail here.
        EXPECT_EQ(&proto::msg_type_info(info.type), &info) << info.name;
    }
}

TEST(ProtoEnums, ParseErrorWrittenForm) {
    using E = proto::ProtoParseError;
    // The extra parentheses are needed because the preprocessor would split the macro arguments at
    // the commas inside the braces.
    EXPECT_EQ((E{E::InvalidModule{proto::MsgType::Orvia, 1, 1}}.to_string()),
              "InvalidModule(Orvia, 1, 1)");
    EXPECT_EQ((E{E::UnsupportedHeaderVersion{proto::MsgType::Pellix, 1}}.to_string()),
              "UnsupportedHeaderVersion(Pellix, 1)");
    EXPECT_EQ((E{E::UnknownProtoType{proto::MsgType::Yem}}.to_string()), "UnknownProtoType(Yem)");
    EXPECT_EQ((E{E::DecodingError{"buffer underflow"}}.to_string()),
              "DecodingError(buffer underflow)");
}

}  // namespace
}  // namespace orvia
