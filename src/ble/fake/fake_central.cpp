/*
 * Plays Bluetooth adapters and peripherals in memory, answering calls with the values, delays and
 * errors set in their specs. A central lists its adapters, an adapter finds peripherals by address
 * and copies emitted events into one channel per subscriber, and a peripheral hands out service
 * and characteristic handles that lead back to its own state. GATT calls copy their script under
 * the peripheral's mutex, wait with it released, and reads and writes then lock again to check the
 * link. Handlers and calls into the adapter run after that mutex is released. Counters and records
 * show afterwards what was asked.
 */
#include "ble/fake/fake_central.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>

#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"

namespace orvia::ble::fake {

using platform::Listing;

PlatformError insufficient_encryption() {
    return PlatformError{0x8065000F, "The attribute requires encryption before it can be read or written.", false};
}

namespace {

std::atomic<std::size_t>& in_flight() {
    static std::atomic<std::size_t> count{0};
    return count;
}

// Counts one scripted wait while it lasts.
struct InFlight {
    InFlight() { ++in_flight(); }
    ~InFlight() { --in_flight(); }
};

// Waits as `behaviour` says: its latency, or until the awaiting task is cancelled.
asio::awaitable<void> delay(const Behaviour& behaviour) {
    // Lives in the coroutine frame, so the count falls both when the wait ends and when a
    // cancelled task unwinds.
    InFlight counted;
    // A stall outranks the latency: the loop has no exit of its own, so the wait lasts until the
    // sleep is cancelled.
    if (behaviour.stall) {
        for (;;) co_await runtime::sleep(std::chrono::hours(1));
    }
    if (behaviour.latency.count() > 0) co_await runtime::sleep(behaviour.latency);
}

}  // namespace

// Counts the waits of delay and scan_delay, but not that of FakePeripheral::connect, which sleeps
// without an InFlight.
std::size_t operations_in_flight() { return in_flight().load(); }

// ---- central ----

asio::awaitable<BleResult<std::vector<std::shared_ptr<platform::Adapter>>>> FakeCentral::adapters() {
    std::lock_guard lock(mutex_);
    // A set error hides the adapters without removing them; fail_adapters with nullopt brings them
    // back.
    if (adapters_error_) co_return *adapters_error_;
    co_return std::vector<std::shared_ptr<platform::Adapter>>(adapters_.begin(), adapters_.end());
}

std::shared_ptr<FakeAdapter> FakeCentral::add_adapter(AdapterSpec spec) {
    auto adapter = std::make_shared<FakeAdapter>(std::move(spec));
    std::lock_guard lock(mutex_);
    adapters_.push_back(adapter);
    return adapter;
}

void FakeCentral::fail_adapters(std::optional<BleError> error) {
    std::lock_guard lock(mutex_);
    adapters_error_ = std::move(error);
}

// ---- adapter ----

struct FakeAdapter::Stream final : platform::EventStream {
    explicit Stream(runtime::mpsc::Receiver<CentralEvent> receiver)
        : receiver(std::move(receiver)) {}
    asio::awaitable<std::optional<CentralEvent>> next() override {
        co_return co_await receiver.recv();
    }
    runtime::mpsc::Receiver<CentralEvent> receiver;
};

FakeAdapter::FakeAdapter(AdapterSpec spec) : spec_(std::move(spec)) {}
FakeAdapter::~FakeAdapter() = default;

asio::awaitable<BleResult<std::string>> FakeAdapter::info() {
    std::lock_guard lock(mutex_);
    if (spec_.info_error) co_return *spec_.info_error;
    co_return spec_.info;
}

asio::awaitable<BleResult<AdapterState>> FakeAdapter::state() {
    std::lock_guard lock(mutex_);
    co_return spec_.state;
}

// Each call opens a channel of its own, so a subscriber gets what is emitted after its call and
// nothing earlier. A scripted error comes before the counter, so subscriptions_ counts successes.
asio::awaitable<BleResult<std::unique_ptr<platform::EventStream>>> FakeAdapter::events() {
    std::unique_lock lock(mutex_);
    if (spec_.events_error) co_return *spec_.events_error;
    ++subscriptions_;
    auto [sender, receiver] = runtime::mpsc::channel<CentralEvent>(4096);
    senders_.push_back(std::move(sender));
    lock.unlock();
    co_return std::unique_ptr<platform::EventStream>(std::make_unique<Stream>(std::move(receiver)));
}

// Closed channels are dropped first, then each remaining one gets a copy. The result of try_send
// is ignored, so an event that finds a channel's 4096 places full is lost to that stream while the
// others still get it.
void FakeAdapter::emit(CentralEvent event) {
    std::lock_guard lock(mutex_);
    std::erase_if(senders_, [](const auto& s) { return s.is_closed(); });
    for (auto& sender : senders_) (void)sender.try_send(event);
}

void FakeAdapter::end_events() {
    std::lock_guard lock(mutex_);
    senders_.clear();
}

std::size_t FakeAdapter::event_subscriptions() const {
    std::lock_guard lock(mutex_);
    return subscriptions_;
}

// Counts by is_closed because a channel whose reader is gone stays in senders_ until the next
// emit. The number from event_subscriptions, by contrast, doesn't fall when a stream closes.
std::size_t FakeAdapter::open_event_streams() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(senders_.begin(), senders_.end(),
                                                  [](const auto& s) { return !s.is_closed(); }));
}

