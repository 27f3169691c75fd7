// An in-process BLE central for tests: scripted adapters and their events, peripherals with
// GATT tables, latencies, stalls and failures per operation, pairing outcomes, and a record of
// every write. Scripting calls may come from any thread while the link logic runs. Shaped like
// bluetoothd where the link depends on it: one notify session per characteristic that outlives
// a disconnection (a second is refused, as is a stop without one), and a battery level that the
// system may keep itself, dropped with the link.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/platform/central.hpp"
#include "runtime/mpsc.hpp"

namespace orvia::ble::fake {

// How one kind of operation answers: after `latency`, or never (`stall`), with `error` or
// with `status`.
struct Behaviour {
    std::chrono::milliseconds latency{0};
    bool stall = false;
    std::optional<PlatformError> error;
    GattStatus status = GattStatus::Success;
};

// The error a characteristic that needs an encrypted link answers while the peripheral is not
// paired (ATT "Insufficient Encryption").
PlatformError insufficient_encryption();

// Scripted waits (latencies, stalls) not yet over, of every fake object: tests wait for none
// before they end, so that no abandoned operation runs into the next test or process exit.
std::size_t operations_in_flight();

struct DescriptorSpec {
    Uuid uuid;
};

struct CharacteristicSpec {
    Uuid uuid;
    std::uint8_t properties = 0;
    Bytes value;                       // what a read returns
    std::vector<DescriptorSpec> descriptors;
    bool needs_pairing = false;        // read, write and subscribe fail until paired
    Behaviour read;
    Behaviour write;
    Behaviour subscribe;               // the configuration write
    Behaviour uncached_descriptors;    // the over-the-air descriptor query
    Behaviour cached_descriptors;
    // Fail the chunk writes with these 0-based indexes (counted over this characteristic).
    std::vector<std::size_t> failing_writes;
};

struct ServiceSpec {
    Uuid uuid;
    std::vector<CharacteristicSpec> characteristics;
    Behaviour uncached_characteristics;
    Behaviour cached_characteristics;
};

struct PeripheralSpec {
    BdAddr address;
    std::optional<PeripheralProperties> properties;  // its `address` is set from `address`
    std::optional<BleError> properties_error;
    std::optional<BleError> connect_error;
    std::chrono::milliseconds connect_latency{0};
    std::optional<BleError> disconnect_error;
    std::vector<ServiceSpec> services;
    Behaviour services_query;
    bool paired = false;
    PairingStatus pairing_outcome{PairingStatus::kPaired};
    std::optional<PlatformError> pairing_error;
};

struct WriteRecord {
    BdAddr address;
    Uuid characteristic;
    Bytes value;
    WriteType type;
};

struct AdapterSpec {
    std::string info = "hci0 (00:00:00:00:00:00)";
    AdapterState state = AdapterState::PoweredOn;
    std::optional<BleError> info_error;
    std::optional<BleError> events_error;
    std::optional<BleError> start_scan_error;
    std::chrono::milliseconds scan_latency{0};
};

class FakeAdapter;
class FakePeripheral;

class FakeCentral final : public platform::Central {
  public:
    asio::awaitable<BleResult<std::vector<std::shared_ptr<platform::Adapter>>>> adapters() override;

    std::shared_ptr<FakeAdapter> add_adapter(AdapterSpec spec);
    void fail_adapters(std::optional<BleError> error);

  private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<FakeAdapter>> adapters_;
    std::optional<BleError> adapters_error_;
};

class FakeAdapter final : public platform::Adapter, public std::enable_shared_from_this<FakeAdapter> {
  public:
    explicit FakeAdapter(AdapterSpec spec);
    ~FakeAdapter() override;

    asio::awaitable<BleResult<std::string>> info() override;
    asio::awaitable<BleResult<AdapterState>> state() override;
    asio::awaitable<BleResult<std::unique_ptr<platform::EventStream>>> events() override;
    asio::awaitable<BleResult<void>> start_scan(std::vector<Uuid> services) override;
    asio::awaitable<BleResult<void>> stop_scan() override;
    asio::awaitable<BleResult<std::shared_ptr<platform::Peripheral>>> peripheral(
        BdAddr address) override;

