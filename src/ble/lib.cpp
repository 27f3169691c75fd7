/*
 * Drives the link to headsets on top of the platform central: it picks an adapter, listens to its
 * events, scans, connects, reads notifications and writes requests. init_adapter has to succeed
 * first, because scanning, connecting and writing take the adapter it stores in the process-wide
 * state. A connect discovers the services, subscribes, and then starts one notification task for
 * the peripheral, which passes battery levels and device data to callbacks and taps. Requests go
 * the other way, from a message through an encoded frame to chunked writes. The outcome of a
 * connection attempt reaches the application through the connection state callback, not through
 * the returned status. The shared registries each have their own mutex, which is not held across a
 * suspension.
 */
#include "ble/lib.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <thread>
#include <variant>

#include "ble/log_targets.hpp"
#include "ble/platform/backend.hpp"
#include "ble/utf8.hpp"
#include "log/bytes.hpp"
#include "log/log.hpp"
#include "proto/frame_builder.hpp"
#include "proto/orvia/msg_builder.hpp"
#include "runtime/runtime.hpp"

namespace orvia::ble {
namespace {

constexpr std::string_view kTarget = kLibTarget;

// How the central library prints a peripheral id in log lines and errors.
std::string peripheral_id(const BdAddr& address) {
    return "PeripheralId(" + address.to_string() + ")";
}

// Matches on the service, not the characteristic: connecting and writing find their
// characteristics by this test plus the property bits, so they need no list of characteristic ids.
bool is_device_service(const Uuid& uuid) {
    return std::find(std::begin(DEVICE_SERVICE_UUIDS), std::end(DEVICE_SERVICE_UUIDS), uuid) !=
           std::end(DEVICE_SERVICE_UUIDS);
}

// Matches on the characteristic: the notification task uses it to tell device data, which goes to
// taps and the data callback, from other values.
bool is_data_notify(const Uuid& uuid) {
    return std::find(std::begin(DATA_NOTIFY_UUIDS), std::end(DATA_NOTIFY_UUIDS), uuid) !=
           std::end(DATA_NOTIFY_UUIDS);
}

bool contains(const std::vector<Uuid>& list, const Uuid& uuid) {
    return std::find(list.begin(), list.end(), uuid) != list.end();
}

// An empty list gives "[]", two entries give "[a, b]"; `short_form` only changes how each id is
// printed.
std::string uuid_list(const std::vector<Uuid>& uuids, bool short_form) {
    std::string out = "[";
    for (std::size_t i = 0; i < uuids.size(); ++i) {
        if (i > 0) out += ", ";
        out += short_form ? uuids[i].to_short_string() : uuids[i].to_string();
    }
    return out + "]";
}

// Entries come out in ascending order of the company id, since std::map iterates by key.
std::string manufacturer_map(const std::map<std::uint16_t, Bytes>& data) {
    std::string out = "{";
    bool first = true;
    for (const auto& [company, bytes] : data) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{}: {}", company, log::decimal_list(bytes));
    }
    return out + "}";
}

// ---- process-wide state ----

struct Central {
    // Guards the three fields below. Code that spawns or aborts a listener does so after releasing
    // it, because a task may run on the calling thread at once.
    std::mutex mutex;
    std::shared_ptr<Adapter> adapter;  // CENTRAL_ADAPTER
    runtime::AbortHandle listener;
    // Lets an init_adapter call that was overtaken by another one notice it when it comes back to
    // store its listener handle.
    std::uint64_t listener_generation = 0;  // which init_adapter started the listener
};

Central& central_state() {
    // Allocated and not deleted, so the mutex and the handles stay usable for threads that are
    // still running while the process exits.
    static auto* state = new Central;
    return *state;
}

struct NotificationTask {
    // Tells successive tasks of one address apart, so that an old task that ends late doesn't
    // remove the entry of its successor.
    std::uint64_t serial = 0;
    runtime::AbortHandle handle;
    // Set when the task is replaced or stopped: from then on it reports nothing, even before
    // the abort has reached it.
    std::shared_ptr<std::atomic<bool>> retired;

