/*
 * Inverts the kMsgTypes table at compile time into an index keyed by the enumerator's byte value,
 * so a variant is found without a search. Lookups by type read the table through that index, and a
 * raw byte is checked against it before it becomes a MsgType. The text form of a parse error
 * visits the variant held in it and takes the type's name by the same route.
 */
#include "proto/enums.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace orvia::proto {
namespace {

// Table index by value; -1 where no variant has the value.
constexpr std::array<int, 256> kIndexByValue = [] {
    // Table position and value differ: Dravik has value 2 but sits at index 6, while index 2 holds
    // Sundra.
    std::array<int, 256> index{};
    // Zero would not do as the empty mark, since index 0 is Tarvel's entry.
    index.fill(-1);
    for (std::size_t i = 0; i < kMsgTypes.size(); ++i) {
        index[static_cast<std::uint8_t>(kMsgTypes[i].type)] = static_cast<int>(i);
    }
    return index;
}();

}  // namespace

const MsgTypeInfo& msg_type_info(MsgType type) {
    // The type must be a real enumerator: for a cast value such as 14 the index is -1, which lies
    // outside the table once converted to size_t. Raw bytes go through msg_type_from_value first.
    return kMsgTypes[static_cast<std::size_t>(kIndexByValue[static_cast<std::uint8_t>(type)])];
}

std::string_view msg_type_name(MsgType type) {
    return msg_type_info(type).name;
}

std::optional<MsgType> msg_type_from_value(std::uint8_t value) {
    if (kIndexByValue[value] < 0) return std::nullopt;
    return static_cast<MsgType>(value);
}

std::string ProtoParseError::to_string() const {
    // One overload per alternative of `kind`: std::visit does not compile if an alternative has
    // none. fmt prints the uint8_t members as numbers, not characters.
    struct Writer {
        std::string operator()(const UnknownProtoType& e) const {
            return fmt::format("UnknownProtoType({})", msg_type_name(e.type));
        }
        std::string operator()(const UnsupportedHeaderVersion& e) const {
            return fmt::format("UnsupportedHeaderVersion({}, {})", msg_type_name(e.type),
                               e.version);
        }
        std::string operator()(const UnsupportedPayloadVersion& e) const {
            return fmt::format("UnsupportedPayloadVersion({}, {})", msg_type_name(e.type),
                               e.version);
        }
        std::string operator()(const InvalidSourceModule& e) const {
            return fmt::format("InvalidSourceModule({}, {})", msg_type_name(e.type), e.module);
        }
        std::string operator()(const InvalidDestinationModule& e) const {
            return fmt::format("InvalidDestinationModule({}, {})", msg_type_name(e.type), e.module);
        }
        std::string operator()(const InvalidModule& e) const {
            return fmt::format("InvalidModule({}, {}, {})", msg_type_name(e.type), e.source,
                               e.destination);
        }
        std::string operator()(const DecodingError& e) const {
            return fmt::format("DecodingError({})", e.description);
        }
        std::string operator()(const JsonError& e) const {
            return fmt::format("JsonError({})", e.description);
        }
    };
    return std::visit(Writer{}, kind);
}

}  // namespace orvia::proto