    // Scripting.
    std::shared_ptr<FakePeripheral> add_peripheral(PeripheralSpec spec);
    std::shared_ptr<FakePeripheral> find(BdAddr address);
    // Delivers `event` to every open event stream.
    void emit(CentralEvent event);
    // Ends every open event stream.
    void end_events();

    // Observations.
    std::size_t event_subscriptions() const;   // streams ever opened
    std::size_t open_event_streams() const;
    bool scanning() const;
    std::vector<std::vector<Uuid>> scan_starts() const;  // filters of every start, in order
    std::size_t scan_stops() const;
    std::vector<WriteRecord> writes() const;  // of every peripheral, in order

  private:
    friend class FakePeripheral;
    struct Stream;
    void record_write(WriteRecord record);
    asio::awaitable<void> scan_delay();  // the scripted latency of a scan start or stop

    AdapterSpec spec_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakePeripheral>> peripherals_;
    std::vector<runtime::mpsc::Sender<CentralEvent>> senders_;  // of the open event streams
    std::size_t subscriptions_ = 0;
    bool scanning_ = false;
    std::vector<std::vector<Uuid>> scan_starts_;
    std::size_t scan_stops_ = 0;
    std::vector<WriteRecord> writes_;
};

class FakePeripheral final : public platform::Peripheral,
                             public std::enable_shared_from_this<FakePeripheral> {
  public:
    FakePeripheral(std::weak_ptr<FakeAdapter> adapter, PeripheralSpec spec);

    BdAddr address() const override;
    asio::awaitable<BleResult<std::optional<PeripheralProperties>>> properties() override;
    asio::awaitable<BleResult<void>> connect() override;
    asio::awaitable<BleResult<void>> disconnect() override;
    asio::awaitable<bool> is_connected() override;
    asio::awaitable<PlatformResult<platform::Listing<std::shared_ptr<platform::GattService>>>>
    services(CacheMode mode) override;
    asio::awaitable<PlatformResult<bool>> is_paired() override;
    asio::awaitable<PlatformResult<PairingStatus>> pair() override;
    std::uint64_t add_battery_handler(BatteryHandler handler) override;
    void remove_battery_handler(std::uint64_t token) override;

    // Scripting: sends a value change of a characteristic to its registered handlers (only
    // while the client configuration is on, as a device would).
    void notify(Uuid characteristic, Bytes value);
    void set_properties(std::optional<PeripheralProperties> properties);
    // The peripheral drops the link (the adapter reports the disconnection).
    void drop_link();
    // The battery level the system keeps itself: appears (nothing before), changes or goes.
    void set_system_battery(std::optional<std::uint8_t> level);

    // Observations.
    bool connected() const;
    bool paired() const;
    std::size_t connects() const;
    std::size_t pair_requests() const;
    std::size_t value_handlers(Uuid characteristic) const;
    std::size_t battery_handlers() const;
    std::vector<ClientConfig> configuration_writes(Uuid characteristic) const;
    std::size_t reads(Uuid characteristic) const;

  private:
    class Service;
    class Characteristic;
    class Descriptor;
    friend class Service;
    friend class Characteristic;
    struct CharacteristicState;

    CharacteristicState* state_of(Uuid characteristic) const;
    // Why the device refuses an operation on `state` now (not connected, not paired), if it does.
    std::optional<PlatformError> refusal(const CharacteristicState& state) const;

    std::weak_ptr<FakeAdapter> adapter_;
    mutable std::mutex mutex_;
    PeripheralSpec spec_;
    std::vector<std::unique_ptr<CharacteristicState>> characteristics_;
    bool connected_ = false;
    std::optional<std::uint8_t> system_battery_;
    std::map<std::uint64_t, BatteryHandler> battery_handlers_;
    std::uint64_t next_battery_token_ = 1;
    std::size_t connects_ = 0;
    std::size_t pair_requests_ = 0;
};

}  // namespace orvia::ble::fake
