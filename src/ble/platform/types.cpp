/*
 * Turns the BLE value types into text and parses hyphenated UUIDs. Errors have two renderings:
 * `to_string` or `display` gives the wording for a reader, while `debug` shows the kind or code,
 * with text payloads passed through `quoted`. `from_hyphenated` accepts what `Uuid::to_string`
 * writes, so the two round-trip. The functions keep no state between calls.
 */
#include "ble/platform/types.hpp"

#include <fmt/format.h>

namespace orvia::ble {
namespace {

// The -1 for any other character lets `from_hyphenated` test both digits of a pair before
// combining them.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `text` quoted with quotes and backslashes escaped, as debug forms print texts.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // Without the escape, a text ending in a backslash would seem to escape the closing quote.
        // Other characters, line breaks included, pass through unchanged.
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

std::string BdAddr::to_string() const {
    return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", bytes[0], bytes[1], bytes[2],
                       bytes[3], bytes[4], bytes[5]);
}

std::optional<Uuid> Uuid::from_hyphenated(std::string_view text) {
    // This check keeps `text[i + 1]` below in range: the groups have even lengths, so the last
    // pair starts at index 34. It also fixes the digit count at 32, which fills the 16 bytes
    // exactly.
    if (text.size() != 36) return std::nullopt;
    Uuid uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        // The hyphens of the 8-4-4-4-12 form sit at these indexes; a hyphen elsewhere fails as a
        // hex digit.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int high = hex_value(text[i]);
        const int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example, '1' and '8' give 1 << 4 | 8 = 0x18.
        uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return uuid;
}

std::string Uuid::to_string() const {
    const auto& b = bytes;
    return fmt::format(
        "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
        b[14], b[15]);
}

std::string Uuid::to_short_string() const {
    Uuid base = from_u16(0);
    bool on_base = true;
    // A short form can carry only bytes 0 to 3, so the other twelve must equal the base UUID's or
    // the full form is needed.
    for (std::size_t i = 4; i < 16; ++i) on_base = on_base && bytes[i] == base.bytes[i];
    if (!on_base) return to_string();
    // 0000180f-... on the base gives "180f", while 0001180f-... needs the 32-bit form "0001180f".
    if (bytes[0] == 0 && bytes[1] == 0) return fmt::format("{:02x}{:02x}", bytes[2], bytes[3]);
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::string to_string(GattStatus status) {
    return fmt::format("GattCommunicationStatus({})", static_cast<int>(status));
}

std::string PairingStatus::to_string() const {
    return fmt::format("DevicePairingResultStatus({})", value);
}

std::string_view to_string(AdapterState state) {
    switch (state) {
        case AdapterState::PoweredOn: return "PoweredOn";
        case AdapterState::PoweredOff: return "PoweredOff";
        // Leaves the switch for the shared fallback, which also covers a value outside the
        // enumerators.
        case AdapterState::Unknown: break;
    }
    return "Unknown";
}

namespace {

// Supplies the names for `debug`; `to_string` has its own wording, so a new kind needs a case in
// both switches.
std::string_view kind_name(BleError::Kind kind) {
    using K = BleError::Kind;
    switch (kind) {
        case K::PermissionDenied: return "PermissionDenied";
        case K::DeviceNotFound: return "DeviceNotFound";
        case K::NotConnected: return "NotConnected";
        case K::UnexpectedCallback: return "UnexpectedCallback";
        case K::UnexpectedCharacteristic: return "UnexpectedCharacteristic";
        case K::NoSuchCharacteristic: return "NoSuchCharacteristic";
        case K::NoAdapterAvailable: return "NoAdapterAvailable";
        case K::NotSupported: return "NotSupported";
        case K::TimedOut: return "TimedOut";
        case K::Uuid: return "Uuid";
        case K::InvalidBDAddr: return "InvalidBDAddr";
        case K::RuntimeError: return "RuntimeError";
        case K::Other: break;
    }
    return "Other";
}

}  // namespace

std::string BleError::to_string() const {
    using K = Kind;
    switch (kind) {
        case K::PermissionDenied: return "Permission denied";
        case K::DeviceNotFound: return "Device not found";
        case K::NotConnected: return "Not connected";
        case K::UnexpectedCallback: return "Unexpected callback";
        case K::UnexpectedCharacteristic: return "Unexpected characteristic";
        case K::NoSuchCharacteristic: return "No such characteristic";
        case K::NoAdapterAvailable: return "No Bluetooth adapter available";
        case K::NotSupported: return "The operation is not supported: " + text;
        case K::TimedOut: return fmt::format("Timed out after {}ms", duration.count());
        case K::Uuid: return "Error parsing UUID: " + text;
        case K::InvalidBDAddr: return "Invalid Bluetooth address: " + text;
        case K::RuntimeError: return "Runtime Error: " + text;
        case K::Other: break;
    }
    return text;
}

// The kinds listed first carry `text`, and `TimedOut` carries `duration`. A new kind with a
// payload must be added to its group, since the default prints the name alone and drops the
// payload.
std::string BleError::debug() const {
    switch (kind) {
        case Kind::NotSupported:
        case Kind::Uuid:
        case Kind::InvalidBDAddr:
        case Kind::RuntimeError:
        case Kind::Other:
            return fmt::format("{}({})", kind_name(kind), quoted(text));
        case Kind::TimedOut:
            return fmt::format("TimedOut({}ms)", duration.count());
        default:
            return std::string(kind_name(kind));
    }
}

std::string PlatformError::display() const {
    // Zero-padded to eight digits, so code 5 shows as 0x00000005.
    const std::string code_text = fmt::format("0x{:08X}", code);
    return message.empty() ? code_text : message + " (" + code_text + ")";
}

std::string PlatformError::debug() const {
    // The doubled braces are fmt's escape for literal ones. An empty message still shows, as "".
    return fmt::format("Error {{ code: HRESULT(0x{:08X}), message: {} }}", code, quoted(message));
}

}  // namespace orvia::ble