    void retire() const {
        // The flag is set before the abort, as an abort takes effect only when the task next gives
        // way. The null check covers a default-built task, which start_notification_task retires
        // when there was nothing to replace.
        if (retired) retired->store(true);
        handle.abort();
    }
};

// One notification task per peripheral.
struct NotificationTasks {
    std::mutex mutex;
    std::uint64_t next_serial = 1;
    std::map<BdAddr, NotificationTask> tasks;
};

NotificationTasks& notification_tasks() {
    static auto* tasks = new NotificationTasks;
    return *tasks;
}

// Takes the peripheral's task out of the registry and stops it.
void stop_notification_task(const BdAddr& address) {
    // The entry is moved out under the lock and retired after it, because the ending task locks
    // the same mutex in TaskEntryEraser. An address without a task is simply left alone.
    auto& registry = notification_tasks();
    NotificationTask task;
    {
        std::lock_guard lock(registry.mutex);
        auto found = registry.tasks.find(address);
        if (found == registry.tasks.end()) return;
        task = std::move(found->second);
        registry.tasks.erase(found);
    }
    task.retire();
}

// Forgets a task's entry when the task ends, unless a newer task has taken its place.
struct TaskEntryEraser {
    BdAddr address;
    std::uint64_t serial;
    // Compares the serial because the address alone isn't enough: if task 4 ends after task 5 has
    // been registered for the same address, the entry holds 5 and stays.
    ~TaskEntryEraser() {
        auto& registry = notification_tasks();
        std::lock_guard lock(registry.mutex);
        auto found = registry.tasks.find(address);
        if (found != registry.tasks.end() && found->second.serial == serial) registry.tasks.erase(found);
    }
};

asio::awaitable<void> run_notification_task(std::shared_ptr<Peripheral> peripheral,
                                            runtime::broadcast::Receiver<Notification> stream,
                                            std::uint64_t serial,
                                            std::shared_ptr<const std::atomic<bool>> retired) {
    // Declared first so that it is destroyed last: the entry stays in the registry until the
    // unsubscribing below is over, and it also goes when the task is cut short.
    TaskEntryEraser eraser{peripheral->address(), serial};
    co_await process_notifications(peripheral, std::move(stream), retired);
    // Ended by itself: its subscriptions go with it (a replaced task leaves them to the new one).
    if (!retired->load()) co_await peripheral->unsubscribe();
}

// Starts the peripheral's notification task in place of the one an earlier connect started.
void start_notification_task(std::shared_ptr<Peripheral> peripheral,
                             runtime::broadcast::Receiver<Notification> stream) {
    // Copied out now, because `peripheral` is moved into the task further down and the registry is
    // keyed by the address.
    const BdAddr address = peripheral->address();
    // The earlier task is retired before the new one exists, so the two don't both report the same
    // notification to the callbacks.
    stop_notification_task(address);
    auto& registry = notification_tasks();
    std::uint64_t serial;
    {
        std::lock_guard lock(registry.mutex);
        // The serial is drawn before the spawn because the task needs it for its eraser, while the
        // entry can only be made afterwards, when the handle exists.
        serial = registry.next_serial++;
    }
    auto retired = std::make_shared<std::atomic<bool>>(false);
    // Spawned without the lock: the task may start (and end) on this thread at once.
    auto handle = runtime::spawn_with_handle(
        run_notification_task(std::move(peripheral), std::move(stream), serial, retired));
    NotificationTask replaced;
    {
        std::lock_guard lock(registry.mutex);
        auto& slot = registry.tasks[address];
        // Of two connects racing here, the one that gets to the slot last keeps it, whatever its
        // serial, and retires the other's task. In the usual case the slot is new and `replaced`
        // is an empty task.
        replaced = std::exchange(slot, NotificationTask{serial, handle.abort_handle(), retired});
    }
    replaced.retire();  // a concurrent connect's task, started meanwhile
}

// ---- the listener ----

// Looks the advertiser up and reads its properties; nothing when either fails or has none.
asio::awaitable<std::optional<PeripheralProperties>> advertiser_properties(Adapter& adapter,
                                                                           BdAddr address) {
    // Two levels can be empty: the lookups can fail, and a successful properties() can still hold
    // no value. Both end up as nullopt, so callers test once and skip the advertiser.
    auto peripheral = co_await adapter.find_peripheral(address);
    if (!peripheral) co_return std::nullopt;
    auto properties = co_await (*peripheral)->properties();
    if (!properties) co_return std::nullopt;
    co_return std::move(*properties);
}

asio::awaitable<void> handle_device_discovered(Adapter& adapter, BdAddr address) {
    log::trace(kTarget, "DeviceDiscovered: {}", peripheral_id(address));
    // Discoveries also arrive while no scan of this library is running; they are dropped before
    // the property lookup, which would only cost time.
    if (!SCAN_RUNNING().load()) co_return;
    auto properties = co_await advertiser_properties(adapter, address);
    if (!properties) co_return;
    // A discovery carries no manufacturer data, so pairing mode and battery are reported as false
    // and 0 here; handle_manufacturer_data supplies the real values. A missing RSSI becomes 0.
    ScanRecord record{address.to_string(), discovered_name(address, properties->local_name),
                      properties->rssi.value_or(0), false, 0};
    // The callable is fetched once and both tested and called through that one value, so clearing
    // the callback in between can't leave an empty call.
    if (auto callable = DEVICE_DISCOVERED_CALLBACK().get()) (*callable)(std::move(record));
}

asio::awaitable<void> handle_manufacturer_data(Adapter& adapter, BdAddr address,
                                               std::map<std::uint16_t, Bytes> data) {
    log::trace(kTarget, "ManufacturerDataAdvertisement: {}, {}", peripheral_id(address),
               manufacturer_map(data));
    // The event holds only the manufacturer data. Name, RSSI and the service list, which decides
    // how the data is laid out, have to be looked up.
    auto properties = co_await advertiser_properties(adapter, address);
    if (!properties) co_return;
    const std::int16_t rssi = properties->rssi.value_or(0);
    const AdvertisedStatus status = advertised_status(properties->services, data);
    const auto& name = properties->local_name;
    log::info(kTarget,
              "Device address: {}, name: {}, RSSI: {}, is_in_pairing_mode: {}, battery_level: {}",
              address.to_string(), name ? fmt::format("Some(\"{}\")", *name) : "None", rssi,
              status.is_in_pairing_mode, status.battery_level);
    // Unlike a discovery, a nameless device is reported as "N/A" and gets no name made from its
    // address.
    ScanRecord record{address.to_string(), name.value_or("N/A"), rssi, status.is_in_pairing_mode,
                      status.battery_level};
    if (auto callable = SCAN_RESULT_CALLBACK().get()) (*callable)(std::move(record));
}

asio::awaitable<void> central_event_listener(std::shared_ptr<Adapter> adapter) {
    log::info(kTarget, "Starting central event listener...");
    log::info(kTarget, "Initializing central event listener...");
    // If the stream can't be opened the task ends, and its handle then counts as finished, which
    // lets the next init_adapter start a new listener even for the same adapter.
    auto events = co_await adapter->platform().events();
    if (!events) {
        log::warn(kTarget, "Failed to initialize event listener: {}", events.error().to_string());
        co_return;
    }
    log::info(kTarget, "central.events listener started.");
    // A reference into `events`, which lives in this coroutine's frame and so outlasts the loop
    // below.
    auto& stream = **events;
    // Named, and kept alive across the awaits of each event.
    auto handle = [&](auto& e) -> asio::awaitable<void> {
        using E = std::decay_t<decltype(e)>;
        // The branches are chosen at compile time by event type. A type without a branch still
        // compiles and is ignored silently, so a new kind of event has to be added here by hand.
        if constexpr (std::is_same_v<E, event::StateUpdate>) {
            log::info(kTarget, "Central StateUpdate: {}", to_string(e.state));
            run_adapter_state_callback(e.state);
        } else if constexpr (std::is_same_v<E, event::DeviceDiscovered>) {
            co_await handle_device_discovered(*adapter, e.address);
        } else if constexpr (std::is_same_v<E, event::DeviceUpdated>) {
            log::trace(kTarget, "DeviceUpdated: {}", peripheral_id(e.address));
        } else if constexpr (std::is_same_v<E, event::DeviceConnected>) {
            log::info(kTarget, "DeviceConnected: {}", peripheral_id(e.address));
        } else if constexpr (std::is_same_v<E, event::DeviceDisconnected>) {
            log::info(kTarget, "DeviceDisconnected: {}", peripheral_id(e.address));
            // This is where an application hears of a finished disconnection, whether it was asked
            // for through disconnect_ble or the device dropped the link.
            run_connection_state_callback(e.address, ConnectionState::Disconnected);
        } else if constexpr (std::is_same_v<E, event::ManufacturerDataAdvertisement>) {
            log::debug(kTarget, "ManufacturerDataAdvertisement: {}, {}",
                       peripheral_id(e.address), manufacturer_map(e.manufacturer_data));
            // The data is moved into the handler, so the log line above has to come first.
            if (SCAN_RUNNING().load())
                co_await handle_manufacturer_data(*adapter, e.address,
                                                  std::move(e.manufacturer_data));
        } else if constexpr (std::is_same_v<E, event::ServiceDataAdvertisement>) {
            // The text is built only when it will be printed, since service data can arrive with
            // many advertisements. The map is longer than 1 character once an entry follows the
            // "{", which is when a comma is due.
            if (log::enabled(log::Level::Trace, kTarget)) {
                std::string map = "{";
                for (const auto& [uuid, bytes] : e.service_data) {
                    if (map.size() > 1) map += ", ";
                    map += uuid.to_string() + ": " + log::decimal_list(bytes);
                }
                log::trace(kTarget, "ServiceDataAdvertisement: {}, {}",
                           peripheral_id(e.address), map + "}");
            }
        } else if constexpr (std::is_same_v<E, event::ServicesAdvertisement>) {
            log::trace(kTarget, "ServicesAdvertisement: {}, {}", peripheral_id(e.address),
                       uuid_list(e.services, true));
        }
    };
    while (auto next = co_await stream.next()) co_await std::visit(handle, *next);
    log::info(kTarget, "central.events stopped.");
}

// ---- connect ----

asio::awaitable<void> read_battery_level(std::shared_ptr<Peripheral> peripheral,
                                         const Characteristic& battery) {
    // The value is only logged here, and a failure is not passed on, because a headset without a
    // readable battery is still usable. An empty value is ignored, so index 0 exists.
    auto value = co_await peripheral->read(battery);
    if (!value) {
        log::error(kTarget, "Failed to read battery level: {}", value.error().debug());
    } else if (!value->empty()) {
        log::info(kTarget, "Read battery level: {}", (*value)[0]);
    }
}

asio::awaitable<BleResult<void>> setup_characteristics(std::shared_ptr<Peripheral> peripheral) {
    // A copy held for the whole coroutine: `rx`, `tx` and `battery` point into it and are used
    // after suspensions, so it must not be changed or shortened in scope.
    const auto characteristics = peripheral->characteristics();
    for (const auto& c : characteristics) log::debug(kTarget, "Characteristic: {}", c.uuid.to_string());

    // Takes the first match in table order, or null. Where several device characteristics fit, the
    // order of the table therefore decides.
    auto first = [&](auto predicate) -> const Characteristic* {
        auto found = std::find_if(characteristics.begin(), characteristics.end(), predicate);
        return found == characteristics.end() ? nullptr : &*found;
    };
    const Characteristic* rx = first([](const Characteristic& c) {
        return is_device_service(c.service_uuid) && (c.properties & props::kNotify);
    });
    if (!rx) co_return BleError::other("Notify characteristic not found");
    // Nothing is written yet. Looking for the write characteristic before subscribing makes a
    // connect fail early on a device that could not be sent requests.
    const Characteristic* tx = first([](const Characteristic& c) {
        return is_device_service(c.service_uuid) &&
               (c.properties & (props::kWrite | props::kWriteWithoutResponse));
    });
    if (!tx) co_return BleError::other("Write characteristic not found");
    log::debug(kTarget, "RX Characteristic: {}", rx->debug());
    log::debug(kTarget, "TX Characteristic: {}", tx->debug());

    // The one subscription a connect can't do without: data arrives through it, so its failure,
    // for example on an unpaired link that needs encryption, fails the connect.
    auto subscribed = co_await peripheral->subscribe(*rx);
    if (!subscribed) co_return subscribed.error();
    log::debug(kTarget, "Subscribed to RX characteristic.");

    const Characteristic* battery = first([](const Characteristic& c) { return c.uuid == kBatteryLevel; });
    if (!battery) {
        log::info(kTarget, "Battery characteristic not found.");
        peripheral->follow_system_battery();  // where the system hides the Battery Service
    } else {
        // From here on errors are logged and not returned. The level is read even when subscribing
        // failed, since a characteristic may allow reads without notifications.
        auto battery_subscribed = co_await peripheral->subscribe(*battery);
        if (!battery_subscribed)
            log::error(kTarget, "Failed to subscribe to battery characteristic: {}",
                       battery_subscribed.error().debug());
        co_await read_battery_level(peripheral, *battery);
    }
    co_return BleResult<void>{};
}

asio::awaitable<DeviceInfo> read_device_info(std::shared_ptr<Peripheral> peripheral) {
    DeviceInfo info;
    // The order has to match kDeviceInfoUuids, as field i receives the text of id i. The reads run
    // one after another, and a text that is missing or unreadable stays empty.
    std::string* fields[] = {&info.manufacturer, &info.model, &info.serial, &info.hardware,
                             &info.firmware};
    for (std::size_t i = 0; i < std::size(fields); ++i)
        *fields[i] = co_await read_characteristic_string(peripheral, kDeviceInfoUuids[i]);
    co_return info;
}

asio::awaitable<BleResult<void>> connect_peripheral(std::shared_ptr<Adapter> adapter, BdAddr address) {
    auto found = co_await adapter->find_peripheral(address);
    if (!found) co_return found.error();
    auto peripheral = *found;
    // Subscribed before anything is subscribed, so no notification is missed.
    auto stream = peripheral->notifications();
    auto connected = co_await peripheral->connect();
    if (!connected) co_return connected.error();
    auto discovered = co_await peripheral->discover_services();
    if (!discovered) co_return discovered.error();
    auto setup = co_await setup_characteristics(peripheral);
    if (!setup) co_return setup.error();

    // The five reads are skipped when nobody listens. The callback is fetched again after them
    // because it may have been cleared or replaced while they were suspended.
    if (DEVICE_INFO_CALLBACK().get()) {
        DeviceInfo info = co_await read_device_info(peripheral);
        log::info(kTarget, "Device info: {}", debug_text(info));
        if (auto callable = DEVICE_INFO_CALLBACK().get()) (*callable)(address.to_string(), std::move(info));
    }
    // Started last, so a connect that fails in an earlier step leaves the registry as it was,
    // including a task from a previous connect.
    start_notification_task(std::move(peripheral), std::move(stream));
    co_return BleResult<void>{};
}

}  // namespace

