/*
 * Mirrors BlueZ's objects from the system bus in maps and turns their changes into adapter events,
 * characteristic values and battery levels. Opening subscribes to the signals, exports the pairing
 * agent and loads the object tree, in that order. After that each signal handler updates the maps
 * under the mutex, raises the version that waiting coroutines watch, and then delivers events and
 * calls handlers. Lookups return copies made under the same mutex. Jobs and signal routes hold the
 * bus weakly, so one that runs after its release does nothing.
 */
#include "ble/bluez/bluez_bus.hpp"

#include <fmt/format.h>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/runtime.hpp"

namespace orvia::ble::bluez {
namespace {

constexpr std::string_view kTarget = log::target::bluez;
constexpr const char* kAgentPath = "/org/orvia_sdk/agent";
constexpr std::size_t kEventQueueCapacity = 4096;
// Bounds each setup call by itself: the object listing and the two agent calls may take this long
// one after the other.
constexpr auto kSetupTimeout = std::chrono::seconds(5);

using ObjectMap = std::map<sdbus::ObjectPath, std::map<std::string, PropertyMap>>;

// Scans a whole map for the records whose parent field holds the given path and copies them out in
// path order. The caller must hold the mutex, since the map is read in place.
template <class Record>
std::vector<std::pair<std::string, Record>> children(const std::map<std::string, Record>& all,
                                                     std::string Record::*parent, const std::string& path) {
    std::vector<std::pair<std::string, Record>> out;
    for (const auto& [child, record] : all) {
        if (record.*parent == path) out.emplace_back(child, record);
    }
    return out;
}

// The events a device's properties stand for: all it advertises when it is `discovered` (new, or
// first heard of when BlueZ knew it already), else what `changed` names.
void device_events(const DeviceRecord& device, const PropertyMap& changed, bool discovered,
                   std::vector<std::pair<std::string, CentralEvent>>& out) {
    // Events name a device by its address, so there is nothing to report while that is unknown.
    if (!device.address) return;
    const BdAddr address = *device.address;
    auto emit = [&](CentralEvent event) { out.emplace_back(device.adapter, std::move(event)); };
    // A discovery replaces the update: a first RSSI gives DeviceDiscovered alone, a later one
    // DeviceUpdated.
    if (discovered) {
        emit(event::DeviceDiscovered{address});
    } else if (changed.contains("RSSI") || changed.contains("Name") || changed.contains("TxPower")) {
        emit(event::DeviceUpdated{address});
    }
    const auto& advertised = device.advertised;
    // On discovery only non-empty data is reported. On a change the named property is reported
    // even if it is now empty, so that listeners learn it was cleared.
    auto names = [&](const char* name, bool empty) { return discovered ? !empty : changed.contains(name); };
    if (names("ManufacturerData", advertised.manufacturer_data.empty())) {
        emit(event::ManufacturerDataAdvertisement{address, advertised.manufacturer_data});
    }
    if (names("ServiceData", advertised.service_data.empty())) {
        emit(event::ServiceDataAdvertisement{address, advertised.service_data});
    }
    if (names("UUIDs", advertised.services.empty())) emit(event::ServicesAdvertisement{address, advertised.services});
    if (!discovered && changed.contains("Connected")) {
        if (device.connected) {
            emit(event::DeviceConnected{address});
        } else {
            emit(event::DeviceDisconnected{address});
        }
    }
}

}  // namespace

BluezBus::BluezBus(std::unique_ptr<BusLoop> loop)
    : changes_(runtime::watch::channel<std::uint64_t>(0).first), loop_(std::move(loop)) {}

BluezBus::~BluezBus() = default;

asio::awaitable<DbusResult<std::shared_ptr<BluezBus>>> BluezBus::open() {
    // On the blocking pool: the bus handshake waits for the bus daemon, which may never answer.
    auto loop = co_await runtime::spawn_blocking(&BusLoop::open);
    // A failure to connect or to load ends the opening with its error. A failure to register the
    // agent does not: it is only logged, and the bus is returned all the same.
    if (!loop) co_return loop.error();
    std::shared_ptr<BluezBus> bus(new BluezBus(std::move(*loop)));
    // Subscribe before asking, so that no change falls between the answer and the first signal.
    // (The job is named: a capturing lambda made inside a co_await expression is destroyed twice
    // by GCC 12.)
    auto load = [weak = std::weak_ptr(bus)](sdbus::IConnection& connection) {
        // The job holds the bus only while it runs. The shared pointer made above must exist
        // before this point, because installing the matches takes a weak pointer from the bus
        // itself.
        auto self = weak.lock();
        if (!self) return;
        self->install_matches(connection);
        self->export_agent(connection);
        self->load(connection);
    };
    auto loaded = co_await bus->loop().run(std::move(load));
    if (!loaded) co_return loaded.error();
    // Comes after the job that exported the agent, so the object is there to answer as soon as
    // BlueZ knows its path.
    co_await bus->ensure_agent();
    co_return bus;
}

// Asks for every object in one blocking call and throws sdbus::Error on failure, which the caller
// has to handle. Records are replaced path by path; objects that no longer exist are not removed
// here, so a restart relies on the maps having been cleared when the old BlueZ left.
void BluezBus::load(sdbus::IConnection& connection) {
    ObjectMap objects;
    BusLoop::proxy(connection, kService, "/")
        .callMethod("GetManagedObjects")
        .onInterface(kObjectManager)
        .withTimeout(kSetupTimeout)
        .storeResultsTo(objects);
    // Devices BlueZ knew before are reported once they are heard advertising.
    for (const auto& [path, interfaces] : objects) add_object(path, interfaces, nullptr);
}

// The shared pointer is a by-value parameter, so the coroutine's frame keeps the bus alive while
// this runs as a detached task.
asio::awaitable<void> BluezBus::register_agent_with(std::shared_ptr<BluezBus> bus) {
    co_await bus->ensure_agent();
}

void BluezBus::install_matches(sdbus::IConnection& connection) {
    auto weak = weak_from_this();
    auto route = [weak](void (BluezBus::*handler)(sdbus::Message&)) {
        return [weak, handler](sdbus::Message& message) {
            // Held for the handler's length: a last release then happens after it, never inside.
            if (auto self = weak.lock()) {
                // Each handler reads its arguments before it touches a map, so a signal with
                // unexpected types throws here and leaves the records as they were.
                try {
                    ((*self).*handler)(message);
                } catch (const sdbus::Error& e) {
                    log::debug(kTarget, "ignoring a malformed signal: {}", e.what());
                }
            }
        };
    };
    // The rules name BlueZ by its well-known name, not by a connection's unique one, so they go on
    // matching after it restarts.
    const std::string sender = fmt::format("type='signal',sender='{}',", kService);
    connection.addMatch(sender + "interface='org.freedesktop.DBus.ObjectManager',member='InterfacesAdded'",
                        route(&BluezBus::on_interfaces_added), sdbus::floating_slot);
    connection.addMatch(sender + "interface='org.freedesktop.DBus.ObjectManager',member='InterfacesRemoved'",
                        route(&BluezBus::on_interfaces_removed), sdbus::floating_slot);
    connection.addMatch(sender + "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
                        route(&BluezBus::on_properties_changed), sdbus::floating_slot);
    // This signal comes from the bus daemon, not from BlueZ, and so needs its own sender. The arg0
    // filter leaves out the owner changes of all other names.
    connection.addMatch(fmt::format("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                    "member='NameOwnerChanged',arg0='{}'",
                                    kService),
                        route(&BluezBus::on_owner_changed), sdbus::floating_slot);
}

void BluezBus::export_agent(sdbus::IConnection& connection) {
    // "Just works": nothing to show and nothing to enter; every request that needs neither is
    // accepted, every other refused.
    std::shared_ptr<sdbus::IObject> agent = sdbus::createObject(connection, kAgentPath);
    // An error thrown from a method's implementation goes back to the caller as a D-Bus error
    // reply.
    auto rejected = [] { return sdbus::Error("org.bluez.Error.Rejected", "no input and no output"); };
    agent->registerMethod("Release").onInterface(kAgent1).implementedAs([] {});
    agent->registerMethod("Cancel").onInterface(kAgent1).implementedAs([] {});
    // Returning normally sends an empty success reply, which accepts the request.
    agent->registerMethod("RequestAuthorization").onInterface(kAgent1).implementedAs([](sdbus::ObjectPath) {});
    agent->registerMethod("RequestConfirmation")
        .onInterface(kAgent1)
        .implementedAs([](sdbus::ObjectPath, std::uint32_t) {});
    agent->registerMethod("AuthorizeService")
        .onInterface(kAgent1)
        .implementedAs([](sdbus::ObjectPath, std::string) {});
    agent->registerMethod("RequestPinCode")
        .onInterface(kAgent1)
        .implementedAs([rejected](sdbus::ObjectPath) -> std::string { throw rejected(); });
    agent->registerMethod("RequestPasskey")
        .onInterface(kAgent1)
        .implementedAs([rejected](sdbus::ObjectPath) -> std::uint32_t { throw rejected(); });
    agent->registerMethod("DisplayPinCode")
        .onInterface(kAgent1)
        .implementedAs([](sdbus::ObjectPath, std::string) {});
    agent->registerMethod("DisplayPasskey")
        .onInterface(kAgent1)
        .implementedAs([](sdbus::ObjectPath, std::uint32_t, std::uint16_t) {});
    agent->finishRegistration();
    // The local pointer ends with this function, and sdbus withdraws an object when it is
    // destroyed, so the agent needs a longer-lived owner.
    BusLoop::keep(agent);
}

// Registers the agent and then asks for it to be the default one; the second call needs the first.
// Failures are logged and not returned, because scanning and connecting can go on without an
// agent.
asio::awaitable<void> BluezBus::ensure_agent() {
    const sdbus::ObjectPath path(kAgentPath);
    const std::string capability = "NoInputNoOutput";
    auto registered = co_await loop_->call<>(kService, "/org/bluez", kAgentManager1, "RegisterAgent",
                                             kSetupTimeout, path, capability);
    // An agent that is already registered counts as success, so this can be called again and still
    // asks to be the default.
    if (!registered && registered.error().name != "org.bluez.Error.AlreadyExists") {
        log::debug(kTarget, "RegisterAgent failed: {}", registered.error().message);
        co_return;
    }
    auto made_default = co_await loop_->call<>(kService, "/org/bluez", kAgentManager1, "RequestDefaultAgent",
                                               kSetupTimeout, path);
    if (!made_default) log::debug(kTarget, "RequestDefaultAgent failed: {}", made_default.error().message);
}

// Stores each known interface of one object in the map for its kind; one path can hold several,
// such as a device and its battery. Without an event list, devices are stored silently and stay
// unheard, which leaves their discovery to the first RSSI change.
void BluezBus::add_object(const std::string& path, const std::map<std::string, PropertyMap>& interfaces,
                          std::vector<std::pair<std::string, CentralEvent>>* events) {
    std::lock_guard lock(mutex_);
    for (const auto& [interface, properties] : interfaces) {
        if (interface == kAdapter1) {
            // Assigning an empty record first drops the properties of an earlier object at this
            // path, so none of them survives into the new one.
            update(adapters_[path] = {}, properties);
        } else if (interface == kDevice1) {
            auto& device = devices_[path] = {};
            update(device, properties);
            if (events) {
                device_events(device, properties, true, *events);
                // Marks the device as reported, so its next RSSI change is an update and not a
                // second discovery.
                heard_.insert(path);
            }
        } else if (interface == kGattService1) {
            update(services_[path] = {}, properties);
        } else if (interface == kGattCharacteristic1) {
            update(characteristics_[path] = {}, properties);
        } else if (interface == kGattDescriptor1) {
            update(descriptors_[path] = {}, properties);
        } else if (interface == kBattery1) {
            if (auto level = battery_percentage(properties)) batteries_[path] = *level;
        }
    }
}

void BluezBus::on_interfaces_added(sdbus::Message& message) {
    sdbus::ObjectPath path;
    std::map<std::string, PropertyMap> interfaces;
    message >> path >> interfaces;
    std::vector<std::pair<std::string, CentralEvent>> events;
    add_object(path, interfaces, &events);
    // This and publish() lock the mutex themselves, so they run after add_object() has released
    // it.
    changed();
    publish(std::move(events));
    const auto battery = interfaces.find(kBattery1);
    if (battery == interfaces.end()) return;
    // The false tells handlers that this is a first reading, not a change of a known level.
    if (auto level = battery_percentage(battery->second)) battery_level(path, *level, false);
}

void BluezBus::on_interfaces_removed(sdbus::Message& message) {
    sdbus::ObjectPath path;
    std::vector<std::string> interfaces;
    message >> path >> interfaces;
    {
        std::lock_guard lock(mutex_);
        for (const auto& interface : interfaces) {
            if (interface == kAdapter1) adapters_.erase(path);
            if (interface == kDevice1) {
                devices_.erase(path);
                // Forgetting that it was heard makes the device count as discovered again when it
                // returns.
                heard_.erase(path);
            }
            // The level is stored under the device's own path, so it goes with the device even if
            // the signal does not list the battery interface.
            if (interface == kDevice1 || interface == kBattery1) batteries_.erase(path);
            if (interface == kGattService1) services_.erase(path);
            if (interface == kGattCharacteristic1) characteristics_.erase(path);
            if (interface == kGattDescriptor1) descriptors_.erase(path);
        }
    }
    changed();
}

void BluezBus::on_owner_changed(sdbus::Message& message) {
    std::string name, old_owner, new_owner;
    message >> name >> old_owner >> new_owner;
    // An empty new owner means that the name was given up; otherwise a BlueZ has just taken it.
    if (!new_owner.empty()) {
        log::info(kTarget, "BlueZ started on the system bus");
        // Runs after this handler; the new BlueZ needs our agent again.
        auto weak = weak_from_this();
        // Loading blocks on a reply, so it is posted as a job of its own and not done inside the
        // signal handler. The matches and the exported agent belong to our connection and outlast
        // BlueZ; only the objects and the agent's registration are renewed.
        loop_->post([weak](sdbus::IConnection& connection) {
            if (auto self = weak.lock()) {
                try {
                    self->load(connection);
                } catch (const sdbus::Error& e) {
                    log::warn(kTarget, "loading BlueZ's objects failed: {}", e.what());
                }
                // Reached after a failed load too, so waiting coroutines look again and the agent
                // is still registered.
                self->changed();
                runtime::spawn(register_agent_with(self));
            }
        });
        return;
    }
    log::warn(kTarget, "BlueZ left the system bus");
    std::vector<std::pair<std::string, CentralEvent>> events;
    {
        std::lock_guard lock(mutex_);
        // The disconnect events are built before the maps are cleared, as they need the addresses
        // and adapters stored there. Devices that were not connected vanish without an event.
        for (const auto& [path, device] : devices_) {
            if (device.connected && device.address) {
                events.emplace_back(device.adapter, event::DeviceDisconnected{*device.address});
            }
        }
        adapters_.clear();
        devices_.clear();
        services_.clear();
        characteristics_.clear();
        descriptors_.clear();
        batteries_.clear();
        heard_.clear();
    }
    changed();
    publish(std::move(events));
}

// Applies one object's changed properties. Under the lock it only updates records and collects
// what to deliver; events and handlers follow once the lock is released, so a handler may call
// back into the bus.
void BluezBus::on_properties_changed(sdbus::Message& message) {
    std::string interface;
    PropertyMap properties;
    message >> interface >> properties;
    const std::string path = message.getPath();
    std::vector<std::pair<std::string, CentralEvent>> events;
    std::vector<ValueHandler> handlers;
    Bytes value;
    std::optional<std::uint8_t> battery;
    {
        std::lock_guard lock(mutex_);
        if (interface == kAdapter1) {
            auto it = adapters_.find(path);
            // A change to an unknown adapter is dropped, without a new version or event.
            if (it == adapters_.end()) return;
            update(it->second, properties);
            if (properties.contains("Powered")) {
                events.emplace_back(path, event::StateUpdate{it->second.powered ? AdapterState::PoweredOn
                                                                                : AdapterState::PoweredOff});
            }
        } else if (interface == kDevice1) {
            auto it = devices_.find(path);
            if (it == devices_.end()) return;
            update(it->second, properties);
            // An RSSI means an advertisement was heard; a device BlueZ knew from before is
            // discovered then.
            const bool discovered = properties.contains("RSSI") && heard_.insert(path).second;
            // The record was updated first, so the events carry the new values. On a first RSSI
            // they also carry all the advertised data stored earlier, not just what this signal
            // names.
            device_events(it->second, properties, discovered, events);
        } else if (interface == kGattCharacteristic1) {
            auto it = characteristics_.find(path);
            if (it != characteristics_.end()) update(it->second, properties);
            const auto found = properties.find("Value");
            // The type is checked first because get() throws on a value of another type.
            if (found != properties.end() && found->second.containsValueOfType<Bytes>()) {
                value = found->second.get<Bytes>();
                // Copies every handler registered for this characteristic. One that is removed
                // after this point can still be called with this value.
                for (const auto& [token, entry] : value_handlers_) {
                    if (entry.first == path) handlers.push_back(entry.second);
                }
            }
        } else if (interface == kBattery1) {
            battery = battery_percentage(properties);
            if (!battery) return;
            batteries_[path] = *battery;
        } else {
            return;
        }
    }
    // The maps already hold the new state, so whoever is woken by the version or by an event finds
    // it when looking.
    changed();
    publish(std::move(events));
    for (const auto& handler : handlers) handler(value);
    if (battery) battery_level(path, *battery, true);
}

// Copies the device's handlers under the lock and calls them without it. The flag tells a changed
// level from a first reading.
void BluezBus::battery_level(const std::string& device, std::uint8_t level, bool changed) {
    std::vector<BatteryHandler> handlers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, entry] : battery_handlers_) {
            if (entry.first == device) handlers.push_back(entry.second);
        }
    }
    for (const auto& handler : handlers) handler(level, changed);
}

