// The BLE link's report slots: four of the core (adapter state, connection state, received data,
// battery level), each a reader-writer lock around an optional callable, and three of the library
// (scan result, device discovered, device information), each a mutex around one. Whoever reports
// copies the callable out under the lock and calls it after releasing it, so a callable may
// replace or clear any slot, and a setter never waits for a running callable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ble/platform/types.hpp"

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

// One process-wide slot around an optional callable of type F; `Lock` is the slot's lock type.
template <class F, class Lock>
class CallbackSlot {
  public:
    using Callable = F;

    void set(F callable) {
        auto next = std::make_shared<const F>(std::move(callable));
        std::unique_lock lock(mutex_);
        next.swap(callable_);
        // The previous callable is released here, after the lock.
        lock.unlock();
    }
    void clear() {
        std::shared_ptr<const F> previous;
        std::unique_lock lock(mutex_);
        previous.swap(callable_);
        lock.unlock();
    }
    // The callable, or null; the caller calls it with no lock held.
    std::shared_ptr<const F> get() const {
        if constexpr (std::is_same_v<Lock, std::shared_mutex>) {
            std::shared_lock lock(mutex_);
            return callable_;
        } else {
            std::lock_guard lock(mutex_);
            return callable_;
        }
    }

  private:
    mutable Lock mutex_;
    std::shared_ptr<const F> callable_;
};

template <class F>
using CoreSlot = CallbackSlot<F, std::shared_mutex>;
template <class F>
using LibrarySlot = CallbackSlot<F, std::mutex>;

// The slots, created empty on first use and never destroyed.
CoreSlot<AdapterStateCallback>& ADAPTER_STATE_CALLBACK();
CoreSlot<ConnectionStateCallback>& CONNECTION_STATE_CALLBACK();
CoreSlot<ReceivedDataCallback>& RECEIVED_DATA_CALLBACK();
CoreSlot<BatteryLevelCallback>& BATTERY_LEVEL_CALLBACK();
LibrarySlot<ScanResultCallback>& SCAN_RESULT_CALLBACK();
LibrarySlot<ScanResultCallback>& DEVICE_DISCOVERED_CALLBACK();
LibrarySlot<DeviceInfoCallback>& DEVICE_INFO_CALLBACK();

void clear_scan_result_callback();
void clear_device_discovered_callback();

// Logs "run_adapter_state_callback: <state>", then calls the adapter-state callable or logs
// "Adapter state callback is not set".
void run_adapter_state_callback(AdapterState state);
// Logs "run_connection_state_callback: <address>, <state>" at debug level, then calls the
// connection-state callable, if any, with the address text.
void run_connection_state_callback(const BdAddr& address, ConnectionState state);

}  // namespace orvia::ble