// The latency is copied under the mutex and slept on without it, because a mutex held over a
// suspension would block other callers and might be unlocked on another thread.
asio::awaitable<void> FakeAdapter::scan_delay() {
    InFlight counted;
    std::chrono::milliseconds latency;
    {
        std::lock_guard lock(mutex_);
        latency = spec_.scan_latency;
    }
    if (latency.count() > 0) co_await runtime::sleep(latency);
}

// The filter is recorded before the error check, so failed starts show up in scan_starts too;
// scanning_ then keeps its earlier value.
asio::awaitable<BleResult<void>> FakeAdapter::start_scan(std::vector<Uuid> services) {
    co_await scan_delay();
    std::lock_guard lock(mutex_);
    scan_starts_.push_back(std::move(services));
    if (spec_.start_scan_error) co_return *spec_.start_scan_error;
    scanning_ = true;
    co_return BleResult<void>{};
}

// Has no scripted error, and counts a stop even when no scan is running.
asio::awaitable<BleResult<void>> FakeAdapter::stop_scan() {
    co_await scan_delay();
    std::lock_guard lock(mutex_);
    ++scan_stops_;
    scanning_ = false;
    co_return BleResult<void>{};
}

asio::awaitable<BleResult<std::shared_ptr<platform::Peripheral>>> FakeAdapter::peripheral(
    BdAddr address) {
    if (auto found = find(address)) co_return std::shared_ptr<platform::Peripheral>(found);
    co_return BleError::of(BleError::Kind::DeviceNotFound);
}

// The peripheral gets a weak pointer back because the adapter owns it strongly; a shared one would
// keep both alive for ever. The adapter must itself be held by a shared_ptr, as add_adapter does,
// or the weak pointer is empty and no events are emitted.
std::shared_ptr<FakePeripheral> FakeAdapter::add_peripheral(PeripheralSpec spec) {
    auto peripheral = std::make_shared<FakePeripheral>(weak_from_this(), std::move(spec));
    std::lock_guard lock(mutex_);
    peripherals_.push_back(peripheral);
    return peripheral;
}

// The first peripheral wins if two share an address. address() takes no lock, so asking it with
// the adapter's mutex held can't deadlock.
std::shared_ptr<FakePeripheral> FakeAdapter::find(BdAddr address) {
    std::lock_guard lock(mutex_);
    for (auto& p : peripherals_)
        if (p->address() == address) return p;
    return nullptr;
}

bool FakeAdapter::scanning() const {
    std::lock_guard lock(mutex_);
    return scanning_;
}

std::vector<std::vector<Uuid>> FakeAdapter::scan_starts() const {
    std::lock_guard lock(mutex_);
    return scan_starts_;
}

std::size_t FakeAdapter::scan_stops() const {
    std::lock_guard lock(mutex_);
    return scan_stops_;
}

