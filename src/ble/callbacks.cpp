/*
 * Defines the slots that hold the BLE layer's callbacks, along with functions that log an adapter
 * or connection state change and pass it to its slot. Text forms of a connection state and of
 * device information sit beside them.
 */
#include "ble/callbacks.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "log/targets.hpp"

namespace orvia::ble {

constexpr std::string_view kCallbacksTarget = log::target::ble_callbacks;

std::string_view to_string(ConnectionState state) {
    switch (state) {
        case ConnectionState::Connecting: return "Connecting";
        case ConnectionState::Connected: return "Connected";
        case ConnectionState::Disconnecting: return "Disconnecting";
        // Shares the return below with values outside the enumeration. Without a default label,
        // compilers can warn when a new state isn't handled.
        case ConnectionState::Disconnected: break;
    }
    return "Disconnected";
}

std::string debug_text(const DeviceInfo& info) {
    // Doubled braces are fmt's escape for a single literal brace.
    return fmt::format(
        "BLEDeviceInfo {{ manufacturer: {}, model: {}, serial: {}, hardware: {}, firmware: {} }}",
        debug_quoted(info.manufacturer), debug_quoted(info.model), debug_quoted(info.serial), debug_quoted(info.hardware),
        debug_quoted(info.firmware));
}

ORVIA_DEFINE_SLOT(AdapterStateCallback, ADAPTER_STATE_CALLBACK)
ORVIA_DEFINE_SLOT(ConnectionStateCallback, CONNECTION_STATE_CALLBACK)
ORVIA_DEFINE_SLOT(ReceivedDataCallback, RECEIVED_DATA_CALLBACK)
ORVIA_DEFINE_SLOT(BatteryLevelCallback, BATTERY_LEVEL_CALLBACK)
ORVIA_DEFINE_SLOT(ScanResultCallback, SCAN_RESULT_CALLBACK)
ORVIA_DEFINE_SLOT(ScanResultCallback, DEVICE_DISCOVERED_CALLBACK)
ORVIA_DEFINE_SLOT(DeviceInfoCallback, DEVICE_INFO_CALLBACK)

void clear_scan_result_callback() { SCAN_RESULT_CALLBACK().clear(); }
// Scan results and discovered devices share a callback type but have separate slots, so clearing
// one leaves the other set.
void clear_device_discovered_callback() { DEVICE_DISCOVERED_CALLBACK().clear(); }

void run_adapter_state_callback(AdapterState state) {
    log::info(kCallbacksTarget, "run_adapter_state_callback: {}", to_string(state));
    // Fetched once, so the test and the call use the same callable.
    if (auto callable = ADAPTER_STATE_CALLBACK().get()) {
        (*callable)(state);
    } else {
        log::error(kCallbacksTarget, "Adapter state callback is not set");
    }
}

void run_connection_state_callback(const BdAddr& address, ConnectionState state) {
    log::debug(kCallbacksTarget, "run_connection_state_callback: {}, {}", address.to_string(),
               to_string(state));
    // Calls through the slot itself, so this function doesn't test for an unset callback as the
    // adapter one does. The receiver gets the address as text.
    CONNECTION_STATE_CALLBACK()(address.to_string(), state);
}

}  // namespace orvia::ble
