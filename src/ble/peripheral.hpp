// The link's own layer over a platform peripheral: the service table that discovery fills
// (services, characteristics and descriptors; over-the-air queries with a deadline and a cached
// fallback), characteristic read, write and subscribe that pair the device once when the link
// lacks pairing and then try again, the notification stream that subscriptions publish to, and
// the lock that keeps the chunks of one written buffer together.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ble/platform/central.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"

namespace orvia::ble {

// The standard Battery Service and its Battery Level characteristic.
inline constexpr Uuid kBatteryService = Uuid::from_u16(0x180F);
inline constexpr Uuid kBatteryLevel = Uuid::from_u16(0x2A19);

// How long one over-the-air GATT query may take before the cache is asked instead.
inline constexpr std::chrono::seconds UNCACHED_QUERY_TIMEOUT{5};

// One value change of a subscribed characteristic.
struct Notification {
    Uuid uuid;
    Uuid service_uuid;
    Bytes value;
    // The value as first read rather than changed (a battery level that the system keeps itself
    // and offers a moment after the connect): logged, not reported.
    bool read = false;
};

// A characteristic as discovery recorded it. Ordered by UUID, then service UUID, then
// properties: the order of a peripheral's characteristic set.
struct Characteristic {
    Uuid uuid;
    Uuid service_uuid;
    std::uint8_t properties = 0;
    std::vector<Uuid> descriptors;

    // Characteristic { uuid: ..., service_uuid: ..., properties: WRITE | NOTIFY, descriptors: {...} }
    std::string debug() const;
    friend bool operator<(const Characteristic& a, const Characteristic& b) {
        if (a.uuid != b.uuid) return a.uuid < b.uuid;
        if (a.service_uuid != b.service_uuid) return a.service_uuid < b.service_uuid;
        return a.properties < b.properties;
    }
};

// Whether a failed platform operation means that the link lacks pairing: ATT "insufficient
// encryption" codes, or a message that mentions encryption or something insufficient.
bool is_pairing_needed(const PlatformError& error);

class Peripheral {
  public:
    explicit Peripheral(std::shared_ptr<platform::Peripheral> platform);

    BdAddr address() const { return address_; }
    asio::awaitable<BleResult<std::optional<PeripheralProperties>>> properties();
    asio::awaitable<BleResult<void>> connect();
    asio::awaitable<BleResult<void>> disconnect();
    // Whether the platform has a link to the peripheral now.
    asio::awaitable<bool> is_connected() { co_return co_await platform_->is_connected(); }

    // Reads the GATT database into the service table; services already in it are not queried
    // again. `NotConnected` before a connect.
    asio::awaitable<BleResult<void>> discover_services();
    // Every characteristic of the service table, in set order.
    std::vector<Characteristic> characteristics() const;

    asio::awaitable<BleResult<Bytes>> read(const Characteristic& characteristic);
    asio::awaitable<BleResult<void>> write(const Characteristic& characteristic, Bytes value,
                                           WriteType type);
    // Afterwards every value change of the characteristic is published on the notification
    // stream. A notify session that the platform keeps for this client already counts as made.
    asio::awaitable<BleResult<void>> subscribe(const Characteristic& characteristic);
    // Publishes the battery level that the system keeps itself (where it hides the GATT Battery
    // Service) as Battery Level values: the first as read, each change as a notification.
    void follow_system_battery();
    // Ends the notify sessions that `subscribe` made and stops following the system's battery
    // level; a session that the platform no longer has counts as ended, other failures are
    // only logged.
    asio::awaitable<void> unsubscribe();

    // A receiver of every notification published from now on.
    runtime::broadcast::Receiver<Notification> notifications() const;

    // Held by a writer across all chunks of one buffer, so buffers never interleave.
    runtime::AsyncMutex<char>& write_lock() { return write_lock_; }

  private:
    struct CharacteristicEntry;
    struct ServiceEntry {
        Uuid uuid;
        std::map<Uuid, std::shared_ptr<CharacteristicEntry>> characteristics;
    };
    struct ConnectionRecord {
        std::vector<std::shared_ptr<platform::GattService>> services;
    };
    enum class Operation { Read, Write, Subscribe };

    BleResult<std::shared_ptr<CharacteristicEntry>> entry(const Characteristic& characteristic,
                                                          Operation operation) const;
    asio::awaitable<BleResult<void>> pair_if_needed();
    template <class T, class Attempt>
    asio::awaitable<BleResult<T>> with_pairing(Operation operation, const Attempt& attempt);
    asio::awaitable<std::optional<ServiceEntry>> discover_service(
        std::shared_ptr<platform::GattService> service);

    std::shared_ptr<platform::Peripheral> platform_;
    BdAddr address_;
    runtime::AsyncMutex<std::optional<ConnectionRecord>> connection_;
    mutable std::shared_mutex table_mutex_;
    std::map<Uuid, ServiceEntry> services_;
    std::shared_ptr<runtime::broadcast::Sender<Notification>> notifier_;
    std::mutex battery_mutex_;
    std::optional<std::uint64_t> battery_token_;  // the system battery level handler
    runtime::AsyncMutex<char> write_lock_;
};

// An adapter of the link: the platform adapter and the one `Peripheral` per address that the
// link has looked up through it (their service tables and streams outlive single operations).
class Adapter {
  public:
    explicit Adapter(std::shared_ptr<platform::Adapter> platform) : platform_(std::move(platform)) {}

    platform::Adapter& platform() const { return *platform_; }
    bool same_as(const Adapter& other) const { return platform_ == other.platform_; }
    // The adapter's peripheral with this address ("Device not found" when it never saw it).
    asio::awaitable<BleResult<std::shared_ptr<Peripheral>>> find_peripheral(BdAddr address);

  private:
    std::shared_ptr<platform::Adapter> platform_;
    std::mutex mutex_;
    std::map<BdAddr, std::shared_ptr<Peripheral>> peripherals_;
};

}  // namespace orvia::ble
