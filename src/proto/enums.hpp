// Protocol variants (one per device model), the frame header of each variant, the module ids of
// the frame header, and the reasons why a complete frame is not decoded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvia::proto {

// Protocol variant by device model; the value is the `project_id` of the variant's frames.
enum class MsgType : std::uint8_t {
    Tarvel = 0,
    Pellix = 1,
    Dravik = 2,
    Sundra = 3,
    SundraV1_5 = 4,
    Quenby = 5,
    QuenbyV2 = 6,
    Ostra = 7,
    KAV = 8,
    Fenwip = 9,
    Grell = 10,
    Orvia = 11,
    Yem = 12,
    Plave = 13,
    Nimbra = 15,
    Wisp = 16,
};

// The frame header of one variant: every frame starts with `prefix`, the payload length follows
// it (u16 little-endian) and the payload starts at `header_length`.
struct MsgTypeInfo {
    MsgType type;
    std::string_view name;
    std::uint8_t header_version;
    std::uint8_t header_length;
    std::string_view prefix;
};

// Every variant, in the declaration order of the Python class.
inline constexpr std::array<MsgTypeInfo, 16> kMsgTypes{{
    {MsgType::Tarvel, "Tarvel", 0, 0, std::string_view("VLDR\x00\x00", 6)},
    {MsgType::Pellix, "Pellix", 1, 8, "VLDR\x01\x01"},
    {MsgType::Sundra, "Sundra", 1, 8, "VLDR\x01\x03"},
    {MsgType::SundraV1_5, "SundraV1_5", 1, 8, "VLDR\x01\x04"},
    {MsgType::Quenby, "Quenby", 1, 8, "VLDR\x01\x05"},
    {MsgType::QuenbyV2, "QuenbyV2", 1, 8, "VLDR\x01\x06"},
    {MsgType::Dravik, "Dravik", 2, 12, "VLDR\x02\x02\x01"},
    {MsgType::Ostra, "Ostra", 2, 12, "VLDR\x02\x07\x01"},
    {MsgType::KAV, "KAV", 2, 12, "VLDR\x02\x08\x01"},
    {MsgType::Fenwip, "Fenwip", 2, 12, "VLDR\x02\x09\x01"},
    {MsgType::Grell, "Grell", 0, 8, "VdRK"},
    {MsgType::Orvia, "Orvia", 2, 11, "VLDR\x02\x0B"},
    {MsgType::Yem, "Yem", 2, 11, "VLDR\x02\x0C"},
    {MsgType::Plave, "Plave", 2, 12, "VLDR\x02\x0D\x01"},
    {MsgType::Nimbra, "Nimbra", 2, 12, "VLDR\x02\x0F\x01"},
    {MsgType::Wisp, "Wisp", 2, 12, "VLDR\x02\x10\x01"},
}};

// The table entry of `type` (every enumerator has one).
const MsgTypeInfo& msg_type_info(MsgType type);
// The member name without the class name, e.g. "Orvia".
std::string_view msg_type_name(MsgType type);
// The variant whose value is `value`, if any (no variant has 14 or a value above 16).
std::optional<MsgType> msg_type_from_value(std::uint8_t value);

// Module ids in bytes 8 and 9 of a frame.
enum class OrviaModuleId : std::uint8_t { MCU = 0, BLE = 1, APP = 2 };

// Why a complete frame was not decoded.
struct ProtoParseError {
    struct UnknownProtoType {
        MsgType type;
    };
    struct UnsupportedHeaderVersion {
        MsgType type;
        std::uint8_t version;
    };
    struct UnsupportedPayloadVersion {
        MsgType type;
        std::uint8_t version;
    };
    struct InvalidSourceModule {
        MsgType type;
        std::uint8_t module;
    };
    struct InvalidDestinationModule {
        MsgType type;
        std::uint8_t module;
    };
    struct InvalidModule {
        MsgType type;
        std::uint8_t source;
        std::uint8_t destination;
    };
    // The protobuf decoder's error description.
    struct DecodingError {
        std::string description;
    };
    // The JSON writer's error description.
    struct JsonError {
        std::string description;
    };

    std::variant<UnknownProtoType, UnsupportedHeaderVersion, UnsupportedPayloadVersion,
                 InvalidSourceModule, InvalidDestinationModule, InvalidModule, DecodingError,
                 JsonError>
        kind;

    // The written form of log lines, e.g. "InvalidModule(Orvia, 1, 1)".
    std::string to_string() const;
};

}  // namespace orvia::proto