std::vector<WriteRecord> FakeAdapter::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void FakeAdapter::record_write(WriteRecord record) {
    std::lock_guard lock(mutex_);
    writes_.push_back(std::move(record));
}

// ---- peripheral and its GATT objects ----

struct FakePeripheral::CharacteristicState {
    CharacteristicSpec spec;
    Uuid service;
    std::map<platform::GattCharacteristic::Token, platform::GattCharacteristic::ValueHandler> handlers;
    platform::GattCharacteristic::Token next_token = 1;
    // The session now in force, as opposed to config_writes, which lists the requests, refused
    // ones included.
    ClientConfig config = ClientConfig::None;
    std::vector<ClientConfig> config_writes;
    std::size_t reads = 0;
    std::size_t writes = 0;
};

class FakePeripheral::Descriptor final : public platform::GattDescriptor {
  public:
    explicit Descriptor(Uuid uuid) : uuid_(uuid) {}
    Uuid uuid() const override { return uuid_; }

  private:
    Uuid uuid_;
};

// Several handles may exist for one characteristic, all sharing its state. The raw state_ stays
// valid because owner_ keeps the peripheral alive, and the peripheral fills its list in the
// constructor and removes nothing from it.
class FakePeripheral::Characteristic final : public platform::GattCharacteristic {
  public:
    Characteristic(std::shared_ptr<FakePeripheral> owner, CharacteristicState* state)
        : owner_(std::move(owner)), state_(state) {}

    Uuid uuid() const override { return state_->spec.uuid; }
    Uuid service_uuid() const override { return state_->service; }
    std::uint8_t properties() const override { return state_->spec.properties; }
    std::string debug_name() const override {
        return "GattCharacteristic(" + state_->spec.uuid.to_string() + ")";
    }

    asio::awaitable<PlatformResult<Listing<std::shared_ptr<platform::GattDescriptor>>>> descriptors(
        CacheMode mode) override {
        // Copied under the mutex and used without it, so the wait blocks no one and the answer
        // follows the script as it stood at the call.
        Behaviour behaviour;
        std::vector<DescriptorSpec> specs;
        {
            std::lock_guard lock(owner_->mutex_);
            behaviour = mode == CacheMode::Uncached ? state_->spec.uncached_descriptors
                                                    : state_->spec.cached_descriptors;
            specs = state_->spec.descriptors;
        }
        co_await delay(behaviour);
        if (behaviour.error) co_return *behaviour.error;
        Listing<std::shared_ptr<platform::GattDescriptor>> listing{behaviour.status, {}};
        if (behaviour.status == GattStatus::Success)
            for (const auto& d : specs) listing.items.push_back(std::make_shared<Descriptor>(d.uuid));
        co_return listing;
    }

    asio::awaitable<PlatformResult<std::pair<GattStatus, Bytes>>> read() override {
        Behaviour behaviour;
        {
            std::lock_guard lock(owner_->mutex_);
            behaviour = state_->spec.read;
            // Counted on request, so reads that stall, are refused or fail are included.
            ++state_->reads;
        }
        co_await delay(behaviour);
        std::lock_guard lock(owner_->mutex_);
        // Checked after the wait, so a link dropped or a pairing made during the latency decides
        // the outcome. A refusal outranks the scripted error.
        if (auto refusal = owner_->refusal(*state_)) co_return *refusal;
        if (behaviour.error) co_return *behaviour.error;
        co_return std::pair<GattStatus, Bytes>{behaviour.status, state_->spec.value};
    }

    asio::awaitable<PlatformResult<GattStatus>> write(Bytes value, WriteType type) override {
        Behaviour behaviour;
        {
            std::lock_guard lock(owner_->mutex_);
            behaviour = state_->spec.write;
        }
        co_await delay(behaviour);
        std::unique_lock lock(owner_->mutex_);
        if (auto refusal = owner_->refusal(*state_)) co_return *refusal;
        if (behaviour.error) co_return *behaviour.error;
        // Numbered from 0 among the writes that got past the two checks above, and a failing one
        // uses up its number. With failing_writes holding 1, the first write passes, the second
        // gets the error and the third passes.
        const std::size_t index = state_->writes++;
        const auto& failing = state_->spec.failing_writes;
        if (std::find(failing.begin(), failing.end(), index) != failing.end())
            co_return PlatformError{0x80650003, "The attribute cannot be written.", false};
        if (behaviour.status != GattStatus::Success) co_return behaviour.status;
        const BdAddr address = owner_->spec_.address;
        // Released first because record_write takes the adapter's mutex, and the two are not to be
        // held together. If the adapter is gone, the write still succeeds but isn't recorded.
        lock.unlock();
        if (auto adapter = owner_->adapter_.lock())
            adapter->record_write({address, state_->spec.uuid, std::move(value), type});
        co_return GattStatus::Success;
    }

