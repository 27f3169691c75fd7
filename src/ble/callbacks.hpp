// The BLE link's report slots: four of the core (adapter state, connection state, received data,
// battery level) and three of the library (scan result, device discovered, device information).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ble/platform/types.hpp"
#include "common/slot.hpp"

namespace orvia::ble {

enum class ConnectionState : std::uint8_t { Connecting = 0, Connected = 1, Disconnecting = 2, Disconnected = 3 };
std::string_view to_string(ConnectionState state);

// What a scan-result and a device-discovered report carry.
struct ScanRecord {
    std::string id;
    std::string name;
    std::int16_t rssi = 0;
    bool is_in_pairing_mode = false;
    std::uint8_t battery_level = 0;
};

// The five Device Information texts read after a connect.
struct DeviceInfo {
    std::string manufacturer;
    std::string model;
    std::string serial;
    std::string hardware;
    std::string firmware;
};
// BLEDeviceInfo { manufacturer: "...", model: "...", serial: "...", hardware: "...", firmware: "..." }
std::string debug_text(const DeviceInfo& info);

using AdapterStateCallback = std::function<void(AdapterState)>;
using ConnectionStateCallback = std::function<void(std::string id, ConnectionState)>;
using ReceivedDataCallback = std::function<void(std::string id, Bytes data)>;
using BatteryLevelCallback = std::function<void(std::string id, std::uint8_t level)>;
using ScanResultCallback = std::function<void(ScanRecord)>;
using DeviceInfoCallback = std::function<void(std::string id, DeviceInfo)>;

// The slots, created empty on first use and never destroyed.
Slot<AdapterStateCallback>& ADAPTER_STATE_CALLBACK();
Slot<ConnectionStateCallback>& CONNECTION_STATE_CALLBACK();
Slot<ReceivedDataCallback>& RECEIVED_DATA_CALLBACK();
Slot<BatteryLevelCallback>& BATTERY_LEVEL_CALLBACK();
Slot<ScanResultCallback>& SCAN_RESULT_CALLBACK();
Slot<ScanResultCallback>& DEVICE_DISCOVERED_CALLBACK();
Slot<DeviceInfoCallback>& DEVICE_INFO_CALLBACK();

void clear_scan_result_callback();
void clear_device_discovered_callback();

// Logs "run_adapter_state_callback: <state>", then calls the adapter-state callable or logs
// "Adapter state callback is not set".
void run_adapter_state_callback(AdapterState state);
// Logs "run_connection_state_callback: <address>, <state>" at debug level, then calls the
// connection-state callable, if any, with the address text.
void run_connection_state_callback(const BdAddr& address, ConnectionState state);

}  // namespace orvia::ble