// Raises the version and wakes whoever waits for a change. The number does not say what changed,
// so each waiter has to check its own condition again. The caller must not hold the mutex.
void BluezBus::changed() {
    std::uint64_t version;
    {
        std::lock_guard lock(mutex_);
        version = ++version_;
    }
    changes_.send(version);
}

// Offers each event to every subscriber of its adapter, in order. Nothing here waits for a slow
// listener: a full queue loses the new event and keeps the older ones.
void BluezBus::publish(std::vector<std::pair<std::string, CentralEvent>> events) {
    if (events.empty()) return;
    std::size_t dropped = 0;
    std::unique_lock lock(mutex_);
    for (auto& [adapter, event] : events) {
        for (auto it = subscribers_.begin(); it != subscribers_.end();) {
            if (it->first != adapter) {
                ++it;
                continue;
            }
            auto sent = it->second.try_send(event);
            if (!sent && sent.error().is_closed()) {
                // A closed queue means that the receiver is gone. This is the only place where
                // subscribers are removed, and erase() returns the next one to look at.
                it = subscribers_.erase(it);
                continue;
            }
            if (!sent) ++dropped;
            ++it;
        }
    }
    lock.unlock();
    // Logged after unlocking, one line per lost event: an event that misses two full queues gives
    // two lines.
    for (; dropped > 0; --dropped) {
        log::warn(kTarget, "adapter event dropped: the listener is {} events behind", kEventQueueCapacity);
    }
}

