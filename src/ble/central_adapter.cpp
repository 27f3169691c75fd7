// The process-wide central adapter and its event listener, which turns the adapter's events into
// scan results, discovered devices, adapter states and disconnections.
#include <fmt/format.h>

#include <map>
#include <thread>
#include <variant>

#include "ble/lib_internal.hpp"
#include "ble/platform/backend.hpp"
#include "common/leaked.hpp"
#include "log/bytes.hpp"
#include "log/log.hpp"

namespace orvia::ble {
namespace {

bool contains(const std::vector<Uuid>& list, const Uuid& uuid) {
    return std::find(list.begin(), list.end(), uuid) != list.end();
}

// Entries come out in ascending company number because std::map is ordered, and an empty map gives
// "{}".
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

// State shared by the calls of init_adapter. The mutex guards the other fields and is held for
// short reads and swaps, not across a co_await.
struct Central {
    std::mutex mutex;
    std::shared_ptr<Adapter> adapter;  // CENTRAL_ADAPTER
    runtime::AbortHandle listener;
    // Raised under the mutex each time init_adapter decides to start a listener, so that a call
    // can tell afterwards whether a later one has overtaken it.
    std::uint64_t listener_generation = 0;  // which init_adapter started the listener
};

Central& central_state() {
    static auto& state = leaked<Central>();
    return state;
}

// Looks the advertiser up and reads its properties; nothing when either fails or has none.
asio::awaitable<std::optional<PeripheralProperties>> advertiser_properties(Adapter& adapter,
                                                                           BdAddr address) {
    auto peripheral = co_await adapter.find_peripheral(address);
    if (!peripheral) co_return std::nullopt;
    auto properties = co_await (*peripheral)->properties();
    if (!properties) co_return std::nullopt;
    co_return std::move(*properties);
}

// The flag is tested before the lookup, so outside a scan an event costs no platform call. A
// failed lookup drops the event without a report.
asio::awaitable<void> handle_device_discovered(Adapter& adapter, BdAddr address) {
    log::trace(kTarget, "DeviceDiscovered: {}", peripheral_id(address));
    if (!SCAN_RUNNING().load()) co_return;
    auto properties = co_await advertiser_properties(adapter, address);
    if (!properties) co_return;
    // This event carries just an address, so the pairing flag and battery level are fixed at false
    // and 0; handle_manufacturer_data is where they get real values. An unknown RSSI becomes 0.
    ScanRecord record{address.to_string(), discovered_name(address, properties->local_name),
                      properties->rssi.value_or(0), false, 0};
    if (auto callable = DEVICE_DISCOVERED_CALLBACK().get()) (*callable)(std::move(record));
}

asio::awaitable<void> handle_manufacturer_data(Adapter& adapter, BdAddr address,
                                               std::map<std::uint16_t, Bytes> data) {
    log::trace(kTarget, "ManufacturerDataAdvertisement: {}, {}", peripheral_id(address),
               manufacturer_map(data));
    auto properties = co_await advertiser_properties(adapter, address);
    if (!properties) co_return;
    const std::int16_t rssi = properties->rssi.value_or(0);
    // The services come from the looked-up properties but the bytes from this event, so the status
    // follows the advertisement being handled.
    const AdvertisedStatus status = advertised_status(properties->services, data);
    const auto& name = properties->local_name;
    log::info(kTarget,
              "Device address: {}, name: {}, RSSI: {}, is_in_pairing_mode: {}, battery_level: {}",
              address.to_string(), name ? fmt::format("Some(\"{}\")", *name) : "None", rssi,
              status.is_in_pairing_mode, status.battery_level);
    // A missing name stays "N/A" here, whereas the device-discovered report builds one from the
    // address.
    ScanRecord record{address.to_string(), name.value_or("N/A"), rssi, status.is_in_pairing_mode,
                      status.battery_level};
    if (auto callable = SCAN_RESULT_CALLBACK().get()) (*callable)(std::move(record));
}

// Runs until the stream ends or the task is aborted, and its shared pointer keeps the adapter
// alive that long. One event is handled to its end before the next is taken, so reports keep the
// order of the events and a slow lookup delays those behind it.
asio::awaitable<void> central_event_listener(std::shared_ptr<Adapter> adapter) {
    log::info(kTarget, "Starting central event listener...");
    log::info(kTarget, "Initializing central event listener...");
    auto events = co_await adapter->platform().events();
    // init_adapter doesn't wait for this step, so the failure doesn't reach its result. The task
    // just ends, and the next init_adapter call finds it finished and starts another.
    if (!events) {
        log::warn(kTarget, "Failed to initialize event listener: {}", events.error().to_string());
        co_return;
    }
    log::info(kTarget, "central.events listener started.");
    auto& stream = **events;
    // Named, and kept alive across the awaits of each event.
    auto handle = [&](auto& e) -> asio::awaitable<void> {
        using E = std::decay_t<decltype(e)>;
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
            run_connection_state_callback(e.address, ConnectionState::Disconnected);
        } else if constexpr (std::is_same_v<E, event::ManufacturerDataAdvertisement>) {
            log::debug(kTarget, "ManufacturerDataAdvertisement: {}, {}",
                       peripheral_id(e.address), manufacturer_map(e.manufacturer_data));
            if (SCAN_RUNNING().load())
                co_await handle_manufacturer_data(*adapter, e.address,
                                                  std::move(e.manufacturer_data));
        } else if constexpr (std::is_same_v<E, event::ServiceDataAdvertisement>) {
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

}  // namespace

std::shared_ptr<Adapter> get_central_adapter() {
    auto& state = central_state();
    std::lock_guard lock(state.mutex);
    return state.adapter;
}

// Answers for the stored handle: between the spawn in init_adapter and the swap that follows, that
// is still the previous listener.
bool central_event_listener_running() {
    auto& state = central_state();
    std::lock_guard lock(state.mutex);
    return !state.listener.is_finished();
}

// Takes the first adapter listed. The steps that wait or can return an error come before the
// shared state is touched, so a failed call leaves the earlier adapter and listener as they were.
asio::awaitable<BleResult<void>> init_adapter() {
    auto central = platform::central();
    auto adapters = co_await central->adapters();
    if (!adapters) co_return adapters.error();
    if (adapters->empty()) co_return BleError::other("No Bluetooth adapters found.");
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
        // A fresh wrapper is made on each call, so identity is asked of same_as and not of the
        // pointers. If it is the same adapter, the stored object stays.
        auto candidate = std::make_shared<Adapter>(chosen);
        const bool same = state.adapter && state.adapter->same_as(*candidate);
        if (!same) state.adapter = std::move(candidate);
        // One listener per process: the same adapter keeps its running listener, a new adapter
        // gets a new one in place of the old.
        if (!same || state.listener.is_finished()) {
            listen_on = state.adapter;
            generation = ++state.listener_generation;
        }
    }
    log::info(kTarget, "Central adapter initialized.");
    if (!listen_on) co_return BleResult<void>{};
    // Spawned without the lock: the listener may start on this thread at once.
    auto listener = runtime::spawn_with_handle(central_event_listener(listen_on)).abort_handle();
    // Preset to the new listener, so that an overtaken call stops its own. Say two calls draw
    // generations 1 and 2 before either stores a handle: the first finds 2 where it expects 1 and
    // aborts what it spawned, while the second stores its handle and aborts the one it displaced.
    runtime::AbortHandle stopped = listener;
    {
        std::lock_guard lock(state.mutex);
        if (state.listener_generation == generation) stopped = std::exchange(state.listener, listener);
    }
    stopped.abort();
    co_return BleResult<void>{};
}

// With kVeskService the payload 80, 1 gives battery level 80 in pairing mode; with kPellixService
// the same two values are read from bytes 6 and 7, so eight bytes are needed. A payload that is
// too short gives the default status, as does an advertiser with neither service.
AdvertisedStatus advertised_status(const std::vector<Uuid>& services,
                                   const std::map<std::uint16_t, Bytes>& manufacturer_data) {
    const bool is_vesk = contains(services, kVeskService);
    const bool is_pellix = contains(services, kPellixService);
    if (!is_vesk && !is_pellix) return {};
    log::warn(kTarget, "\tis_vesk: {}, is_pellix: {}", is_vesk, is_pellix);
    auto found = manufacturer_data.find(kCompanyId);
    if (found == manufacturer_data.end()) found = manufacturer_data.find(kCompanyIdSwapped);
    if (found == manufacturer_data.end()) {
        log::warn(kTarget, "No manufacturer data found.");
        return {};
    }
    const Bytes& data = found->second;
    if (is_vesk && data.size() >= 2) return {data[0], data[1] == 1};
    if (is_pellix && data.size() >= 8) return {data[6], data[7] == 1};
    return {};
}

// An empty local name is returned as it is; a missing one or the text "N/A" is replaced. The
// address AA:BB:CC:DD:EE:0F loses its colons and its last five digits give "Reridi [EEG-DEE0F]".
std::string discovered_name(const BdAddr& address, const std::optional<std::string>& local_name) {
    if (local_name && *local_name != "N/A") return *local_name;
    std::string digits;
    for (char c : address.to_string())
        if (c != ':') digits.push_back(c);
    // Needs at least five digits, which the twelve of a six-byte address cover; with fewer, the
    // unsigned subtraction would wrap and substr would throw.
    return "Reridi [EEG-" + digits.substr(digits.size() - 5) + "]";
}

// Handles are taken under the lock but aborted and waited for outside it, since a finishing task
// may need the same mutex, for instance through a callback that calls get_central_adapter.
void reset_for_testing() {
    std::vector<runtime::AbortHandle> stopped;
    {
        auto& state = central_state();
        std::lock_guard lock(state.mutex);
        state.adapter.reset();
        stopped.push_back(std::exchange(state.listener, runtime::AbortHandle()));
    }
    retire_notification_tasks(stopped);
    // Waited for, so that nothing of an earlier test still runs (or runs into process exit).
    for (auto& task : stopped) task.abort();
    // Blocks the calling thread, so the call must not come from a thread that these tasks need in
    // order to finish.
    for (auto& task : stopped)
        while (!task.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SCAN_RUNNING().store(false);
}

}  // namespace orvia::ble
