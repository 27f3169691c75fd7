#include "ble/bluez/bluez_central.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>

#include "ble/bluez/bluez_bus.hpp"
#include "ble/bluez/errors.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace orvia::ble::bluez {
namespace {

using namespace std::chrono_literals;
using platform::Listing;

constexpr std::string_view kTarget = log::target::bluez;
// How long the device may take to resolve its services: the over-the-air part of a connect.
constexpr auto kResolveDeadline = 5s;
// An "uncached" query on a device whose services never resolve gives up here at the latest;
// callers race it against a shorter deadline of their own.
constexpr auto kUncachedCap = 30s;
constexpr auto kCallTimeout = 10s;
constexpr auto kConnectTimeout = 30s;
constexpr auto kPairTimeout = 60s;


std::string basename(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Waits (at most `limit`) for the device's services to be resolved: true when they are;
// false when the device is gone, disconnected or too slow.
asio::awaitable<bool> services_resolved(BluezBus& bus, const std::string& device,
                                        std::chrono::milliseconds limit) {
    std::function<bool(const DeviceRecord&)> settled = [](const DeviceRecord& d) {
        return d.services_resolved || !d.connected;
    };
    co_await bus.wait_for_device(device, std::move(settled), limit);
    const auto record = bus.device(device);
    co_return record && record->connected && record->services_resolved;
}

// Whether a listing in `mode` may answer: a cached one always; an over-the-air one once the
// device's services are resolved (false: the device is gone, disconnected or never resolves).
asio::awaitable<bool> answerable(BluezBus& bus, const std::string& device, CacheMode mode) {
    if (mode == CacheMode::Cached) co_return true;  // (no co_await inside ||: GCC 12 evaluates it anyway)
    co_return co_await services_resolved(bus, device, kUncachedCap);
}

class BluezDescriptor final : public platform::GattDescriptor {
  public:
    explicit BluezDescriptor(Uuid uuid) : uuid_(uuid) {}
    Uuid uuid() const override { return uuid_; }

  private:
    Uuid uuid_;
};

class BluezCharacteristic final : public platform::GattCharacteristic {
  public:
    BluezCharacteristic(std::shared_ptr<BluezBus> bus, std::string device, std::string path, Uuid uuid,
                        Uuid service_uuid, std::uint8_t properties)
        : bus_(std::move(bus)), device_(std::move(device)), path_(std::move(path)), uuid_(uuid),
          service_uuid_(service_uuid), properties_(properties) {}

    Uuid uuid() const override { return uuid_; }
    Uuid service_uuid() const override { return service_uuid_; }
    std::uint8_t properties() const override { return properties_; }
    std::string debug_name() const override { return "GattCharacteristic(" + path_ + ")"; }

    asio::awaitable<PlatformResult<Listing<std::shared_ptr<platform::GattDescriptor>>>> descriptors(
        CacheMode mode) override {
        Listing<std::shared_ptr<platform::GattDescriptor>> listing;
        if (!co_await answerable(*bus_, device_, mode)) {
            listing.status = GattStatus::Unreachable;
            co_return listing;
        }
        for (const auto& [path, record] : bus_->descriptors_of(path_)) {
            if (record.uuid) listing.items.push_back(std::make_shared<BluezDescriptor>(*record.uuid));
        }
        co_return listing;
    }

    asio::awaitable<PlatformResult<std::pair<GattStatus, Bytes>>> read() override {
        auto reply = co_await bus_->loop().call<Bytes>(kService, path_, kGattCharacteristic1, "ReadValue",
                                                        kCallTimeout, Options{});
        if (!reply) co_return platform_error(reply.error());
        co_return std::make_pair(GattStatus::Success, std::get<0>(std::move(*reply)));
    }

    asio::awaitable<PlatformResult<GattStatus>> write(Bytes value, WriteType type) override {
        Options options;
        options.emplace("type", std::string(type == WriteType::WithoutResponse ? "command" : "request"));
        auto reply = co_await bus_->loop().call<>(kService, path_, kGattCharacteristic1, "WriteValue",
                                                  kCallTimeout, std::move(value), std::move(options));
        if (!reply) co_return platform_error(reply.error());
        co_return GattStatus::Success;
    }

    PlatformResult<Token> add_value_changed(ValueHandler handler) override {
        return bus_->add_value_handler(path_, std::move(handler));
    }

    void remove_value_changed(Token token) override { bus_->remove_value_handler(token); }

    // BlueZ writes the configuration descriptor itself: StartNotify picks notifications or
    // indications from the characteristic's properties, StopNotify clears it.
    asio::awaitable<PlatformResult<GattStatus>> write_client_configuration(ClientConfig value) override {
        const bool start = value != ClientConfig::None;
        auto reply = co_await bus_->loop().call<>(kService, path_, kGattCharacteristic1,
                                                  start ? "StartNotify" : "StopNotify", kCallTimeout);
        if (!reply) co_return notify_error(reply.error(), start);
        co_return GattStatus::Success;
    }

  private:
    std::shared_ptr<BluezBus> bus_;
    std::string device_;
    std::string path_;
    Uuid uuid_;
    Uuid service_uuid_;
    std::uint8_t properties_;
};

class BluezService final : public platform::GattService {
  public:
    BluezService(std::shared_ptr<BluezBus> bus, std::string device, std::string path, Uuid uuid)
        : bus_(std::move(bus)), device_(std::move(device)), path_(std::move(path)), uuid_(uuid) {}

    Uuid uuid() const override { return uuid_; }
    std::string debug_name() const override { return "GattDeviceService(" + path_ + ")"; }

    asio::awaitable<PlatformResult<Listing<std::shared_ptr<platform::GattCharacteristic>>>> characteristics(
        CacheMode mode) override {
        Listing<std::shared_ptr<platform::GattCharacteristic>> listing;
        if (!co_await answerable(*bus_, device_, mode)) {
            listing.status = GattStatus::Unreachable;
            co_return listing;
        }
        for (const auto& [path, record] : bus_->characteristics_of(path_)) {
            if (!record.uuid) continue;
            listing.items.push_back(std::make_shared<BluezCharacteristic>(bus_, device_, path, *record.uuid,
                                                                          uuid_, record.properties));
        }
        co_return listing;
    }

  private:
    std::shared_ptr<BluezBus> bus_;
    std::string device_;
    std::string path_;
    Uuid uuid_;
};

class BluezPeripheral final : public platform::Peripheral {
  public:
    BluezPeripheral(std::shared_ptr<BluezBus> bus, std::string path, BdAddr address)
        : bus_(std::move(bus)), path_(std::move(path)), address_(address) {}

    BdAddr address() const override { return address_; }

    asio::awaitable<BleResult<std::optional<PeripheralProperties>>> properties() override {
        auto device = bus_->device(path_);
        if (!device) co_return std::optional<PeripheralProperties>{};
        co_return std::move(device->advertised);
    }

    // Connects, then gives the device up to five seconds to resolve its services over the air;
    // whatever is resolved by then is what the cached queries see.
    asio::awaitable<BleResult<void>> connect() override {
        auto reply = co_await bus_->loop().call<>(kService, path_, kDevice1, "Connect", kConnectTimeout);
        if (!reply && reply.error().name != "org.bluez.Error.AlreadyConnected") {
            co_return ble_error(reply.error(), kConnectTimeout);
        }
        if (!co_await services_resolved(*bus_, path_, kResolveDeadline)) {
            log::debug(kTarget, "services of {} not resolved within {}s", address_.to_string(),
                       kResolveDeadline.count());
        }
        co_return BleResult<void>{};
    }

    asio::awaitable<BleResult<void>> disconnect() override {
        auto reply = co_await bus_->loop().call<>(kService, path_, kDevice1, "Disconnect", kCallTimeout);
        if (!reply && reply.error().name != "org.bluez.Error.NotConnected") {
            co_return ble_error(reply.error(), kCallTimeout);
        }
        co_return BleResult<void>{};
    }

    asio::awaitable<bool> is_connected() override {
        const auto device = bus_->device(path_);
        co_return device && device->connected;
    }

    asio::awaitable<PlatformResult<Listing<std::shared_ptr<platform::GattService>>>> services(
        CacheMode mode) override {
        Listing<std::shared_ptr<platform::GattService>> listing;
        if (!co_await answerable(*bus_, path_, mode)) {
            listing.status = GattStatus::Unreachable;
            co_return listing;
        }
        for (const auto& [path, record] : bus_->services_of(path_)) {
            if (!record.uuid || !record.primary) continue;
            listing.items.push_back(std::make_shared<BluezService>(bus_, path_, path, *record.uuid));
        }
        co_return listing;
    }

    asio::awaitable<PlatformResult<bool>> is_paired() override {
        const auto device = bus_->device(path_);
        co_return device && device->paired;
    }

    std::uint64_t add_battery_handler(BatteryHandler handler) override {
        return bus_->add_battery_handler(path_, std::move(handler));
    }

    void remove_battery_handler(std::uint64_t token) override { bus_->remove_battery_handler(token); }

    asio::awaitable<PlatformResult<PairingStatus>> pair() override {
        co_await bus_->ensure_agent();
        auto reply = co_await bus_->loop().call<>(kService, path_, kDevice1, "Pair", kPairTimeout);
        if (reply) co_return PairingStatus{PairingStatus::kPaired};
        if (auto status = pairing_status(reply.error())) co_return *status;
        co_return platform_error(reply.error());
    }

  private:
    std::shared_ptr<BluezBus> bus_;
    std::string path_;
    BdAddr address_;
};

class BluezEventStream final : public platform::EventStream {
  public:
    BluezEventStream(std::shared_ptr<BluezBus> bus, runtime::mpsc::Receiver<CentralEvent> events)
        : bus_(std::move(bus)), events_(std::move(events)) {}

    asio::awaitable<std::optional<CentralEvent>> next() override { co_return co_await events_.recv(); }

  private:
    std::shared_ptr<BluezBus> bus_;  // keeps the senders' bus up while the stream is read
    runtime::mpsc::Receiver<CentralEvent> events_;
};

class BluezAdapter final : public platform::Adapter {
  public:
    BluezAdapter(std::shared_ptr<BluezBus> bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}

    asio::awaitable<BleResult<std::string>> info() override {
        const auto adapter = bus_->adapter(path_);
        if (!adapter) co_return BleError::of(BleError::Kind::NoAdapterAvailable);
        co_return fmt::format("{} ({})", basename(path_), adapter->address);
    }

    asio::awaitable<BleResult<AdapterState>> state() override {
        const auto adapter = bus_->adapter(path_);
        if (!adapter) co_return AdapterState::Unknown;
        co_return adapter->powered ? AdapterState::PoweredOn : AdapterState::PoweredOff;
    }

    asio::awaitable<BleResult<std::unique_ptr<platform::EventStream>>> events() override {
        co_return std::make_unique<BluezEventStream>(bus_, bus_->subscribe(path_));
    }

    asio::awaitable<BleResult<void>> start_scan(std::vector<Uuid> services) override {
        std::vector<std::string> uuids;
        for (const auto& uuid : services) uuids.push_back(uuid.to_string());
        Options filter;
        filter.emplace("UUIDs", std::move(uuids));
        filter.emplace("Transport", std::string("le"));
        // Every advertisement reports its manufacturer data, not only a changed one.
        filter.emplace("DuplicateData", true);
        auto filtered = co_await bus_->loop().call<>(kService, path_, kAdapter1, "SetDiscoveryFilter",
                                                     kCallTimeout, std::move(filter));
        if (!filtered) co_return ble_error(filtered.error(), kCallTimeout);
        auto started = co_await bus_->loop().call<>(kService, path_, kAdapter1, "StartDiscovery", kCallTimeout);
        // Already scanning for this client: BlueZ has applied the new filter to that scan.
        if (!started && started.error().name != "org.bluez.Error.InProgress") {
            co_return ble_error(started.error(), kCallTimeout);
        }
        co_return BleResult<void>{};
    }

    asio::awaitable<BleResult<void>> stop_scan() override {
        auto stopped = co_await bus_->loop().call<>(kService, path_, kAdapter1, "StopDiscovery", kCallTimeout);
        // A scan that was not running, or an adapter that is off, leaves nothing to stop.
        const bool not_running = !stopped && ((stopped.error().name == "org.bluez.Error.Failed" &&
                                               stopped.error().message == "No discovery started") ||
                                              stopped.error().name == "org.bluez.Error.NotReady");
        if (!stopped && !not_running) {
            co_return ble_error(stopped.error(), kCallTimeout);
        }
        co_return BleResult<void>{};
    }

    asio::awaitable<BleResult<std::shared_ptr<platform::Peripheral>>> peripheral(BdAddr address) override {
        auto path = bus_->device_path(path_, address);
        if (!path) co_return BleError::of(BleError::Kind::DeviceNotFound);
        co_return std::make_shared<BluezPeripheral>(bus_, std::move(*path), address);
    }

  private:
    std::shared_ptr<BluezBus> bus_;
    std::string path_;
};

class BluezCentral final : public platform::Central, public std::enable_shared_from_this<BluezCentral> {
  public:
    asio::awaitable<BleResult<std::vector<std::shared_ptr<platform::Adapter>>>> adapters() override {
        std::vector<std::shared_ptr<platform::Adapter>> out;
        auto bus = co_await connection();
        if (!bus) co_return out;
        // The same adapter object while it is in use, so that callers can tell it is the same.
        std::lock_guard lock(mutex_);
        for (const auto& [path, record] : bus->adapters()) {
            auto adapter = adapters_[path].lock();
            if (!adapter) {
                adapter = std::make_shared<BluezAdapter>(bus, path);
                adapters_[path] = adapter;
            }
            out.push_back(std::move(adapter));
        }
        co_return out;
    }

  private:
    // The outcome of one open: empty while it runs, then the bus (null when there was none).
    using Opened = std::optional<std::shared_ptr<BluezBus>>;

    // The live connection to the current system bus, opened again when it was lost or the bus
    // address changed; nothing when there is no bus or no BlueZ on it. One open runs at a time,
    // in a task of its own that every caller waits for: a caller that is cancelled leaves at
    // once, and a bus that never answers holds one blocking thread, not a worker per call.
    asio::awaitable<std::shared_ptr<BluezBus>> connection() {
        const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        const std::string address = env ? env : "";
        std::optional<runtime::watch::Receiver<Opened>> outcome;
        {
            std::lock_guard lock(mutex_);
            if (auto bus = bus_.lock(); bus && bus->alive() && address_ == address) co_return bus;
            if (!opening_ || opening_->address != address) {
                auto [sender, receiver] = runtime::watch::channel<Opened>(std::nullopt);
                opening_ = Opening{address, ++openings_, receiver};
                runtime::spawn(open(shared_from_this(), opening_->id, std::move(sender)));
            }
            outcome = opening_->outcome;
        }
        while (!outcome->borrow()) {
            if (!co_await outcome->changed()) co_return nullptr;
        }
        co_return *outcome->borrow();
    }

    static asio::awaitable<void> open(std::shared_ptr<BluezCentral> self, std::uint64_t id,
                                      runtime::watch::Sender<Opened> done) {
        std::shared_ptr<BluezBus> bus;
        std::string failure;
        try {
            auto opened = co_await BluezBus::open();
            if (opened) {
                bus = std::move(*opened);
            } else {
                failure = opened.error().name + ": " + opened.error().message;
            }
        } catch (const std::exception& e) {  // the blocking pool is shutting down
            failure = e.what();
        }
        {
            std::lock_guard lock(self->mutex_);
            if (self->opening_ && self->opening_->id == id) {
                if (bus) {
                    self->bus_ = bus;
                    self->address_ = self->opening_->address;
                    self->adapters_.clear();
                }
                self->opening_.reset();
            }
        }
        if (!bus) log::debug(kTarget, "no BlueZ on the system bus: {}", failure);
        done.send(std::move(bus));
    }

    struct Opening {
        std::string address;
        std::uint64_t id;
        runtime::watch::Receiver<Opened> outcome;
    };

    std::mutex mutex_;
    std::weak_ptr<BluezBus> bus_;
    std::string address_;
    std::map<std::string, std::weak_ptr<BluezAdapter>> adapters_;  // of `bus_`
    std::optional<Opening> opening_;  // the open that runs now
    std::uint64_t openings_ = 0;
};

}  // namespace

std::shared_ptr<platform::Central> make_central() { return std::make_shared<BluezCentral>(); }

}  // namespace orvia::ble::bluez