// The receiver gets only events published from now on; devices already known are not replayed.
// Dropping it ends the subscription, and its entry goes at the next event for that adapter.
runtime::mpsc::Receiver<CentralEvent> BluezBus::subscribe(const std::string& adapter) {
    auto [sender, receiver] = runtime::mpsc::channel<CentralEvent>(kEventQueueCapacity);
    std::lock_guard lock(mutex_);
    subscribers_.emplace_back(adapter, std::move(sender));
    return std::move(receiver);
}

std::uint64_t BluezBus::add_value_handler(const std::string& path, ValueHandler handler) {
    std::lock_guard lock(mutex_);
    // Value and battery handlers draw from one counter, so a token is unique across both maps.
    const auto token = next_token_++;
    value_handlers_.emplace(token, std::make_pair(path, std::move(handler)));
    return token;
}

void BluezBus::remove_value_handler(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    // Erasing an unknown or already removed token does nothing.
    value_handlers_.erase(token);
}

std::uint64_t BluezBus::add_battery_handler(const std::string& path, BatteryHandler handler) {
    std::optional<std::uint8_t> level;
    std::uint64_t token;
    {
        // Registering and reading the stored level under one lock leaves no gap: a level stored
        // earlier is read here, and a later one finds the handler in place.
        std::lock_guard lock(mutex_);
        token = next_token_++;
        battery_handlers_.emplace(token, std::make_pair(path, handler));
        if (auto found = batteries_.find(path); found != batteries_.end()) level = found->second;
    }
    // Called without the lock and before the token is returned, so the handler cannot rely on
    // knowing its token yet.
    if (level) handler(*level, false);
    return token;
}

