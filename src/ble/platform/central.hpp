// The BLE central as the link logic needs it: adapters with their event stream and scanning,
// peripherals with connect, GATT objects queried from the cache or over the air, characteristic
// read, write and value-changed notifications, and pairing. Implemented over BlueZ (ble/bluez)
// and by an in-process fake (ble/fake). Operations are coroutines on the caller's run time;
// callbacks (value changes) may run on any thread and must only hand data on.
//
// Cancellation: a coroutine may be dropped at any suspension point (its awaiting task was
// aborted); an implementation must then leave its objects usable.
//
// GCC 12 coroutine pitfalls met here: a lambda (or other temporary with a destructor) passed by
// value into a coroutine call inside `co_await` is destroyed twice, and a range-for over a
// temporary loses the temporary at the first suspension in the loop body; name such values first.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ble/platform/types.hpp"

namespace orvia::ble::platform {

// The answer to a GATT listing: a status and, for `Success`, the objects in the platform's order.
template <class T>
struct Listing {
    GattStatus status = GattStatus::Success;
    std::vector<T> items;
};

class GattDescriptor {
  public:
    virtual ~GattDescriptor() = default;
    virtual Uuid uuid() const = 0;
};

class GattCharacteristic {
  public:
    using ValueHandler = std::function<void(Bytes value)>;
    using Token = std::uint64_t;

    virtual ~GattCharacteristic() = default;
    virtual Uuid uuid() const = 0;
    virtual Uuid service_uuid() const = 0;
    // Property bits (`props::`).
    virtual std::uint8_t properties() const = 0;
    // "GattCharacteristic(<object id>)": the object in error texts.
    virtual std::string debug_name() const = 0;

    virtual asio::awaitable<PlatformResult<Listing<std::shared_ptr<GattDescriptor>>>> descriptors(
        CacheMode mode) = 0;
    // Reads the value from the device (never from a cache).
    virtual asio::awaitable<PlatformResult<std::pair<GattStatus, Bytes>>> read() = 0;
    virtual asio::awaitable<PlatformResult<GattStatus>> write(Bytes value, WriteType type) = 0;
    // Registers `handler` for every later value change; it stays registered until removed.
    virtual PlatformResult<Token> add_value_changed(ValueHandler handler) = 0;
    virtual void remove_value_changed(Token token) = 0;
    // Writes the client characteristic configuration (BlueZ: StartNotify / StopNotify). A
    // platform that keeps one notify session per client answers a session it has already, or
    // a stop without one, with `PlatformError::kAlreadyNotifying` or `kNotNotifying`.
    virtual asio::awaitable<PlatformResult<GattStatus>> write_client_configuration(
        ClientConfig value) = 0;
};

class GattService {
  public:
    virtual ~GattService() = default;
    virtual Uuid uuid() const = 0;
    // "GattDeviceService(<object id>)": the object in error texts.
    virtual std::string debug_name() const = 0;
    virtual asio::awaitable<PlatformResult<Listing<std::shared_ptr<GattCharacteristic>>>>
    characteristics(CacheMode mode) = 0;
};

class Peripheral {
  public:
    virtual ~Peripheral() = default;
    virtual BdAddr address() const = 0;
    // What the system knows of the peripheral now; nothing when it has no record of it.
    virtual asio::awaitable<BleResult<std::optional<PeripheralProperties>>> properties() = 0;
    virtual asio::awaitable<BleResult<void>> connect() = 0;
    virtual asio::awaitable<BleResult<void>> disconnect() = 0;
    virtual asio::awaitable<bool> is_connected() = 0;
    // The primary services; the link logic asks with `Cached` (what the connect resolved).
    virtual asio::awaitable<PlatformResult<Listing<std::shared_ptr<GattService>>>> services(
        CacheMode mode) = 0;
    virtual asio::awaitable<PlatformResult<bool>> is_paired() = 0;
    // "Just works" pairing; a platform error when the request could not be made at all.
    virtual asio::awaitable<PlatformResult<PairingStatus>> pair() = 0;

    // The battery level that the system keeps itself where it hides the GATT Battery Service
    // (BlueZ's battery plugin offers it on the device instead). `handler` gets the level the
    // system has first (`changed` false: at once when it has one, else when it appears, a moment
    // after the services resolve), then each change (`changed` true), until removed. The system
    // drops the level when the link goes and offers it again after a connect. Handlers run on
    // any thread (also inside `add_battery_handler`) and must only hand data on.
    using BatteryHandler = std::function<void(std::uint8_t level, bool changed)>;
    virtual std::uint64_t add_battery_handler(BatteryHandler handler) = 0;
    virtual void remove_battery_handler(std::uint64_t token) = 0;
};

// The adapter's events, in arrival order; `next` yields nothing once the stream has ended.
class EventStream {
  public:
    virtual ~EventStream() = default;
    virtual asio::awaitable<std::optional<CentralEvent>> next() = 0;
};

class Adapter {
  public:
    virtual ~Adapter() = default;
    // A line describing the adapter (name and address), for log lines.
    virtual asio::awaitable<BleResult<std::string>> info() = 0;
    virtual asio::awaitable<BleResult<AdapterState>> state() = 0;
    virtual asio::awaitable<BleResult<std::unique_ptr<EventStream>>> events() = 0;
    // Scans for advertisements of peripherals offering one of `services` (all when empty).
    virtual asio::awaitable<BleResult<void>> start_scan(std::vector<Uuid> services) = 0;
    virtual asio::awaitable<BleResult<void>> stop_scan() = 0;
    // The peripheral with this address; `DeviceNotFound` when the adapter has never seen it.
    // Every call for one address yields an object of the same underlying peripheral.
    virtual asio::awaitable<BleResult<std::shared_ptr<Peripheral>>> peripheral(BdAddr address) = 0;
};

class Central {
  public:
    virtual ~Central() = default;
    // The machine's Bluetooth LE adapters, the default one first.
    virtual asio::awaitable<BleResult<std::vector<std::shared_ptr<Adapter>>>> adapters() = 0;
};

}  // namespace orvia::ble::platform
