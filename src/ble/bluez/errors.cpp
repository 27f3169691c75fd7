/*
 * Translates the name and message of a D-Bus error into the error types of the central layer, with
 * a fallback in each translator for names it doesn't list. GATT failures go through
 * platform_error, which first asks att_error_of for an ATT code behind the reply and consults its
 * own table only when there is none. notify_error starts from that result and replaces just the
 * code, keeping the text. The connection and pairing translators work from the name alone to
 * choose their result. No function keeps state between calls.
 */
#include "ble/bluez/errors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string_view>
#include <utility>

namespace orvia::ble::bluez {
namespace {

constexpr std::string_view kBluezError = "org.bluez.Error.";
constexpr std::uint8_t kInsufficientAuthorization = 0x08;
constexpr std::uint8_t kInsufficientEncryption = 0x0F;

std::string lower(std::string_view text) {
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F may have.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

std::string text_of(const DbusError& error) {
    // An empty message yields the bare name, without a dangling colon.
    return error.message.empty() ? error.name : error.name + ": " + error.message;
}

std::string_view att_error_name(std::uint8_t code) {
    switch (code) {
        case 0x02: return "Read Not Permitted";
        case 0x03: return "Write Not Permitted";
        case 0x05: return "Insufficient Authentication";
        case 0x08: return "Insufficient Authorization";
        case 0x0C: return "Insufficient Encryption Key Size";
        case 0x0F: return "Insufficient Encryption";
        // Codes without a name here share this text; the number itself still reaches the caller in
        // platform_error's code, such as 0x8065000E for 0x0E.
        default: return "ATT error";
    }
}

// "... ATT error: 0x0f" → 0x0F.
std::optional<std::uint8_t> att_code_in(std::string_view message) {
    constexpr std::string_view kMarker = "ATT error: 0x";
    const auto at = message.find(kMarker);
    if (at == std::string_view::npos) return std::nullopt;
    // The start is at most the message's length, so substr can't throw; it returns fewer than two
    // characters when the message ends early.
    const auto digits = message.substr(at + kMarker.size(), 2);
    std::uint8_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // Both characters must be hex digits: "0f" gives 15, while "0" fails the length test and "0g"
    // stops after one digit, which the end test catches.
    if (ec != std::errc{} || end != digits.data() + digits.size() || digits.size() != 2) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::uint8_t> att_error_of(const DbusError& error) {
    // A code spelled out in the message is the most exact evidence, so it wins over what the error
    // name suggests.
    if (auto code = att_code_in(error.message)) return code;
    if (error.name == "org.bluez.Error.NotAuthorized") return kInsufficientAuthorization;
    if (error.name == "org.bluez.Error.NotPermitted") {
        // BlueZ answers "Not paired" for insufficient authentication, encryption and key size.
        const auto text = lower(error.message);
        // "Not paired" is lowered to "not paired", matches "paired" and yields 0x0F. The stem
        // "authenticat" covers both "authentication" and "authenticated". A message with none of
        // these words, such as "Read not permitted", yields no ATT code, and platform_error then
        // reports access denied.
        for (const auto word : {"paired", "authenticat", "encrypt", "insufficient"}) {
            if (contains(text, word)) return kInsufficientEncryption;
        }
    }
    return std::nullopt;
}

PlatformError platform_error(const DbusError& error) {
    if (auto att = att_error_of(error)) {
        // For NotPermitted with "Not paired", the code is 0x80650000 | 0x0F = 0x8065000F and the
        // text "Insufficient Encryption (org.bluez.Error.NotPermitted: Not paired)".
        return PlatformError{0x80650000u | *att, fmt::format("{} ({})", att_error_name(*att), text_of(error)),
                             false};
    }
    static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 9> kCodes{{
        {"org.bluez.Error.NotConnected", 0x8007048Fu},          // device not connected
        {"org.bluez.Error.NotPermitted", 0x80070005u},          // access denied
        {"org.freedesktop.DBus.Error.AccessDenied", 0x80070005u},
        {"org.bluez.Error.NotSupported", 0x80004001u},          // not implemented
        {"org.bluez.Error.InProgress", 0x800700AAu},            // busy
        {"org.freedesktop.DBus.Error.NoReply", 0x800705B4u},    // timeout
        {"org.freedesktop.DBus.Error.Timeout", 0x800705B4u},
        {"org.freedesktop.DBus.Error.UnknownObject", 0x80070490u},  // element not found
        {"org.freedesktop.DBus.Error.ServiceUnknown", 0x8007048Fu},
    }};
    std::uint32_t code = 0x80004005u;  // unspecified failure
    // The names in the table are distinct, so at most one entry replaces the default. NotPermitted
    // gets this far only when att_error_of found no security reason in its message.
    for (const auto& [name, value] : kCodes) {
        if (error.name == name) code = value;
    }
    return PlatformError{code, text_of(error), false};
}

PlatformError notify_error(const DbusError& error, bool start) {
    PlatformError out = platform_error(error);
    const bool failed = error.name == "org.bluez.Error.Failed";
    // InProgress counts as already notifying only on a start; on a stop it keeps the busy code
    // 0x800700AA from platform_error. The messages are compared whole and case-sensitively, since
    // Failed is also BlueZ's name for unrelated failures.
    if (start && ((failed && error.message == "Already notifying") || error.name == "org.bluez.Error.InProgress")) {
        out.code = PlatformError::kAlreadyNotifying;
    } else if (!start && failed &&
               (error.message == "Not notifying" || error.message == "No notify session started")) {
        out.code = PlatformError::kNotNotifying;
    }
    return out;
}

BleError ble_error(const DbusError& error, std::chrono::milliseconds timeout) {
    using Kind = BleError::Kind;
    const std::string_view name = error.name;
    if (name == "org.bluez.Error.NotConnected") return BleError::of(Kind::NotConnected);
    if (name == "org.freedesktop.DBus.Error.UnknownObject") return BleError::of(Kind::DeviceNotFound);
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
        return BleError::of(Kind::NoAdapterAvailable);
    }
    // The message plays no part here, so NotPermitted means a refusal even when it says "Not
    // paired", unlike in platform_error.
    if (name == "org.freedesktop.DBus.Error.AccessDenied" || name == "org.bluez.Error.NotAuthorized" ||
        name == "org.bluez.Error.NotPermitted") {
        return BleError::of(Kind::PermissionDenied);
    }
    if (name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout") {
        BleError out = BleError::of(Kind::TimedOut);
        // The reply doesn't say how long the call waited, so the caller's timeout is reported.
        out.duration = timeout;
        return out;
    }
    if (name == "org.bluez.Error.NotSupported") return BleError::not_supported(text_of(error));
    return BleError::other(text_of(error));
}

std::optional<PairingStatus> pairing_status(const DbusError& error) {
    // Numbered as the pairing statuses every backend reports.
    static constexpr std::array<std::pair<std::string_view, std::int32_t>, 7> kStatuses{{
        {"AlreadyExists", PairingStatus::kAlreadyPaired},
        {"NotReady", 1},                 // not ready to pair
        {"AuthenticationTimeout", 7},
        {"AuthenticationRejected", 8},   // authentication not allowed
        {"AuthenticationFailed", 9},
        {"AuthenticationCanceled", 14},  // pairing cancelled
        {"InProgress", 15},              // operation already in progress
    }};
    const std::string_view name = error.name;
    // An error from outside BlueZ, such as org.freedesktop.DBus.Error.NoReply, says nothing about
    // the pairing's outcome; returning nothing lets the caller treat it as a failed call.
    if (!name.starts_with(kBluezError)) return std::nullopt;
    const auto reason = name.substr(kBluezError.size());
    for (const auto& [bluez_name, value] : kStatuses) {
        if (reason == bluez_name) return PairingStatus{value};
    }
    // Any other BlueZ reason, for example ConnectionAttemptFailed, still means that the pairing
    // request was answered and failed.
    return PairingStatus{19};  // failed
}

}  // namespace orvia::ble::bluez