    // Adding a handler isn't enough to receive values: notify also requires a configuration other
    // than None.
    PlatformResult<Token> add_value_changed(ValueHandler handler) override {
        std::lock_guard lock(owner_->mutex_);
        const Token token = state_->next_token++;
        state_->handlers.emplace(token, std::move(handler));
        return token;
    }

    void remove_value_changed(Token token) override {
        std::lock_guard lock(owner_->mutex_);
        // An unknown token is ignored. A notify that has already copied the handler may still call
        // it after this.
        state_->handlers.erase(token);
    }

    asio::awaitable<PlatformResult<GattStatus>> write_client_configuration(
        ClientConfig value) override {
        Behaviour behaviour;
        {
            std::lock_guard lock(owner_->mutex_);
            behaviour = state_->spec.subscribe;
            // Recorded before the wait and the checks, so refused and stalled requests appear in
            // configuration_writes.
            state_->config_writes.push_back(value);
        }
        co_await delay(behaviour);
        std::lock_guard lock(owner_->mutex_);
        if (auto refusal = owner_->refusal(*state_)) co_return *refusal;
        if (behaviour.error) co_return *behaviour.error;
        // One session per client, as bluetoothd keeps it.
        if (value != ClientConfig::None && state_->config != ClientConfig::None)
            co_return PlatformError{PlatformError::kAlreadyNotifying, "Already notifying", false};
        // Turning off needs a session, just as turning on needs none. The session survives a
        // disconnect, so a client that reconnects and subscribes again without having written None
        // gets kAlreadyNotifying.
        if (value == ClientConfig::None && state_->config == ClientConfig::None)
            co_return PlatformError{PlatformError::kNotNotifying, "Not notifying", false};
        if (behaviour.status == GattStatus::Success) state_->config = value;
        co_return behaviour.status;
    }

  private:
    std::shared_ptr<FakePeripheral> owner_;
    CharacteristicState* state_;
};

class FakePeripheral::Service final : public platform::GattService {
  public:
    Service(std::shared_ptr<FakePeripheral> owner, std::size_t index)
        : owner_(std::move(owner)), index_(index) {}

    // This and debug_name, which calls it, take the peripheral's mutex, so neither is meant for
    // code that already holds it.
    Uuid uuid() const override {
        std::lock_guard lock(owner_->mutex_);
        return owner_->spec_.services[index_].uuid;
    }
    std::string debug_name() const override { return "GattDeviceService(" + uuid().to_string() + ")"; }

    asio::awaitable<PlatformResult<Listing<std::shared_ptr<platform::GattCharacteristic>>>>
    characteristics(CacheMode mode) override {
        Behaviour behaviour;
        Uuid service;
        {
            std::lock_guard lock(owner_->mutex_);
            const auto& spec = owner_->spec_.services[index_];
            behaviour = mode == CacheMode::Uncached ? spec.uncached_characteristics
                                                    : spec.cached_characteristics;
            service = spec.uuid;
        }
        co_await delay(behaviour);
        if (behaviour.error) co_return *behaviour.error;
        Listing<std::shared_ptr<platform::GattCharacteristic>> listing{behaviour.status, {}};
        if (behaviour.status == GattStatus::Success) {
            std::lock_guard lock(owner_->mutex_);
            // Selected by service UUID, so the lists are told apart just when a peripheral's
            // services have different UUIDs.
            for (auto& state : owner_->characteristics_)
                if (state->service == service)
                    listing.items.push_back(std::make_shared<Characteristic>(owner_, state.get()));
        }
        co_return listing;
    }

