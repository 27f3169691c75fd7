// One decoded frame of the headset's protocol, the decoding of a frame payload by the frame's
// source and destination modules, and the JSON envelope of a decoded frame.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.hpp"
#include "log/line_limiter.hpp"
#include "proto/enums.hpp"
#include "proto/json.hpp"
#include "proto/messages.hpp"

namespace orvia::proto {

// Exactly one of, by variant index: App2Ble (`AppBle`, host to BLE module), Ble2App (`BleApp`,
// BLE module to host), App2Mcu (`AppMain`, host to main controller), Mcu2App (`MainApp`, main
// controller to host).
using ParsedMessage = std::variant<AppBle, BleApp, AppMain, MainApp>;

// "App2Ble", "Ble2App", "App2Mcu" or "Mcu2App": the variant name, also the JSON envelope key.
std::string_view parsed_message_name(const ParsedMessage& message);

// Decodes `payload` as the message that travels from `source` to `destination`. Fails with
// `InvalidModule` for a pair that names no message and with `DecodingError` for a payload that
// does not decode. A frame parser passes its `limiter`, which then limits the decoding error line.
std::variant<ParsedMessage, ProtoParseError> parse_message(std::uint8_t source,
                                                           std::uint8_t destination,
                                                           std::span<const std::uint8_t> payload,
                                                           log::LineLimiter* limiter = nullptr);

// {"<variant name>":<message JSON>}, or the JSON writer's error. Log lines pass options that
// mask the WiFi password; the text handed to Python keeps it.
Result<std::string> parsed_message_to_json(const ParsedMessage& message,
                                           const JsonOptions& options = {});

}  // namespace orvia::proto