// ---- adapter ----

std::shared_ptr<Adapter> get_central_adapter() {
    auto& state = central_state();
    std::lock_guard lock(state.mutex);
    return state.adapter;
}

// False before the first init_adapter, after the event stream has ended, and after the stream
// could not be opened.
bool central_event_listener_running() {
    auto& state = central_state();
    std::lock_guard lock(state.mutex);
    return !state.listener.is_finished();
}

asio::awaitable<BleResult<void>> init_adapter() {
    auto central = platform::central();
    auto adapters = co_await central->adapters();
    if (!adapters) co_return adapters.error();
    if (adapters->empty()) co_return BleError::other("No Bluetooth adapters found.");
    // The first adapter listed is used; the others appear only in the debug log.
    auto chosen = (*adapters)[0];
    if (log::enabled(log::Level::Info, kTarget)) {
        auto info = co_await chosen->info();
        if (!info) co_return info.error();
        log::info(kTarget, "Using adapter: {}", *info);
    }
    if (log::enabled(log::Level::Debug, kTarget)) {
        for (std::size_t i = 1; i < adapters->size(); ++i) {
            auto info = co_await (*adapters)[i]->info();
            if (!info) co_return info.error();
            log::debug(kTarget, "Other adapter: {}", *info);
        }
    }

    auto& state = central_state();
    std::shared_ptr<Adapter> listen_on;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state.mutex);
        auto candidate = std::make_shared<Adapter>(chosen);
        // When the same adapter is found again, the stored wrapper is kept and the new candidate
        // dropped, so callers that already hold the old one go on sharing it.
        const bool same = state.adapter && state.adapter->same_as(*candidate);
        if (!same) state.adapter = std::move(candidate);
        log::info(kTarget, "Central adapter initialized.");
        // One listener per process: the same adapter keeps its running listener, a new adapter
        // gets a new one in place of the old.
        if (!same || state.listener.is_finished()) {
            listen_on = state.adapter;
            // Every call that is going to start a listener takes a new number under the lock,
            // which makes the highest number the only one entitled to store its handle.
            generation = ++state.listener_generation;
        }
    }
    if (!listen_on) co_return BleResult<void>{};
    // Spawned without the lock: the listener may start on this thread at once.
    auto listener = runtime::spawn_with_handle(central_event_listener(listen_on)).abort_handle();
    // Presumes that this call has been overtaken, in which case its own listener is the one to
    // abort. Say calls 1 and 2 overlap and 1 returns here late: the state says 2, the exchange is
    // skipped and listener 1 is aborted. If the numbers match, the exchange puts the previous
    // listener in `stopped` instead.
    runtime::AbortHandle stopped = listener;
    {
        std::lock_guard lock(state.mutex);
        if (state.listener_generation == generation) stopped = std::exchange(state.listener, listener);
    }
    stopped.abort();
    co_return BleResult<void>{};
}

