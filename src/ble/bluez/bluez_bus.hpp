// One connection to BlueZ: the bus thread, the mirror of BlueZ's objects it keeps up to date,
// the adapters' event streams and the characteristics' value handlers it feeds, and the
// pairing agent it exports.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ble/bluez/bus_loop.hpp"
#include "ble/bluez/objects.hpp"
#include "ble/platform/types.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/watch.hpp"

namespace orvia::ble::bluez {

class BluezBus : public std::enable_shared_from_this<BluezBus> {
  public:
    using ValueHandler = std::function<void(Bytes)>;

    // Connects, starts mirroring BlueZ's objects and registers the agent; an error when there is
    // no system bus or BlueZ does not answer on it.
    static asio::awaitable<DbusResult<std::shared_ptr<BluezBus>>> open();
    ~BluezBus();

    BusLoop& loop() { return *loop_; }
    bool alive() const { return loop_->alive(); }

    // Copies out of the mirror.
    std::vector<std::pair<std::string, AdapterRecord>> adapters() const;
    std::optional<AdapterRecord> adapter(const std::string& path) const;
    std::optional<DeviceRecord> device(const std::string& path) const;
    std::optional<std::string> device_path(const std::string& adapter, const BdAddr& address) const;
    // Children of an object, in object-path (handle) order.
    std::vector<std::pair<std::string, ServiceRecord>> services_of(const std::string& device) const;
    std::vector<std::pair<std::string, CharacteristicRecord>> characteristics_of(
        const std::string& service) const;
    std::vector<std::pair<std::string, DescriptorRecord>> descriptors_of(
        const std::string& characteristic) const;

    // Waits until `ready` holds for the device's record (or the record is gone): true when it
    // holds; false when it did not within `limit`.
    asio::awaitable<bool> wait_for_device(std::string path, std::function<bool(const DeviceRecord&)> ready,
                                          std::chrono::milliseconds limit);

    // A new stream of the events of the adapter at `path`.
    runtime::mpsc::Receiver<CentralEvent> subscribe(const std::string& adapter);

    // Registers the pairing agent with BlueZ unless it is already (BlueZ may have restarted).
    asio::awaitable<void> ensure_agent();

    // Calls `handler` with every new value of the characteristic at `path`, on the bus thread.
    std::uint64_t add_value_handler(const std::string& path, ValueHandler handler);
    void remove_value_handler(std::uint64_t token);

    // Calls `handler` with the battery level of the device at `path` (Battery1): the level it has
    // now, on this thread, or when the interface appears; then each change, on the bus thread.
    using BatteryHandler = std::function<void(std::uint8_t level, bool changed)>;
    std::uint64_t add_battery_handler(const std::string& path, BatteryHandler handler);
    void remove_battery_handler(std::uint64_t token);

  private:
    explicit BluezBus(std::unique_ptr<BusLoop> loop);

    // Bus thread only.
    void install_matches(sdbus::IConnection& connection);
    void export_agent(sdbus::IConnection& connection);
    static asio::awaitable<void> register_agent_with(std::shared_ptr<BluezBus> bus);
    void on_interfaces_added(sdbus::Message& message);
    void on_interfaces_removed(sdbus::Message& message);
    // BlueZ stopped (its objects go, connected devices count as disconnected) or started again
    // (its objects are loaded anew and the agent registered again).
    void on_owner_changed(sdbus::Message& message);
    void load(sdbus::IConnection& connection);
    void on_properties_changed(sdbus::Message& message);
    void add_object(const std::string& path, const std::map<std::string, PropertyMap>& interfaces,
                    std::vector<std::pair<std::string, CentralEvent>>* events);
    void publish(std::vector<std::pair<std::string, CentralEvent>> events);
    void changed();
    // Hands a device's battery level to its handlers (called without the lock held).
    void battery_level(const std::string& device, std::uint8_t level, bool changed);

    mutable std::mutex mutex_;
    std::map<std::string, AdapterRecord> adapters_;
    std::map<std::string, DeviceRecord> devices_;
    std::map<std::string, ServiceRecord> services_;
    std::map<std::string, CharacteristicRecord> characteristics_;
    std::map<std::string, DescriptorRecord> descriptors_;
    std::map<std::string, std::uint8_t> batteries_;  // by device path, while Battery1 is there
    std::set<std::string> heard_;  // devices whose discovery was reported
    std::vector<std::pair<std::string, runtime::mpsc::Sender<CentralEvent>>> subscribers_;
    std::map<std::uint64_t, std::pair<std::string, ValueHandler>> value_handlers_;
    std::map<std::uint64_t, std::pair<std::string, BatteryHandler>> battery_handlers_;
    std::uint64_t next_token_ = 1;
    std::uint64_t version_ = 0;
    runtime::watch::Sender<std::uint64_t> changes_;

    std::unique_ptr<BusLoop> loop_;  // last: its thread stops before the rest goes
};

}  // namespace orvia::ble::bluez