void BluezBus::remove_battery_handler(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    battery_handlers_.erase(token);
}

std::vector<std::pair<std::string, AdapterRecord>> BluezBus::adapters() const {
    std::lock_guard lock(mutex_);
    // A snapshot in path order, which later signals do not alter.
    return {adapters_.begin(), adapters_.end()};
}

std::optional<AdapterRecord> BluezBus::adapter(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = adapters_.find(path);
    if (it == adapters_.end()) return std::nullopt;
    return it->second;
}

std::optional<DeviceRecord> BluezBus::device(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = devices_.find(path);
    if (it == devices_.end()) return std::nullopt;
    return it->second;
}

// Devices are keyed by path, so this looks through all of them. The adapter has to match too,
// since two adapters can each have an object for the same address.
std::optional<std::string> BluezBus::device_path(const std::string& adapter, const BdAddr& address) const {
    std::lock_guard lock(mutex_);
    for (const auto& [path, device] : devices_) {
        // An address that is not known yet compares unequal to every address.
        if (device.adapter == adapter && device.address == address) return path;
    }
    return std::nullopt;
}

std::vector<std::pair<std::string, ServiceRecord>> BluezBus::services_of(const std::string& device) const {
    std::lock_guard lock(mutex_);
    return children(services_, &ServiceRecord::device, device);
}