AdvertisedStatus advertised_status(const std::vector<Uuid>& services,
                                   const std::map<std::uint16_t, Bytes>& manufacturer_data) {
    const bool is_vesk = contains(services, kVeskService);
    const bool is_pellix = contains(services, kPellixService);
    // Without one of the two services the data's layout is unknown, so the default status is
    // returned and the bytes are not looked at.
    if (!is_vesk && !is_pellix) return {};
    log::warn(kTarget, "\tis_vesk: {}, is_pellix: {}", is_vesk, is_pellix);
    auto found = manufacturer_data.find(kCompanyId);
    // The company id is tried in both byte orders, the regular one first; the swapped entry counts
    // only when the regular one is absent.
    if (found == manufacturer_data.end()) found = manufacturer_data.find(kCompanyIdSwapped);
    if (found == manufacturer_data.end()) {
        log::warn(kTarget, "No manufacturer data found.");
        return {};
    }
    const Bytes& data = found->second;
    // The two layouts keep battery and pairing flag at different places: bytes 0 and 1, or bytes 6
    // and 7, hence the minimum sizes 2 and 8. Only a flag of exactly 1 means pairing mode. A
    // device advertising both services is read by the first layout if it has at least 2 bytes.
    if (is_vesk && data.size() >= 2) return {data[0], data[1] == 1};
    if (is_pellix && data.size() >= 8) return {data[6], data[7] == 1};
    return {};
}

