// Connect (characteristics, subscriptions, device information, the notification task) and
// disconnect.
#include <algorithm>

#include "ble/lib_internal.hpp"
#include "ble/utf8.hpp"
#include "log/log.hpp"

namespace orvia::ble {
namespace {

// The value goes to the log and not to the battery slot, and a failed read doesn't fail the
// connect. `battery` refers into the caller's list, which stays alive because the caller awaits
// this call.
asio::awaitable<void> read_battery_level(std::shared_ptr<Peripheral> peripheral,
                                         const Characteristic& battery) {
    auto value = co_await peripheral->read(battery);
    if (!value) {
        log::error(kTarget, "Failed to read battery level: {}", value.error().debug());
    } else if (!value->empty()) {
        log::info(kTarget, "Read battery level: {}", (*value)[0]);
    }
}

// Both the notify and the write characteristic must be found before anything is subscribed, so a
// peripheral lacking one is turned down with no session opened. The battery part is optional: its
// errors are logged and the setup still succeeds.
asio::awaitable<BleResult<void>> setup_characteristics(std::shared_ptr<Peripheral> peripheral) {
    const auto characteristics = peripheral->characteristics();
    for (const auto& c : characteristics) log::debug(kTarget, "Characteristic: {}", c.uuid.to_string());

    // Gives the first match in the platform's order. The pointers lead into `characteristics`, so
    // that list must stay unchanged while they are in use.
    auto first = [&](auto predicate) -> const Characteristic* {
        auto found = std::find_if(characteristics.begin(), characteristics.end(), predicate);
        return found == characteristics.end() ? nullptr : &*found;
    };
    const Characteristic* rx = first([](const Characteristic& c) {
        return is_device_service(c.service_uuid) && (c.properties & props::kNotify);
    });
    if (!rx) co_return BleError::other("Notify characteristic not found");
    // Looked up to make sure the peripheral can be written to; one characteristic may serve as
    // both rx and tx.
    const Characteristic* tx = first([](const Characteristic& c) {
        return is_device_service(c.service_uuid) &&
               (c.properties & (props::kWrite | props::kWriteWithoutResponse));
    });
    if (!tx) co_return BleError::other("Write characteristic not found");
    log::debug(kTarget, "RX Characteristic: {}", rx->debug());
    log::debug(kTarget, "TX Characteristic: {}", tx->debug());

    auto subscribed = co_await peripheral->subscribe(*rx);
    if (!subscribed) co_return subscribed.error();
    log::debug(kTarget, "Subscribed to RX characteristic.");

    const Characteristic* battery = first([](const Characteristic& c) { return c.uuid == kBatteryLevel; });
    if (!battery) {
        log::info(kTarget, "Battery characteristic not found.");
        peripheral->follow_system_battery();  // where the system hides the Battery Service
    } else {
        // A failed subscription doesn't skip the read that follows.
        auto battery_subscribed = co_await peripheral->subscribe(*battery);
        if (!battery_subscribed)
            log::error(kTarget, "Failed to subscribe to battery characteristic: {}",
                       battery_subscribed.error().debug());
        co_await read_battery_level(peripheral, *battery);
    }
    co_return BleResult<void>{};
}

// Fields and kDeviceInfoUuids are paired by index, so both must keep the same order. A text that
// is missing or unreadable comes out empty, and the others are still read, one after another.
asio::awaitable<DeviceInfo> read_device_info(std::shared_ptr<Peripheral> peripheral) {
    DeviceInfo info;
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

    // Without a callable the five reads are skipped. The slot is asked again after them because it
    // may have been cleared or replaced while they waited.
    if (DEVICE_INFO_CALLBACK().get()) {
        DeviceInfo info = co_await read_device_info(peripheral);
        log::info(kTarget, "Device info: {}", debug_text(info));
        if (auto callable = DEVICE_INFO_CALLBACK().get()) (*callable)(address.to_string(), std::move(info));
    }
    // The stream opened before the connect is handed over here, after the device information has
    // been reported.
    start_notification_task(std::move(peripheral), std::move(stream));
    co_return BleResult<void>{};
}

// The adapter to work on and the parsed id: nothing (after the error line) without an adapter,
// whose absence is reported before the id is looked at; an error for an id that is no address.
struct Target {
    std::shared_ptr<Adapter> adapter;
    BdAddr address;
};
// A missing adapter is an empty optional inside a success, which connect_ble and disconnect_ble
// turn into a normal Status; a malformed id is the one case they return as an error.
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

// A failed link isn't returned as an error: it shows in the log and in the Disconnected report.
// The id is taken by value so that it outlives the suspensions.
asio::awaitable<Status> connect_ble(std::string id) {
    auto target = resolve_target(id);
    if (!target) co_return target.error();
    if (!*target) co_return Status{};
    auto adapter = (*target)->adapter;
    // Points into `target`, which must therefore stay as it is until the coroutine ends.
    const auto address = &(*target)->address;
    log::info(kTarget, "connect_ble, peripheral_id: {}", peripheral_id(*address));
    run_connection_state_callback(*address, ConnectionState::Connecting);
    auto connected = co_await connect_peripheral(adapter, *address);
    if (!connected) {
        log::error(kTarget, "Failed to connect to peripheral: {}", connected.error().to_string());
        run_connection_state_callback(*address, ConnectionState::Disconnected);
    } else {
        log::info(kTarget, "Successfully connected to peripheral: {}", id);
        run_connection_state_callback(*address, ConnectionState::Connected);
    }
    co_return Status{};
}

// Reports Disconnecting but not Disconnected; that report comes from the central event listener
// when the platform sends DeviceDisconnected.
asio::awaitable<Status> disconnect_ble(std::string id) {
    auto target = resolve_target(id);
    if (!target) co_return target.error();
    if (!*target) co_return Status{};
    auto adapter = (*target)->adapter;
    const auto address = &(*target)->address;
    log::info(kTarget, "disconnect_ble, peripheral_id: {}", peripheral_id(*address));
    run_connection_state_callback(*address, ConnectionState::Disconnecting);
    auto found = co_await adapter->find_peripheral(*address);
    // Starts out with the lookup's error, so that a peripheral not found and a failed disconnect
    // end in the same log branch.
    BleResult<void> done = found ? BleResult<void>{} : BleResult<void>(found.error());
    if (found) {
        // The platform may keep a notify session across the disconnection: end it first.
        co_await (*found)->unsubscribe();
        done = co_await (*found)->disconnect();
    }
    if (!done) {
        log::error(kTarget, "Failed to disconnect from peripheral: {}", done.error().to_string());
    } else {
        // After a failed disconnect the link may still be up, so the task is stopped just on
        // success.
        stop_notification_task(*address);
        log::info(kTarget, "Successfully disconnected from peripheral: {}", peripheral_id(*address));
    }
    co_return Status{};
}

// A missing characteristic and a failed read both give an empty text, so a caller can't tell them
// apart. The first characteristic with the UUID decides; later ones aren't tried.
asio::awaitable<std::string> read_characteristic_string(std::shared_ptr<Peripheral> peripheral,
                                                        Uuid uuid) {
    // Named: a range-for over a temporary does not survive a suspension inside the loop.
    const auto characteristics = peripheral->characteristics();
    for (const auto& c : characteristics) {
        if (c.uuid != uuid) continue;
        auto value = co_await peripheral->read(c);
        co_return value ? utf8_lossy(*value) : std::string();
    }
    co_return std::string();
}

}  // namespace orvia::ble