std::vector<std::pair<std::string, CharacteristicRecord>> BluezBus::characteristics_of(
    const std::string& service) const {
    std::lock_guard lock(mutex_);
    return children(characteristics_, &CharacteristicRecord::service, service);
}

std::vector<std::pair<std::string, DescriptorRecord>> BluezBus::descriptors_of(
    const std::string& characteristic) const {
    std::lock_guard lock(mutex_);
    return children(descriptors_, &DescriptorRecord::characteristic, characteristic);
}

// Waits until the device meets the condition or disappears, within the limit. As a vanished device
// also ends the wait with true, the caller has to look the device up again before relying on it.
asio::awaitable<bool> BluezBus::wait_for_device(std::string path,
                                                std::function<bool(const DeviceRecord&)> ready,
                                                std::chrono::milliseconds limit) {
    // Subscribed before the first look, so that a change in between is not missed.
    auto changes = changes_.subscribe();
    auto done = [&] {
        const auto record = device(path);
        return !record || ready(*record);
    };
    // The lambda and the locals it refers to live in this coroutine's frame, which stays until the
    // wait below has ended.
    auto wait = [&]() -> asio::awaitable<void> {
        while (!done()) {
            // Any change on the bus wakes this, so the condition is checked each time. False means
            // that no more changes can come, and waiting on would be endless.
            if (!co_await changes.changed()) co_return;
        }
    };
    // A condition that already holds returns at once, without starting a timer.
    if (done()) co_return true;
    co_return co_await runtime::timeout(limit, wait());
}

}  // namespace orvia::ble::bluez
