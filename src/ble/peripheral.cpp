/*
 * Runs the GATT side of a link on top of the platform's objects. connect makes the connection
 * record that discover_services requires, discovery fills the service table, and read, write and
 * subscribe look their characteristic up there. Those three run their platform call through
 * with_pairing, which may pair the device and try once more. Values from subscribed
 * characteristics and from the system's battery level meet in one broadcast sender, whose
 * receivers come from notifications, and unsubscribe detaches both sources. The table lock is
 * released before each wait, while the connection record stays locked for a whole discovery.
 */
#include "ble/peripheral.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "runtime/runtime.hpp"

namespace orvia::ble {
namespace {

// Handed to the broadcast channel as its capacity; a reader that falls too far behind is told that
// it lagged.
constexpr std::size_t kNotificationCapacity = 4096;
// Waited after a successful pairing, before the failed operation is tried again.
constexpr auto kPairingSettle = std::chrono::milliseconds(500);
constexpr std::string_view kPairingTarget = log::target::ble_pairing;
constexpr std::string_view kCharacteristicTarget = log::target::ble_characteristic;
constexpr std::string_view kDeviceTarget = log::target::ble_device;
constexpr std::string_view kPeripheralTarget = log::target::ble_peripheral;

// The index is the position in Peripheral::Operation, which is private and so arrives as an int:
// Subscribe is 2 and gives "subscribe". A new enumerator needs its name at the same position here,
// or the lookup runs past the array.
std::string_view operation_name(int operation) {
    static constexpr std::string_view names[] = {"read", "write", "subscribe"};
    return names[operation];
}

// The names come out in table order: the write and notify bits together give "WRITE | NOTIFY", and
// no known bit gives "(empty)".
std::string properties_text(std::uint8_t bits) {
    static constexpr std::pair<std::uint8_t, std::string_view> names[] = {
        {props::kBroadcast, "BROADCAST"},
        {props::kRead, "READ"},
        {props::kWriteWithoutResponse, "WRITE_WITHOUT_RESPONSE"},
        {props::kWrite, "WRITE"},
        {props::kNotify, "NOTIFY"},
        {props::kIndicate, "INDICATE"},
        {props::kAuthenticatedSignedWrites, "AUTHENTICATED_SIGNED_WRITES"},
        {props::kExtendedProperties, "EXTENDED_PROPERTIES"},
    };
    std::string out;
    for (const auto& [bit, name] : names) {
        if ((bits & bit) == 0) continue;
        if (!out.empty()) out += " | ";
        out += name;
    }
    return out.empty() ? "(empty)" : out;
}

// Keeps the error's text and drops its code, so is_pairing_needed has to look at the platform
// error before this conversion.
BleError platform_error(const PlatformError& error) { return BleError::other(error.debug()); }

// Writes the client configuration; finding the notify session as asked (the platform keeps one
// per client, also across a disconnection) counts as written.
asio::awaitable<PlatformResult<GattStatus>> configure(
    std::shared_ptr<platform::GattCharacteristic> characteristic, ClientConfig config) {
    auto written = co_await characteristic->write_client_configuration(config);
    // Which error counts as success depends on the direction: "not notifying" is fine when
    // switching off, "already notifying" when switching on. The reverse pairs stay errors and are
    // returned unchanged.
    const std::uint32_t as_asked = config == ClientConfig::None ? PlatformError::kNotNotifying
                                                                : PlatformError::kAlreadyNotifying;
    if (!written && written.error().code == as_asked) {
        log::debug(kCharacteristicTarget, "notify session as asked: {}", written.error().display());
        co_return GattStatus::Success;
    }
    co_return written;
}

// The two GATT listings that discovery asks over the air first.
asio::awaitable<PlatformResult<platform::Listing<std::shared_ptr<platform::GattCharacteristic>>>> list(
    std::shared_ptr<platform::GattService> service, CacheMode mode) {
    co_return co_await service->characteristics(mode);
}
asio::awaitable<PlatformResult<platform::Listing<std::shared_ptr<platform::GattDescriptor>>>> list(
    std::shared_ptr<platform::GattCharacteristic> characteristic, CacheMode mode) {
    co_return co_await characteristic->descriptors(mode);
}

// Runs one over-the-air query for at most UNCACHED_QUERY_TIMEOUT in a task of its own; after the
// deadline the query is abandoned (its late answer is ignored) and the cached query answers.
// `Object` is a GATT service (listing characteristics) or a characteristic (its descriptors).
template <class Object>
auto query_with_fallback(std::shared_ptr<Object> object, std::string_view warning)
    -> decltype(list(object, CacheMode::Cached)) {
    // Only a missed deadline leads to the cached query. An uncached query that fails in time
    // returns its own error, and the caller deals with it. The warning is a view held across the
    // waits, so its text must outlive the query; the callers pass literals.
    auto uncached = list(object, CacheMode::Uncached);
    auto handle = runtime::spawn_with_handle(std::move(uncached));
    // Empty when the deadline passed. Otherwise it holds the task's outcome, and inside that the
    // platform's own result.
    auto joined = co_await handle.join_for(UNCACHED_QUERY_TIMEOUT);
    if (joined) {
        if (*joined) co_return std::move(**joined);
        // The task itself failed, so there is no platform result to pass on; its text is wrapped
        // in a platform error with code 0.
        co_return PlatformError{0, joined->error().to_string(), false};
    }
    handle.abort();
    log::warn(kDeviceTarget, "{}", warning);
    co_return co_await list(object, CacheMode::Cached);
}

}  // namespace

std::string Characteristic::debug() const {
    std::string descriptor_list;
    for (const auto& d : descriptors) {
        if (!descriptor_list.empty()) descriptor_list += ", ";
        descriptor_list += d.to_string();
    }
    return fmt::format(
        "Characteristic {{ uuid: {}, service_uuid: {}, properties: {}, descriptors: {{{}}} }}",
        uuid.to_string(), service_uuid.to_string(), properties_text(properties), descriptor_list);
}

// The two codes decide at once; otherwise the message is searched in lower case, so "Insufficient
// Authentication" matches through "insufficient".
bool is_pairing_needed(const PlatformError& error) {
    if (error.code == 0x80650009 || error.code == 0x8065000F) return true;
    std::string text = error.display();
    // Goes through unsigned char, because tolower is undefined for the negative values that a
    // plain char may hold.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text.find("encryption") != std::string::npos ||
           text.find("insufficient") != std::string::npos;
}

// Shared by pointer, so an operation can go on using an entry after the table lock is released.
// The object and the descriptors are set before the entry enters the table and stay as they are;
// the token and the notifying flag change later, under token_mutex.
struct Peripheral::CharacteristicEntry {
    std::shared_ptr<platform::GattCharacteristic> object;
    std::map<Uuid, std::shared_ptr<platform::GattDescriptor>> descriptors;
    std::mutex token_mutex;
    std::optional<platform::GattCharacteristic::Token> token;  // the latest value-changed handler
    bool notifying = false;  // a subscription made the notify session
};

// The address is read through the member, because the parameter has been moved from by then; this
// relies on platform_ being declared before address_.
Peripheral::Peripheral(std::shared_ptr<platform::Peripheral> platform)
    : platform_(std::move(platform)), address_(platform_->address()) {
    // The channel's first receiver is dropped here, and readers get their own from notifications.
    // The sender is shared so that platform handlers can hold it without holding the peripheral.
    auto [sender, receiver] = runtime::broadcast::channel<Notification>(kNotificationCapacity);
    notifier_ = std::make_shared<runtime::broadcast::Sender<Notification>>(std::move(sender));
}

asio::awaitable<BleResult<std::optional<PeripheralProperties>>> Peripheral::properties() {
    co_return co_await platform_->properties();
}

asio::awaitable<BleResult<void>> Peripheral::connect() {
    auto connected = co_await platform_->connect();
    if (!connected) co_return connected;
    auto record = co_await connection_.lock();
    // An existing record is kept, so connecting again while connected doesn't lose the services
    // that it lists.
    if (!record->has_value()) record->emplace();
    co_return BleResult<void>{};
}

asio::awaitable<BleResult<void>> Peripheral::disconnect() {
    auto done = co_await platform_->disconnect();
    if (!done) co_return done;
    auto record = co_await connection_.lock();
    // Cleared only after the platform has disconnected, so a failed disconnect leaves discovery
    // usable. The service table isn't touched, and a discovery after a reconnect skips the
    // services already in it.
    record->reset();
    co_return BleResult<void>{};
}

runtime::broadcast::Receiver<Notification> Peripheral::notifications() const {
    return notifier_->subscribe();
}

std::vector<Characteristic> Peripheral::characteristics() const {
    std::vector<Characteristic> out;
    std::shared_lock lock(table_mutex_);
    for (const auto& [service_uuid, service] : services_) {
        for (const auto& [uuid, entry] : service.characteristics) {
            Characteristic c{uuid, service_uuid, entry->object->properties(), {}};
            for (const auto& [descriptor, object] : entry->descriptors) c.descriptors.push_back(descriptor);
            out.push_back(std::move(c));
        }
    }
    // The maps are walked service by service, while the set order puts the characteristic's UUID
    // first, so the list has to be sorted again.
    std::sort(out.begin(), out.end());
    return out;
}

// ---- discovery ----

asio::awaitable<BleResult<void>> Peripheral::discover_services() {
    // Held to the end, so a second discovery waits for this one and finds its services in the
    // table, and a disconnect can't reset the record while the loop walks its list.
    auto record = co_await connection_.lock();
    if (!record->has_value()) co_return BleError::of(BleError::Kind::NotConnected);

    auto listing = co_await platform_->services(CacheMode::Cached);
    if (!listing) co_return platform_error(listing.error());
    // With another status, the list from an earlier discovery on this connection stays in use.
    if (listing->status == GattStatus::Success) {
        (*record)->services = std::move(listing->items);
        log::debug(kDeviceTarget, "services {}", (*record)->services.size());
    }

    for (const auto& service : (*record)->services) {
        const Uuid uuid = service->uuid();
        {
            // The lock ends with this block, since it must not be held across the query below.
            std::shared_lock lock(table_mutex_);
            if (services_.contains(uuid)) continue;
        }
        auto entry = co_await discover_service(service);
        // One service that can't be read doesn't fail the discovery; it stays out of the table, so
        // a later call tries it again.
        if (!entry) continue;
        std::unique_lock lock(table_mutex_);
        services_.insert_or_assign(uuid, std::move(*entry));
    }
    co_return BleResult<void>{};
}

// The entry of one service, or nothing when its characteristics could not be had now (the next
// discovery asks again).
asio::awaitable<std::optional<Peripheral::ServiceEntry>> Peripheral::discover_service(
    std::shared_ptr<platform::GattService> service) {
    auto listing = co_await query_with_fallback(
        service, "Uncached characteristic discovery timed out, falling back to cached mode");

    // Platform errors and protocol errors are gathered here for one warning. Other bad statuses
    // are logged at debug level and leave earlier, but the result is the same empty entry.
    std::optional<BleError> failure;
    if (!listing) {
        failure = platform_error(listing.error());
    } else if (listing->status == GattStatus::ProtocolError) {
        failure = BleError::other(fmt::format("get_characteristics for {} encountered a protocol error",
                                              service->debug_name()));
    } else if (listing->status != GattStatus::Success) {
        log::debug(kDeviceTarget, "characteristic read failed due to {}", to_string(listing->status));
        co_return std::nullopt;
    }
    if (failure) {
        log::warn(kPeripheralTarget, "get_characteristics_async {}", failure->debug());
        co_return std::nullopt;
    }
    log::debug(kDeviceTarget, "characteristics Ok({})", listing->items.size());

    // One characteristic per UUID, the first in the platform's order.
    std::vector<std::shared_ptr<platform::GattCharacteristic>> kept;
    // insert reports whether the UUID is new, so a later duplicate is dropped before its
    // descriptors are queried.
    std::set<Uuid> seen;
    for (auto& c : listing->items)
        if (seen.insert(c->uuid()).second) kept.push_back(std::move(c));

    // The descriptor queries of one service run together, each with its own deadline.
    using DescriptorList = platform::Listing<std::shared_ptr<platform::GattDescriptor>>;
    // The queries are all spawned before the first is joined, so their deadlines run side by side:
    // six that time out cost about 5 seconds before their cached queries, not 30.
    std::vector<runtime::JoinHandle<PlatformResult<DescriptorList>>> queries;
    for (const auto& c : kept) {
        auto query = query_with_fallback(
            c, "Uncached descriptor discovery timed out, falling back to cached mode");
        queries.push_back(runtime::spawn_with_handle(std::move(query)));
    }
    ServiceEntry entry{service->uuid(), {}};
    for (std::size_t i = 0; i < kept.size(); ++i) {
        auto e = std::make_shared<CharacteristicEntry>();
        e->object = kept[i];
        // queries[i] belongs to kept[i], because both lists were filled in the same order.
        auto joined = co_await queries[i].join();
        // The task, the platform call and the GATT status must all have succeeded. If one didn't,
        // the characteristic is still recorded, with no descriptors.
        if (joined && *joined && (*joined)->status == GattStatus::Success) {
            log::debug(kDeviceTarget, "descriptors Ok({})", (*joined)->items.size());
            for (auto& d : (*joined)->items) e->descriptors.insert_or_assign(d->uuid(), d);
        }
        entry.characteristics.emplace(kept[i]->uuid(), std::move(e));
    }
    co_return entry;
}

// ---- characteristic operations with pairing on demand ----

BleResult<std::shared_ptr<Peripheral::CharacteristicEntry>> Peripheral::entry(
    const Characteristic& characteristic, Operation operation) const {
    const auto name = operation_name(static_cast<int>(operation));
    // A shared lock is enough for the lookup, and the returned pointer keeps the entry alive after
    // it is released.
    std::shared_lock lock(table_mutex_);
    auto service = services_.find(characteristic.service_uuid);
    if (service == services_.end())
        return BleError::not_supported(fmt::format("Service not found for {}", name));
    auto found = service->second.characteristics.find(characteristic.uuid);
    if (found == service->second.characteristics.end())
        return BleError::not_supported(fmt::format("Characteristic not found for {}", name));
    return found->second;
}

// Succeeds if the device is paired already, so with_pairing makes its second attempt in that case
// too.
asio::awaitable<BleResult<void>> Peripheral::pair_if_needed() {
    auto paired = co_await platform_->is_paired();
    // A failed query counts as not paired and goes on to pairing.
    if (paired && *paired) {
        log::info(kPairingTarget, "Device is already paired.");
        co_return BleResult<void>{};
    }
    log::info(kPairingTarget, "Device is not paired. Initiating pairing...");
    auto status = co_await platform_->pair();
    if (!status) co_return BleError::other("Pairing request failed: " + status.error().debug());
    log::info(kPairingTarget, "Pairing completed with status: {}", status->to_string());
    // The request went through but its outcome is no success; this is reported apart from a
    // request that itself failed.
    if (!status->succeeded()) co_return BleError::other("Pairing failed: " + status->to_string());
    co_await runtime::sleep(kPairingSettle);
    co_return BleResult<void>{};
}

// One attempt; on a failure that asks for pairing, pairs once and makes one more attempt.
template <class T, class Attempt>
asio::awaitable<BleResult<T>> Peripheral::with_pairing(Operation operation, const Attempt& attempt) {
    // Each call of attempt must start a fresh operation, since it may be called twice. A GATT
    // status other than Success is still a result here: it goes back to the caller without
    // pairing.
    PlatformResult<T> first = co_await attempt();
    if (first) co_return std::move(*first);
    // An error marked at_start is returned without pairing, even if its code or text would ask for
    // it.
    if (first.error().at_start || !is_pairing_needed(first.error()))
        co_return platform_error(first.error());
    auto paired = co_await pair_if_needed();
    if (!paired) {
        log::warn(kCharacteristicTarget, "Auto-pairing failed during {}: {}",
                  operation_name(static_cast<int>(operation)), paired.error().debug());
        // The caller gets the error of the operation itself; the reason why pairing failed is only
        // logged.
        co_return platform_error(first.error());
    }
    PlatformResult<T> second = co_await attempt();
    if (second) co_return std::move(*second);
    co_return platform_error(second.error());
}

asio::awaitable<BleResult<Bytes>> Peripheral::read(const Characteristic& characteristic) {
    auto found = entry(characteristic, Operation::Read);
    if (!found) co_return found.error();
    // Keeps the platform object alive across the waits. The lambda refers to it by reference,
    // which holds because this frame outlives both attempts.
    auto object = (*found)->object;
    // Named: a lambda temporary handed to a coroutine is destroyed twice by GCC 12.
    const auto attempt = [&object] { return object->read(); };
    auto outcome = co_await with_pairing<std::pair<GattStatus, Bytes>>(Operation::Read, attempt);
    if (!outcome) co_return outcome.error();
    // The call can succeed while the device answers with an error status, so both layers are
    // checked before the bytes are returned.
    if (outcome->first != GattStatus::Success)
        co_return BleError::other("Device reported an error on read: " + to_string(outcome->first));
    co_return std::move(outcome->second);
}

asio::awaitable<BleResult<void>> Peripheral::write(const Characteristic& characteristic,
                                                   Bytes value, WriteType type) {
    auto found = entry(characteristic, Operation::Write);
    if (!found) co_return found.error();
    auto object = (*found)->object;
    // The value is passed without a move, so that a second attempt after pairing still has the
    // bytes.
    const auto attempt = [&object, &value, type] { return object->write(value, type); };
    auto outcome = co_await with_pairing<GattStatus>(Operation::Write, attempt);
    if (!outcome) co_return outcome.error();
    if (*outcome != GattStatus::Success)
        co_return BleError::other("Device reported an error on write: " + to_string(*outcome));
    co_return BleResult<void>{};
}

asio::awaitable<BleResult<void>> Peripheral::subscribe(const Characteristic& characteristic) {
    auto found = entry(characteristic, Operation::Subscribe);
    if (!found) co_return found.error();
    // From here on the local name hides the member function entry.
    auto entry = *found;
    auto object = entry->object;

    // One handler per characteristic: a new subscription (after a reconnect) replaces the old
    // handler instead of adding a second one that would publish every value twice.
    auto added = object->add_value_changed(
        [notifier = notifier_, uuid = characteristic.uuid,
         service = characteristic.service_uuid](Bytes value) {
            // The handler holds the sender and the two UUIDs, not the peripheral, so it doesn't
            // depend on the peripheral's lifetime.
            notifier->send(Notification{uuid, service, std::move(value)});
        });
    if (!added) co_return platform_error(added.error());
    std::optional<platform::GattCharacteristic::Token> previous;
    {
        std::lock_guard lock(entry->token_mutex);
        // The swap under the lock gives the old token to one caller only; the platform is called
        // after the lock is released.
        previous = std::exchange(entry->token, *added);
    }
    if (previous) object->remove_value_changed(*previous);

    const std::uint8_t bits = object->properties();
    ClientConfig config;
    // Indications win when both are offered: a characteristic with the indicate and notify bits is
    // configured for Indicate.
    if (bits & props::kIndicate) {
        config = ClientConfig::Indicate;
    } else if (bits & props::kNotify) {
        config = ClientConfig::Notify;
    } else {
        co_return BleError::not_supported("Can not subscribe to attribute");
    }
    const auto attempt = [&object, config] { return configure(object, config); };
    auto outcome = co_await with_pairing<GattStatus>(Operation::Subscribe, attempt);
    if (!outcome) co_return outcome.error();
    log::trace(kCharacteristicTarget, "subscribe {}", to_string(*outcome));
    if (*outcome != GattStatus::Success)
        co_return BleError::other("Device reported an error on subscribe: " + to_string(*outcome));
    {
        std::lock_guard lock(entry->token_mutex);
        // Set only after the device accepted the configuration. After a failed attempt,
        // unsubscribe removes the handler but writes no configuration.
        entry->notifying = true;
    }
    co_return BleResult<void>{};
}

void Peripheral::follow_system_battery() {
    // The previous handler goes first, so that no change is published twice; the new one gets
    // the current level at once. (The handlers never take this lock.)
    std::lock_guard lock(battery_mutex_);
    if (battery_token_) platform_->remove_battery_handler(*battery_token_);
    battery_token_ = platform_->add_battery_handler([notifier = notifier_](std::uint8_t level, bool changed) {
        // An unchanged level is marked as read: a first report of 87 with changed false gives the
        // value {87} with read true, which is logged and not passed to the battery callback.
        notifier->send(Notification{kBatteryLevel, kBatteryService, {level}, !changed});
    });
}

asio::awaitable<void> Peripheral::unsubscribe() {
    std::optional<std::uint64_t> battery;
    {
        std::lock_guard lock(battery_mutex_);
        // Taking the token out under the lock means that a second unsubscribe finds none and
        // removes nothing twice.
        battery = std::exchange(battery_token_, std::nullopt);
    }
    if (battery) platform_->remove_battery_handler(*battery);

    // The entries are copied out because the loop below waits on the platform, and the table lock
    // must not be held meanwhile.
    std::vector<std::shared_ptr<CharacteristicEntry>> entries;
    {
        std::shared_lock lock(table_mutex_);
        for (const auto& [service_uuid, service] : services_)
            for (const auto& [uuid, entry] : service.characteristics) entries.push_back(entry);
    }
    for (const auto& entry : entries) {
        std::optional<platform::GattCharacteristic::Token> token;
        bool notifying = false;
        {
            std::lock_guard lock(entry->token_mutex);
            // Token and flag are taken together, so a repeated or concurrent call finds this entry
            // already cleared and skips it.
            token = std::exchange(entry->token, std::nullopt);
            notifying = std::exchange(entry->notifying, false);
        }
        // The handler goes before the configuration is written, so values that arrive during that
        // wait are no longer published through it.
        if (token) entry->object->remove_value_changed(*token);
        if (!notifying) continue;
        auto stopped = co_await configure(entry->object, ClientConfig::None);
        // A failure here doesn't stop the loop; the remaining characteristics are still
        // unsubscribed.
        if (!stopped) log::debug(kCharacteristicTarget, "unsubscribe {}", stopped.error().display());
    }
}

// ---- adapter ----

asio::awaitable<BleResult<std::shared_ptr<Peripheral>>> Adapter::find_peripheral(BdAddr address) {
    auto found = co_await platform_->peripheral(address);
    if (!found) co_return found.error();
    // Locked after the platform's lookup, not across it. Two concurrent lookups of one address may
    // both reach this point.
    std::lock_guard lock(mutex_);
    auto& slot = peripherals_[address];
    // The first lookup fills the slot. Later ones return the same peripheral, with its service
    // table and stream, and drop the platform object that they just found.
    if (!slot) slot = std::make_shared<Peripheral>(std::move(*found));
    co_return slot;
}

}  // namespace orvia::ble