std::string discovered_name(const BdAddr& address, const std::optional<std::string>& local_name) {
    // A literal "N/A" counts as no name, as that is the placeholder used elsewhere here for a
    // nameless device.
    if (local_name && *local_name != "N/A") return *local_name;
    std::string digits;
    for (char c : address.to_string())
        if (c != ':') digits.push_back(c);
    // An address has 12 hex digits once the colons are gone, so the last 5 start at index 7:
    // "00:11:22:33:44:55" becomes "001122334455" and the name ends in "EEG-34455]".
    return "Reridi [EEG-" + digits.substr(digits.size() - 5) + "]";
}

// ---- scanning ----

std::atomic<bool>& SCAN_RUNNING() {
    // Shared by the scan functions, which set it, and the listener, which drops discoveries and
    // manufacturer data while it is false.
    static std::atomic<bool> flag{false};
    return flag;
}

void start_scan_with_uuids(std::vector<Uuid> services) {
    log::info(kTarget, "start_scan_with_uuids: {}", uuid_list(services, false));
    bool expected = false;
    // The exchange lets one of several simultaneous callers through; the rest return without
    // touching the running scan or its filter. Setting the flag before the scan starts also means
    // that the first advertisements aren't dropped by the listener. In return, each failure below
    // has to reset it.
    if (!SCAN_RUNNING().compare_exchange_strong(expected, true)) return;
    auto adapter = get_central_adapter();
    if (!adapter) {
        SCAN_RUNNING().store(false);
        return;
    }
    // Blocks the calling thread until the platform has answered.
    auto started = runtime::block_on(adapter->platform().start_scan(std::move(services)));
    if (!started) {
        log::error(kTarget, "Failed to start scan: {}", started.error().to_string());
        SCAN_RUNNING().store(false);
    }
}

void stop_scan() {
    log::info(kTarget, "stop_scan");
    // The callbacks go first, and even when no scan is running, so that results still on their way
    // during the stop find nobody to call.
    clear_scan_result_callback();
    clear_device_discovered_callback();
    if (!SCAN_RUNNING().load()) return;
    auto adapter = get_central_adapter();
    if (adapter) (void)runtime::block_on(adapter->platform().stop_scan());
    // Cleared only after the platform has answered, so a start requested in the meantime returns
    // instead of overlapping the stop. A failed stop is ignored and the flag is cleared all the
    // same.
    SCAN_RUNNING().store(false);
}

// ---- connect and disconnect ----

namespace {

// The adapter to work on and the parsed id: nothing (after the error line) without an adapter,
// whose absence is reported before the id is looked at; an error for an id that is no address.
struct Target {
    std::shared_ptr<Adapter> adapter;
    BdAddr address;
};
// Has three outcomes that callers must tell apart: an error for a malformed id, an empty optional
// when there is no adapter, and a target. connect_ble and disconnect_ble turn the empty one into a
// successful status.
Result<std::optional<Target>> resolve_target(const std::string& id) {
    auto adapter = get_central_adapter();
    if (!adapter) {
        log::error(kTarget, "No central adapter available.");
        return std::optional<Target>();
    }
    auto address = parse_bd_addr(id);
    if (!address) return Error{address.error().to_string()};
    return std::optional<Target>(Target{std::move(adapter), *address});
}

}  // namespace

asio::awaitable<Status> connect_ble(std::string id) {
    auto target = resolve_target(id);
    if (!target) co_return target.error();
    if (!*target) co_return Status{};
    auto adapter = (*target)->adapter;
    // Points into `target`, which stays in the coroutine frame until the end, so the pointer holds
    // across the suspensions.
    const auto address = &(*target)->address;
    log::info(kTarget, "connect_ble, peripheral_id: {}", peripheral_id(*address));
    // Reported before any work, so each attempt that gets this far yields Connecting followed by
    // either Connected or Disconnected.
    run_connection_state_callback(*address, ConnectionState::Connecting);
    auto connected = co_await connect_peripheral(adapter, *address);
    if (!connected) {
        log::error(kTarget, "Failed to connect to peripheral: {}", connected.error().to_string());
        run_connection_state_callback(*address, ConnectionState::Disconnected);
    } else {
        log::info(kTarget, "Successfully connected to peripheral: {}", id);
        run_connection_state_callback(*address, ConnectionState::Connected);
    }
    // Success even if the connection failed: the status covers only a bad id, and the outcome has
    // been told through the callback.
    co_return Status{};
}

