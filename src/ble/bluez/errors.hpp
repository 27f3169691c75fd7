// BlueZ's D-Bus error replies as the BLE central layer reports them: GATT operations fail with a
// platform error whose code says what happened (ATT errors as 0x806500nn, so that "the link
// lacks pairing" reads the same as on any other backend), connection-level calls with a
// `BleError` kind, pairing with a pairing status.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ble/platform/types.hpp"

namespace orvia::ble::bluez {

// A D-Bus error reply (or a failure to send the call): its name, e.g.
// "org.bluez.Error.NotPermitted", and its message.
struct DbusError {
    std::string name;
    std::string message;
};

// The ATT error code that a BlueZ GATT error reply stands for, when it names one: the security
// refusals (not paired, insufficient authentication, authorisation, encryption or key size) and
// "Operation failed with ATT error: 0xNN".
std::optional<std::uint8_t> att_error_of(const DbusError& error);

// A GATT operation's failure: ATT errors as 0x806500nn with the ATT error's name before BlueZ's
// text, other failures with a system error code.
PlatformError platform_error(const DbusError& error);

// A failed StartNotify (`start`) or StopNotify. BlueZ keeps one notify session per client and
// characteristic, also across a disconnection: it refuses a second one ("Already notifying", or
// InProgress while one starts) and a stop without one ("Not notifying", or "No notify session
// started"); those get `PlatformError::kAlreadyNotifying` and `kNotNotifying`.
PlatformError notify_error(const DbusError& error, bool start);

// A failed connect, disconnect, scan or adapter call; `timeout` is what the call waited.
BleError ble_error(const DbusError& error, std::chrono::milliseconds timeout);

// The pairing status a failed Pair reply stands for; nothing when the request could not be
// made at all (no such device, no answer, no BlueZ).
std::optional<PairingStatus> pairing_status(const DbusError& error);

}  // namespace orvia::ble::bluez