  private:
    std::shared_ptr<FakePeripheral> owner_;
    std::size_t index_;
};

// Flattens the characteristics of all services into one list, in spec order, each with a copy of
// its spec. The address is written into the properties so that the two agree; set_properties
// repeats this.
FakePeripheral::FakePeripheral(std::weak_ptr<FakeAdapter> adapter, PeripheralSpec spec)
    : adapter_(std::move(adapter)), spec_(std::move(spec)) {
    if (spec_.properties) spec_.properties->address = spec_.address;
    for (const auto& service : spec_.services)
        for (const auto& c : service.characteristics) {
            auto state = std::make_unique<CharacteristicState>();
            state->spec = c;
            state->service = service.uuid;
            characteristics_.push_back(std::move(state));
        }
}

// Reads shared state without locking, so the caller must hold mutex_. A missing link outranks
// missing pairing.
std::optional<PlatformError> FakePeripheral::refusal(const CharacteristicState& state) const {
    if (!connected_) return PlatformError{0x800710DF, "The device is not connected.", false};
    if (state.spec.needs_pairing && !spec_.paired) return insufficient_encryption();
    return std::nullopt;
}

BdAddr FakePeripheral::address() const { return spec_.address; }

asio::awaitable<BleResult<std::optional<PeripheralProperties>>> FakePeripheral::properties() {
    std::lock_guard lock(mutex_);
    if (spec_.properties_error) co_return *spec_.properties_error;
    co_return spec_.properties;
}

asio::awaitable<BleResult<void>> FakePeripheral::connect() {
    std::chrono::milliseconds latency;
    {
        std::lock_guard lock(mutex_);
        latency = spec_.connect_latency;
    }
    if (latency.count() > 0) co_await runtime::sleep(latency);
    std::unique_lock lock(mutex_);
    ++connects_;
    if (spec_.connect_error) co_return *spec_.connect_error;
    // The old value tells a new link from a repeated connect, which succeeds but emits no second
    // DeviceConnected.
    const bool was_connected = std::exchange(connected_, true);
    const BdAddr address = spec_.address;
    lock.unlock();
    if (!was_connected)
        if (auto adapter = adapter_.lock()) adapter->emit(event::DeviceConnected{address});
    co_return BleResult<void>{};
}

asio::awaitable<BleResult<void>> FakePeripheral::disconnect() {
    std::unique_lock lock(mutex_);
    if (spec_.disconnect_error) co_return *spec_.disconnect_error;
    lock.unlock();
    drop_link();
    co_return BleResult<void>{};
}

// Clears the link under the lock, then emits DeviceDisconnected if it had been up, so calling this
// twice in a row gives one event.
void FakePeripheral::drop_link() {
    std::unique_lock lock(mutex_);
    // Notify sessions outlive the link; the system's battery level goes with it.
    const bool was_connected = std::exchange(connected_, false);
    system_battery_.reset();
    const BdAddr address = spec_.address;
    lock.unlock();
    if (was_connected)
        if (auto adapter = adapter_.lock()) adapter->emit(event::DeviceDisconnected{address});
}

asio::awaitable<bool> FakePeripheral::is_connected() {
    std::lock_guard lock(mutex_);
    co_return connected_;
}

// The cache mode is ignored: one script serves both. The handles share ownership of this
// peripheral, which must itself be owned by a shared_ptr for shared_from_this to work.
asio::awaitable<PlatformResult<Listing<std::shared_ptr<platform::GattService>>>>
FakePeripheral::services(CacheMode) {
    Behaviour behaviour;
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        behaviour = spec_.services_query;
        count = spec_.services.size();
    }
    co_await delay(behaviour);
    if (behaviour.error) co_return *behaviour.error;
    Listing<std::shared_ptr<platform::GattService>> listing{behaviour.status, {}};
    if (behaviour.status == GattStatus::Success)
        for (std::size_t i = 0; i < count; ++i)
            listing.items.push_back(std::make_shared<Service>(shared_from_this(), i));
    co_return listing;
}

asio::awaitable<PlatformResult<bool>> FakePeripheral::is_paired() {
    std::lock_guard lock(mutex_);
    co_return spec_.paired;
}