asio::awaitable<Status> disconnect_ble(std::string id) {
    auto target = resolve_target(id);
    if (!target) co_return target.error();
    if (!*target) co_return Status{};
    auto adapter = (*target)->adapter;
    const auto address = &(*target)->address;
    log::info(kTarget, "disconnect_ble, peripheral_id: {}", peripheral_id(*address));
    run_connection_state_callback(*address, ConnectionState::Disconnecting);
    auto found = co_await adapter->find_peripheral(*address);
    // Starts out as the result of the lookup, so that a failed lookup and a failed disconnection
    // share the error line below.
    BleResult<void> done = found ? BleResult<void>{} : BleResult<void>(found.error());
    if (found) {
        // The platform may keep a notify session across the disconnection: end it first.
        co_await (*found)->unsubscribe();
        done = co_await (*found)->disconnect();
    }
    if (!done) {
        log::error(kTarget, "Failed to disconnect from peripheral: {}", done.error().to_string());
    } else {
        // Stopped only after a successful disconnection; if the link stays up, its task stays too.
        // Disconnected isn't reported here but by the event listener, when the adapter announces
        // it.
        stop_notification_task(*address);
        log::info(kTarget, "Successfully disconnected from peripheral: {}", peripheral_id(*address));
    }
    co_return Status{};
}

asio::awaitable<std::string> read_characteristic_string(std::shared_ptr<Peripheral> peripheral,
                                                        Uuid uuid) {
    // Named: a range-for over a temporary does not survive a suspension inside the loop.
    const auto characteristics = peripheral->characteristics();
    // The first characteristic with this id is read, whichever service it belongs to. Not found
    // and failed reads both give an empty string, which callers can't tell from an empty value.
    // Bytes that aren't valid UTF-8 don't make it fail.
    for (const auto& c : characteristics) {
        if (c.uuid != uuid) continue;
        auto value = co_await peripheral->read(c);
        co_return value ? utf8_lossy(*value) : std::string();
    }
    co_return std::string();
}

namespace {

struct DataTaps {
    std::mutex mutex;
    // A multimap, since several taps may watch the same peripheral.
    std::multimap<BdAddr, std::shared_ptr<const DataTap>> taps;
};

DataTaps& data_taps() {
    static auto* taps = new DataTaps;  // leaked: notification tasks may read it at exit
    return *taps;
}

// Hands `bytes` to the taps of `address`, copied out so that none is called under the lock.
void feed_data_taps(const BdAddr& address, std::span<const std::uint8_t> bytes) {
    // With the lock released, a tap may itself create or destroy a registration. The shared
    // pointers keep a tap's function alive until the loop has passed it, even if its registration
    // is destroyed meanwhile.
    std::vector<std::shared_ptr<const DataTap>> targets;
    {
        auto& registry = data_taps();
        std::lock_guard lock(registry.mutex);
        auto [first, last] = registry.taps.equal_range(address);
        for (; first != last; ++first) targets.push_back(first->second);
    }
    for (const auto& tap : targets) (*tap)(bytes);
}

}  // namespace

// The function is held by shared pointer for two reasons: feed_data_taps can copy it cheaply, and
// its address identifies this registration when it is removed.
DataTapRegistration::DataTapRegistration(BdAddr address, DataTap tap)
    : address_(address), tap_(std::make_shared<const DataTap>(std::move(tap))) {
    auto& registry = data_taps();
    std::lock_guard lock(registry.mutex);
    registry.taps.emplace(address_, tap_);
}

DataTapRegistration::~DataTapRegistration() {
    auto& registry = data_taps();
    std::lock_guard lock(registry.mutex);
    // Several taps can share the address, so the entry is found by comparing pointers, and exactly
    // one is erased.
    auto [first, last] = registry.taps.equal_range(address_);
    for (; first != last; ++first) {
        if (first->second == tap_) {
            registry.taps.erase(first);
            break;
        }
    }
}

