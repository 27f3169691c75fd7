// Values shared by every BLE central backend and the link logic above it: addresses, UUIDs,
// characteristic property bits, advertisement properties, adapter events and the error kinds.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/expected.hpp"

namespace orvia::ble {

using Bytes = std::vector<std::uint8_t>;

// The value of one hexadecimal digit of either case, or -1.
int hex_digit(char c);
// `text` in double quotes, quotes and backslashes escaped: how debug forms show a text.
std::string debug_quoted(std::string_view text);

// A peripheral's Bluetooth address, its six bytes in the order they are written (first pair
// first). Its text is six upper-case two-digit pairs joined by ":".
struct BdAddr {
    std::array<std::uint8_t, 6> bytes{};

    std::string to_string() const;
    friend bool operator==(const BdAddr&, const BdAddr&) = default;
    friend auto operator<=>(const BdAddr&, const BdAddr&) = default;
};

// A 128-bit UUID, bytes in the order of its canonical text.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A 16-bit assigned number on the Bluetooth base UUID 0000xxxx-0000-1000-8000-00805f9b34fb.
    static constexpr Uuid from_u16(std::uint16_t short_uuid) {
        Uuid uuid{{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5f,
                   0x9b, 0x34, 0xfb}};
        uuid.bytes[2] = static_cast<std::uint8_t>(short_uuid >> 8);
        uuid.bytes[3] = static_cast<std::uint8_t>(short_uuid & 0xff);
        return uuid;
    }
    // The hyphenated 8-4-4-4-12 form, either case, without braces or prefix; nothing when the
    // text has another shape. (The four accepted input forms are parsed by the link logic.)
    static std::optional<Uuid> from_hyphenated(std::string_view text);

    // Lower-case hyphenated 36-character form.
    std::string to_string() const;
    // The 16-bit or 32-bit short form ("2a19") on the Bluetooth base UUID, else the full form.
    std::string to_short_string() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// GATT characteristic property bits (Bluetooth Core).
namespace props {
inline constexpr std::uint8_t kBroadcast = 0x01;
inline constexpr std::uint8_t kRead = 0x02;
inline constexpr std::uint8_t kWriteWithoutResponse = 0x04;
inline constexpr std::uint8_t kWrite = 0x08;
inline constexpr std::uint8_t kNotify = 0x10;
inline constexpr std::uint8_t kIndicate = 0x20;
inline constexpr std::uint8_t kAuthenticatedSignedWrites = 0x40;
inline constexpr std::uint8_t kExtendedProperties = 0x80;
}  // namespace props

enum class WriteType : std::uint8_t { WithResponse = 0, WithoutResponse = 1 };

// Values of the client characteristic configuration descriptor.
enum class ClientConfig : std::uint8_t { None = 0, Notify = 1, Indicate = 2 };

// Where a GATT query is answered from: the system's attribute cache, or the device over the air.
enum class CacheMode : std::uint8_t { Cached = 0, Uncached = 1 };

// Outcome of a completed GATT operation.
enum class GattStatus : std::uint8_t { Success = 0, Unreachable = 1, ProtocolError = 2, AccessDenied = 3 };

// "GattCommunicationStatus(n)".
std::string to_string(GattStatus status);

// Outcome of a pairing request; `Paired` and `AlreadyPaired` are success, every other value a
// failure (platform numbering, e.g. 19 for a failed authentication).
struct PairingStatus {
    static constexpr std::int32_t kPaired = 0;
    static constexpr std::int32_t kAlreadyPaired = 3;
    std::int32_t value = kPaired;

    bool succeeded() const { return value == kPaired || value == kAlreadyPaired; }
    // "DevicePairingResultStatus(n)".
    std::string to_string() const;
};

enum class AdapterState : std::uint8_t { Unknown = 0, PoweredOn = 1, PoweredOff = 2 };
std::string_view to_string(AdapterState state);

// What an advertisement (and the system's record of a peripheral) says about it.
struct PeripheralProperties {
    BdAddr address;
    std::optional<std::string> local_name;
    std::optional<std::int16_t> rssi;
    std::optional<std::int16_t> tx_power_level;
    std::map<std::uint16_t, Bytes> manufacturer_data;
    std::map<Uuid, Bytes> service_data;
    std::vector<Uuid> services;
};

// Events of an adapter's event stream.
namespace event {
struct StateUpdate { AdapterState state; };
struct DeviceDiscovered { BdAddr address; };
struct DeviceUpdated { BdAddr address; };
struct DeviceConnected { BdAddr address; };
struct DeviceDisconnected { BdAddr address; };
struct ManufacturerDataAdvertisement {
    BdAddr address;
    std::map<std::uint16_t, Bytes> manufacturer_data;
};
struct ServiceDataAdvertisement {
    BdAddr address;
    std::map<Uuid, Bytes> service_data;
};
struct ServicesAdvertisement {
    BdAddr address;
    std::vector<Uuid> services;
};
}  // namespace event

using CentralEvent =
    std::variant<event::StateUpdate, event::DeviceDiscovered, event::DeviceUpdated,
                 event::DeviceConnected, event::DeviceDisconnected,
                 event::ManufacturerDataAdvertisement, event::ServiceDataAdvertisement,
                 event::ServicesAdvertisement>;

// Error of the BLE central layer: a kind and, for some kinds, a payload.
struct BleError {
    enum class Kind : std::uint8_t {
        PermissionDenied,
        DeviceNotFound,
        NotConnected,
        UnexpectedCallback,
        UnexpectedCharacteristic,
        NoSuchCharacteristic,
        NoAdapterAvailable,
        NotSupported,  // text
        TimedOut,      // duration
        Uuid,          // reason
        InvalidBDAddr, // reason
        RuntimeError,  // text
        Other,         // text
    };
    Kind kind = Kind::Other;
    std::string text;                    // payload of NotSupported, Uuid, InvalidBDAddr, RuntimeError, Other
    std::chrono::milliseconds duration{};  // payload of TimedOut

    static BleError other(std::string text) { return {Kind::Other, std::move(text), {}}; }
    static BleError not_supported(std::string text) { return {Kind::NotSupported, std::move(text), {}}; }
    static BleError of(Kind kind) { return {kind, {}, {}}; }

    // "Device not found", "The operation is not supported: {}", the text of Other, ...
    std::string to_string() const;
    // Kind name, with the payload quoted in parentheses: Other("..."), DeviceNotFound.
    std::string debug() const;
};

// Error of one platform call: a 32-bit code (ATT errors as 0x806500nn, where nn is the ATT error
// code) and the platform's message, possibly empty.
struct PlatformError {
    std::uint32_t code = 0;
    std::string message;
    // The call that starts the operation failed (as opposed to the started operation failing);
    // only a failed operation can lead to pairing.
    bool at_start = false;

    // A client configuration write that finds the client's notify session as it asks: a
    // platform that keeps one session per client and characteristic across disconnections
    // refuses a second one (or one still starting) and a stop without one.
    static constexpr std::uint32_t kAlreadyNotifying = 0x800700B7;  // "already exists"
    static constexpr std::uint32_t kNotNotifying = 0x8007139F;      // "invalid state"

    // "message (0x8065000F)", or the code alone without a message.
    std::string display() const;
    // Error { code: HRESULT(0x8065000F), message: "..." }
    std::string debug() const;
};

template <class T>
using BleResult = Expected<T, BleError>;
template <class T>
using PlatformResult = Expected<T, PlatformError>;

}  // namespace orvia::ble
