/*
 * Picks the message type from a frame's two module numbers, decodes the payload into it, and can
 * write the result as a JSON object with a single key. Input that cannot be decoded comes back as
 * the error side of the returned variant. The name tables must keep the order of `ParsedMessage`,
 * because a message's position in that variant selects its names.
 */
#include "proto/orvia/parsed_message.hpp"

#include <array>

#include "log/bytes.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "proto/codec.hpp"
#include "proto/json.hpp"

namespace orvia::proto {
namespace {

constexpr std::string_view kTarget = log::target::parsed_message;
constexpr std::string_view kDecodeTarget = log::target::proto_decode;

// By variant index of `ParsedMessage`.
constexpr std::array<std::string_view, 4> kVariantNames{"App2Ble", "Ble2App", "App2Mcu", "Mcu2App"};
constexpr std::array<std::string_view, 4> kTypeNames{
    "orvia_sdk::generated::orvia_proto::AppBle", "orvia_sdk::generated::orvia_proto::BleApp",
    "orvia_sdk::generated::orvia_proto::AppMain", "orvia_sdk::generated::orvia_proto::MainApp"};

// Finds a message type's position at compile time by trying the alternatives from 0: for `AppMain`
// it passes `AppBle` and `BleApp` and returns 2. A type that is not in the variant does not
// compile.
template <class M, std::size_t I = 0>
constexpr std::size_t variant_index() {
    if constexpr (std::is_same_v<std::variant_alternative_t<I, ParsedMessage>, M>) {
        return I;
    } else {
        return variant_index<M, I + 1>();
    }
}

template <class M>
std::variant<ParsedMessage, ProtoParseError> decode_as(std::span<const std::uint8_t> payload,
                                                       log::LineLimiter* limiter) {
    // Decoded in place and returned as the same object: the message (ten EEG samples, some
    // kilobytes) is never moved.
    std::variant<ParsedMessage, ProtoParseError> result(
        std::in_place_index<0>, std::in_place_type<M>, DefaultInitialized{});
    DecodeError detail;
    if (decode_into(payload, std::get<M>(std::get<0>(result)), &detail)) return result;
    // The payload is shown by its length only: it may hold a secret (a WiFi password).
    if (limiter ? limiter->admit(log::Level::Error, kDecodeTarget, "Decoding error for type")
                : log::enabled(log::Level::Error, kDecodeTarget)) {
        log::error(kDecodeTarget, "Decoding error for type {}: {}", kTypeNames[variant_index<M>()],
                   log::decimal_list(payload, 0));
    }
    // Replaces the partly decoded message, so the caller never sees half-filled fields. Assigning
    // to `result` keeps one object for both returns, which lets it be built directly in the
    // caller's storage.
    result = ProtoParseError{ProtoParseError::DecodingError{detail.to_string()}};
    return result;
}

}  // namespace

std::string_view parsed_message_name(const ParsedMessage& message) {
    return kVariantNames[message.index()];
}

std::variant<ParsedMessage, ProtoParseError> parse_message(std::uint8_t source,
                                                           std::uint8_t destination,
                                                           std::span<const std::uint8_t> payload,
                                                           log::LineLimiter* limiter) {
    if (log::enabled(log::Level::Trace, kTarget)) {
        log::trace(kTarget, "parse_message: {}, {}, {}", source, destination,
                   log::decimal_list(payload, 0));
    }
    constexpr auto kApp = static_cast<std::uint8_t>(OrviaModuleId::APP);
    constexpr auto kBle = static_cast<std::uint8_t>(OrviaModuleId::BLE);
    // Any other module number on the far side of the host is read as the main controller.
    if (source == kApp && destination != kApp) {
        return destination == kBle ? decode_as<AppBle>(payload, limiter) : decode_as<AppMain>(payload, limiter);
    }
    // Traffic towards the host is told apart by its source instead: BLE to APP gives `BleApp`, and
    // MCU to APP gives `MainApp`.
    if (destination == kApp && source != kApp) {
        return source == kBle ? decode_as<BleApp>(payload, limiter) : decode_as<MainApp>(payload, limiter);
    }
    // Reached when both ends are the host or neither is, such as BLE to MCU; the payload is not
    // decoded then.
    return ProtoParseError{ProtoParseError::InvalidModule{MsgType::Orvia, source, destination}};
}

Result<std::string> parsed_message_to_json(const ParsedMessage& message,
                                           const JsonOptions& options) {
    std::string text;
    text.reserve(options.initial_capacity);
    text += '{';
    const Status written = std::visit(
        [&](const auto& inner) {
            return append_json_member(text, kVariantNames[message.index()], inner, true, options);
        },
        message);
    // A failed write drops the text built so far, so the caller gets either a closed object or an
    // error.
    if (!written) return written.error();
    text += '}';
    return text;
}

}  // namespace orvia::proto