// Runs until the stream closes or the task is retired. `retired` may be null, in which case only
// the stream ends the loop.
asio::awaitable<void> process_notifications(std::shared_ptr<Peripheral> peripheral,
                                            runtime::broadcast::Receiver<Notification> stream,
                                            std::shared_ptr<const std::atomic<bool>> retired) {
    const BdAddr address = peripheral->address();
    auto properties = co_await peripheral->properties();
    if (!properties) {
        log::error(kTarget, "Failed to process notifications data: {}", properties.error().to_string());
        co_return;
    }
    // Read once, before the loop, and used in log lines only; a name that changes later isn't
    // picked up.
    const std::string name = properties->has_value() && (*properties)->local_name
                                 ? *(*properties)->local_name
                                 : std::string("N/A");
    for (;;) {
        auto received = co_await stream.recv();
        if (!received) {
            // Lagging means that older notifications were overwritten before this task took them.
            // The receiver is still usable then, so the loss is logged and the loop goes on; other
            // errors end it.
            if (received.error().kind != runtime::broadcast::RecvError::Kind::Lagged) break;
            log::warn(kTarget, "{}, notifications lost: {}", name, received.error().to_string());
            continue;
        }
        // Checked after the wait, because the task may have been retired while suspended: a
        // notification taken after that belongs to the successor, and reporting it would deliver
        // it twice.
        if (retired && retired->load()) break;
        Notification n = std::move(*received);
        // Device data is shown by its length only: it may carry a secret (a WiFi password).
        const bool device_data = is_data_notify(n.uuid);
        if (log::enabled(log::Level::Trace, kTarget))
            log::trace(kTarget, "Received uuid: {}, value: {}", n.uuid.to_string(),
                       log::decimal_list(n.value, device_data ? 0 : log::kLoggedBytes));
        // A battery value that comes from a read is only logged; the battery callback is fed by
        // the notifications in the next branch.
        if (n.uuid == kBatteryLevel && n.read) {
            if (!n.value.empty()) log::info(kTarget, "Read battery level: {}", n.value[0]);
        } else if (n.uuid == kBatteryLevel) {
            if (n.value.empty()) {
                log::debug(kTarget, "{}, empty battery level notification skipped", name);
                continue;
            }
            const std::uint8_t level = n.value[0];
            log::debug(kTarget, "{}, battery level: {}", name, level);
            if (auto callable = BATTERY_LEVEL_CALLBACK().get()) (*callable)(address.to_string(), level);
        } else if (device_data) {
            if (log::enabled(log::Level::Trace, kTarget))
                log::trace(kTarget, "{}, Received data: {}", name, log::decimal_list(n.value, 0));
            // The taps come before the callback because they only view the bytes, while the
            // callback's call moves them away.
            feed_data_taps(address, n.value);
            if (auto callable = RECEIVED_DATA_CALLBACK().get())
                (*callable)(address.to_string(), std::move(n.value));
        }
    }
}

bool notification_task_running(const BdAddr& address) {
    auto& registry = notification_tasks();
    std::lock_guard lock(registry.mutex);
    auto found = registry.tasks.find(address);
    // The entry alone proves nothing: a task that ended before start_notification_task stored its
    // handle found no entry to erase, so the handle is asked as well.
    return found != registry.tasks.end() && !found->second.handle.is_finished();
}

// ---- writes ----

std::size_t ble_mtu() {
    static std::mutex mutex;
    // 23 is the default ATT MTU. The variable is reachable only in this function, which doesn't
    // change it, so writes are cut into chunks of 20 bytes.
    static std::size_t BLE_MTU = 23;
    std::lock_guard lock(mutex);
    return BLE_MTU;
}

Error write_characteristic_not_found(const BdAddr& address) {
    return Error{"Write characteristic not found for peripheral: " + peripheral_id(address)};
}

namespace {

// `data` rendered for a log line, the redacted bytes replaced by a note of their count.
std::string rendered(const Bytes& data, const std::optional<Redaction>& redaction,
                     std::string (*render)(std::span<const std::uint8_t>)) {
    // With 10 bytes, offset 5 and length 3, bytes 0-4 are printed, then ", <3 bytes hidden>", then
    // bytes 8 and 9. `render` has to return a bracketed list, since the closing bracket of the
    // first part and the opening one of the rest are cut off.
    if (!redaction) return render(data);
    std::string out = render(std::span(data).first(std::min(redaction->offset, data.size())));
    out.pop_back();  // "]"
    if (redaction->offset > 0) out += ", ";
    out += fmt::format("<{} bytes hidden>", redaction->length);
    // Both ends are limited to the size of the data, so a range reaching past it hides everything
    // up to the end and can't read outside the buffer.
    const std::size_t tail = std::min(redaction->offset + redaction->length, data.size());
    if (tail < data.size()) {
        std::string rest = render(std::span(data).subspan(tail));
        out += ", " + rest.substr(1);
    } else {
        out += "]";
    }
    return out;
}

asio::awaitable<Status> write_chunks(std::shared_ptr<Adapter> adapter, BdAddr address, Bytes data,
                                     bool without_response) {
    auto found = co_await adapter->find_peripheral(address);
    if (!found) co_return Error{found.error().to_string()};
    auto peripheral = *found;
    // The property has to fit the write type: a characteristic that takes only acknowledged writes
    // isn't chosen for a write without response, and the reverse.
    const std::uint8_t required = without_response ? props::kWriteWithoutResponse : props::kWrite;
    // Stays in the frame for the whole function, because `target` is an iterator into it and is
    // used after each suspension.
    const auto characteristics = peripheral->characteristics();
    auto target = std::find_if(characteristics.begin(), characteristics.end(), [&](const auto& c) {
        return is_device_service(c.service_uuid) && (c.properties & required);
    });
    if (target == characteristics.end()) co_return write_characteristic_not_found(address);
    const WriteType type = without_response ? WriteType::WithoutResponse : WriteType::WithResponse;
    // An ATT write spends 3 bytes of the MTU on the opcode and the attribute handle.
    const std::size_t chunk = ble_mtu() - 3;
    // Held until the last chunk is out, so the chunks of two simultaneous writes to this
    // peripheral don't mix and each frame arrives in one piece.
    auto guard = co_await peripheral->write_lock().lock();
    // 45 bytes go out as 20, 20 and 5. Empty data writes nothing and succeeds.
    for (std::size_t offset = 0; offset < data.size(); offset += chunk) {
        const std::size_t n = std::min(chunk, data.size() - offset);
        Bytes part(data.begin() + static_cast<std::ptrdiff_t>(offset),
                   data.begin() + static_cast<std::ptrdiff_t>(offset + n));
        auto written = co_await peripheral->write(*target, std::move(part), type);
        // Stops at the first failure. Chunks sent before it have already left, so the device may
        // hold the start of a frame.
        if (!written) co_return Error{written.error().to_string()};
    }
    co_return Status{};
}

}  // namespace