// The request is counted before the scripted error or outcome applies. Success sets paired, after
// which refusal lets needs_pairing characteristics through while the link is up.
asio::awaitable<PlatformResult<PairingStatus>> FakePeripheral::pair() {
    std::lock_guard lock(mutex_);
    ++pair_requests_;
    if (spec_.pairing_error) co_return *spec_.pairing_error;
    if (spec_.pairing_outcome.succeeded()) spec_.paired = true;
    co_return spec_.pairing_outcome;
}

// Registers the handler and reads the level under one lock, so no change falls between the two. A
// known level is handed over at once with false, before the caller has the token.
std::uint64_t FakePeripheral::add_battery_handler(BatteryHandler handler) {
    std::unique_lock lock(mutex_);
    const auto token = next_battery_token_++;
    battery_handlers_.emplace(token, handler);
    const auto level = system_battery_;
    lock.unlock();
    if (level) handler(*level, false);
    return token;
}

void FakePeripheral::remove_battery_handler(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    battery_handlers_.erase(token);
}

// The flag tells handlers whether a level was known before, not whether the value differs. From
// none to 80 they get 80, false; from 80 to 79 they get 79, true. Setting none calls nobody and
// makes the next level a first one again.
void FakePeripheral::set_system_battery(std::optional<std::uint8_t> level) {
    std::vector<BatteryHandler> handlers;
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        changed = system_battery_.has_value();
        system_battery_ = level;
        if (level)
            for (auto& [token, handler] : battery_handlers_) handlers.push_back(handler);
    }
    for (auto& handler : handlers) handler(*level, changed);
}

// Delivers to the handlers of each characteristic with this UUID that has a session; without one
// the value is dropped. The handlers are copied and called unlocked, so one may remove itself or
// call the peripheral.
void FakePeripheral::notify(Uuid characteristic, Bytes value) {
    std::vector<platform::GattCharacteristic::ValueHandler> handlers;
    {
        std::lock_guard lock(mutex_);
        for (auto& state : characteristics_) {
            if (state->spec.uuid != characteristic || state->config == ClientConfig::None) continue;
            for (auto& [token, handler] : state->handlers) handlers.push_back(handler);
        }
    }
    for (auto& handler : handlers) handler(value);
}

void FakePeripheral::set_properties(std::optional<PeripheralProperties> properties) {
    std::lock_guard lock(mutex_);
    spec_.properties = std::move(properties);
    if (spec_.properties) spec_.properties->address = spec_.address;
}

bool FakePeripheral::connected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

bool FakePeripheral::paired() const {
    std::lock_guard lock(mutex_);
    return spec_.paired;
}

std::size_t FakePeripheral::connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
}

std::size_t FakePeripheral::pair_requests() const {
    std::lock_guard lock(mutex_);
    return pair_requests_;
}

// Gives the first match, or null. Callers hold mutex_ while they read through the pointer.
FakePeripheral::CharacteristicState* FakePeripheral::state_of(Uuid characteristic) const {
    for (auto& state : characteristics_)
        if (state->spec.uuid == characteristic) return state.get();
    return nullptr;
}

std::size_t FakePeripheral::value_handlers(Uuid characteristic) const {
    std::lock_guard lock(mutex_);
    auto* state = state_of(characteristic);
    return state ? state->handlers.size() : 0;
}

std::size_t FakePeripheral::battery_handlers() const {
    std::lock_guard lock(mutex_);
    return battery_handlers_.size();
}

// Listed in order of request; an unknown UUID gives an empty list.
std::vector<ClientConfig> FakePeripheral::configuration_writes(Uuid characteristic) const {
    std::lock_guard lock(mutex_);
    auto* state = state_of(characteristic);
    return state ? state->config_writes : std::vector<ClientConfig>{};
}

// An unknown UUID gives 0, the same as a characteristic nobody has read.
std::size_t FakePeripheral::reads(Uuid characteristic) const {
    std::lock_guard lock(mutex_);
    auto* state = state_of(characteristic);
    return state ? state->reads : 0;
}

}  // namespace orvia::ble::fake