asio::awaitable<Status> write_value(std::string peripheral_id_text, Bytes data,
                                    bool without_response, std::optional<Redaction> redaction) {
    auto adapter = get_central_adapter();
    if (!adapter) {
        log::error(kTarget, "No central adapter available.");
        // Returned here because this failure has been logged; the ones below share the single
        // error line at the end.
        co_return Error{"No central adapter available."};
    }
    auto address = parse_bd_addr(peripheral_id_text);
    Status outcome;
    if (!address) {
        outcome = Error{address.error().to_string()};
    } else {
        if (log::enabled(log::Level::Trace, kTarget)) {
            // Both renderings apply the redaction, so hidden bytes appear in neither. They have to
            // come before the data is moved into write_chunks.
            log::trace(kTarget, "write_value, peripheral_id: {}, data: {}", peripheral_id(*address),
                       rendered(data, redaction, &log::hex_list_lower));
            log::trace(kTarget, "Writing value to peripheral...");
            log::trace(kTarget, "Writing value to peripheral: {}, data: {}", peripheral_id(*address),
                       rendered(data, redaction, &log::decimal_list));
        }
        outcome = co_await write_chunks(adapter, *address, std::move(data), without_response);
    }
    if (!outcome) log::error(kTarget, "Write value process failed: {}", outcome.error().message);
    co_return outcome;
}

// ---- requests ----

namespace {

// `hidden_tail` is the number of bytes at the end of the payload that must stay out of the log, 0
// for none.
asio::awaitable<Result<std::uint32_t>> send_app_ble(std::string id, proto::AppBle message,
                                                    std::size_t hidden_tail) {
    auto encoded = proto::encode_app_to_ble(std::move(message));
    if (!encoded) co_return Error{"Failed to send BLE command: " + encoded.error().message};
    std::optional<Redaction> redaction;
    if (hidden_tail > 0) {
        // The hidden bytes end right before the frame's 2-byte CRC.
        redaction = Redaction{encoded->frame.size() - 2 - hidden_tail, hidden_tail};
    }
    const std::uint32_t msg_id = encoded->msg_id;
    // Sent without response, so success means that the chunks were handed to the platform, not
    // that the device accepted or acted on the request.
    auto written = co_await write_value(std::move(id), std::move(encoded->frame), true, redaction);
    if (!written) co_return Error{"Failed to send BLE command: " + written.error().message};
    co_return msg_id;
}

}  // namespace

asio::awaitable<Result<std::uint32_t>> send_ble_request(std::string id, BleRequest request) {
    proto::AppBle message;
    message.msg_id = proto::take_msg_id();
    const proto::BoolValue yes{true};
    // Exactly one request field is set per message. The switch has no default, so a new enumerator
    // without a case would send a message with only its id.
    switch (request) {
        case BleRequest::GetDeviceInfo: message.device_info_req = yes; break;
        case BleRequest::GetWifiConfig: message.wifi_config_req = yes; break;
        case BleRequest::GetWifiStatus: message.wifi_status_req = yes; break;
    }
    co_return co_await send_app_ble(std::move(id), std::move(message), 0);
}

asio::awaitable<Result<std::uint32_t>> set_ble_device_info(std::string id, std::string model,
                                                           std::string sn) {
    proto::AppBle message;
    message.msg_id = proto::take_msg_id();
    message.device_info = proto::DeviceInfoConfig{std::move(model), std::move(sn), {}};
    co_return co_await send_app_ble(std::move(id), std::move(message), 0);
}

asio::awaitable<Result<std::uint32_t>> set_wifi_config(std::string id, WifiSettings settings) {
    proto::AppBle message;
    message.msg_id = proto::take_msg_id();
    // The password, when set, is the last field of the payload.
    const std::size_t hidden = settings.password.size();
    // If a field were ever encoded after the password, the hidden range would cover the wrong
    // bytes, because it is counted back from the end of the frame.
    message.wifi_config = proto::WiFiConfig{
        proto::UInt32Value{settings.enable ? 1u : 0u},
        proto::WpaConfig{static_cast<proto::WpaSecurity>(settings.security), std::move(settings.ssid),
                         std::move(settings.password)}};
    co_return co_await send_app_ble(std::move(id), std::move(message), hidden);
}

void reset_for_testing() {
    // The handles are collected under the locks and waited for without them: an ending
    // notification task locks the registry in its eraser, and waiting with that mutex held would
    // deadlock.
    std::vector<runtime::AbortHandle> stopped;
    {
        auto& state = central_state();
        std::lock_guard lock(state.mutex);
        state.adapter.reset();
        stopped.push_back(std::exchange(state.listener, runtime::AbortHandle()));
    }
    {
        auto& registry = notification_tasks();
        std::lock_guard lock(registry.mutex);
        for (auto& [address, task] : registry.tasks) {
            task.retire();
            stopped.push_back(task.handle);
        }
        registry.tasks.clear();
    }
    // Waited for, so that nothing of an earlier test still runs (or runs into process exit).
    for (auto& task : stopped) task.abort();
    // Blocks the calling thread, checking every millisecond. An abort is only a request, so a task
    // may still be running when abort() returns.
    for (auto& task : stopped)
        while (!task.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Last, once no listener is left that could read the flag.
    SCAN_RUNNING().store(false);
}

}  // namespace orvia::ble
