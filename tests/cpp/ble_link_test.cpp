// The BLE link against the in-process fake central: adapter and listener, advertisements,
// scanning, connect and its GATT choices, discovery deadlines, pairing on demand, notification
// routing, chunked writes and the device requests.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "ble/address.hpp"
#include "ble/fake/fake_central.hpp"
#include "ble/fake/headset.hpp"
#include "ble/lib.hpp"
#include "ble/platform/backend.hpp"
#include "ble/utf8.hpp"
#include "proto/frame_builder.hpp"
#include "runtime/runtime.hpp"
#include "support/hex.hpp"
#include "support/log_capture.hpp"
#include "support/waiting_log_handler.hpp"

namespace orvia::ble {
namespace {

using namespace std::chrono_literals;
using testing::from_hex;
using testing::LogCapture;

// The canonical spelling, upper case with two digits per byte. Reports carry an address in this
// form even when the caller passed another one, so tests may compare report ids with it directly.
constexpr std::string_view kAddressText = "C0:FF:EE:12:34:56";
const BdAddr kAddress = parse_bd_addr(kAddressText).value();
const Uuid kPellix = kPellixService;
// The characteristic the headset notifies on; writes go to the command characteristic below. In
// the specs made by `fake::headset` these are entries 0 and 1 of `services[0].characteristics`,
// which several tests change by index.
const Uuid kData = fake::data_characteristic_of(kPellix);
const Uuid kCommand = fake::command_characteristic_of(kPellix);

// Polls `pred` every 2 ms, because reports and log lines arrive from other threads. The predicate
// is tried before the deadline is looked at, so a condition that already holds returns at once,
// and one that comes true during the last sleep still counts. Predicates must read shared state
// through locked or atomic accessors.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Compares whole lines, not parts of them: a log text that gains or loses a single character makes
// the expectation fail.
bool contains_message(const std::vector<std::string>& messages, std::string_view text) {
    for (const auto& m : messages)
        if (m == text) return true;
    return false;
}

// Everything the link reported, in order.
struct Reports {
    // Guards every vector below. The callables push from the link's threads while the test thread
    // reads, so go through `get` and not straight to a member.
    std::mutex mutex;
    // Canonical id and the state as a number: 0 connecting, 1 connected, 2 disconnecting, 3
    // disconnected. Plain integers keep the expected sequences in the tests short.
    std::vector<std::pair<std::string, int>> states;
    // `scans` is filled by the scan result callable, `discovered` by the device discovered
    // callable. They are kept apart because the two give an unnamed device different names.
    std::vector<ScanRecord> scans;
    std::vector<ScanRecord> discovered;
    std::vector<std::pair<std::string, Bytes>> data;
    std::vector<std::pair<std::string, int>> battery;
    std::vector<std::pair<std::string, DeviceInfo>> infos;
    std::vector<AdapterState> adapter_states;

    // Takes a pointer to the wanted vector and returns a copy made under the lock. The copy stays
    // stable while callables keep pushing, so a test that needs a later state has to call this
    // again.
    template <class T>
    std::vector<T> get(std::vector<T> Reports::*member) {
        std::lock_guard lock(mutex);
        return this->*member;
    }
    void clear_states() {
        std::lock_guard lock(mutex);
        states.clear();
    }
    // Empties what a connection produces and leaves scans, device infos and adapter states alone.
    // Tests that run several cases use it because `reports` outlives each case.
    void clear_link_reports() {
        std::lock_guard lock(mutex);
        states.clear();
        data.clear();
        battery.clear();
    }
};

// Gives each test a fresh fake central with one adapter and callables that record into `reports`.
// Table tests also call `SetUp` and `TearDown` by hand once per case, on top of the calls the
// framework makes. Both must therefore bear being repeated, and neither empties `reports` or
// `capture`: a case that checks exact contents has to clear them itself.
class BleLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The link keeps process-wide state, so leftovers of an earlier test or case go first,
        // before the new central is installed and the callables are set.
        reset_for_testing();
        central = std::make_shared<fake::FakeCentral>();
        platform::install_central(central);
        adapter = central->add_adapter({});
        ADAPTER_STATE_CALLBACK().set([this](AdapterState s) { record(&Reports::adapter_states, s); });
        // The callables capture `this`, so they must not outlive the fixture; `TearDown` clears
        // each of these slots.
        CONNECTION_STATE_CALLBACK().set([this](std::string id, ConnectionState s) {
            record(&Reports::states, std::pair{std::move(id), static_cast<int>(s)});
        });
        RECEIVED_DATA_CALLBACK().set([this](std::string id, Bytes data) {
            record(&Reports::data, std::pair{std::move(id), std::move(data)});
        });
        BATTERY_LEVEL_CALLBACK().set([this](std::string id, std::uint8_t level) {
            // `record` deduces one type from both the vector and the value, so the level has to
            // become an `int` here. A pair holding a `std::uint8_t` would not match and would not
            // compile.
            record(&Reports::battery, std::pair{std::move(id), int(level)});
        });
        SCAN_RESULT_CALLBACK().set([this](ScanRecord r) { record(&Reports::scans, std::move(r)); });
        DEVICE_DISCOVERED_CALLBACK().set([this](ScanRecord r) { record(&Reports::discovered, std::move(r)); });
        DEVICE_INFO_CALLBACK().set([this](std::string id, DeviceInfo info) {
            record(&Reports::infos, std::pair{std::move(id), std::move(info)});
        });
    }
    void TearDown() override {
        // Order matters: the link is reset first, then the fake's running operations are waited
        // for, and only then is the central removed and the slots cleared. Clearing earlier would
        // take the callables away while an operation could still report.
        reset_for_testing();
        ASSERT_TRUE(wait_until([] { return fake::operations_in_flight() == 0; }));
        platform::install_central(nullptr);
        ADAPTER_STATE_CALLBACK().clear();
        CONNECTION_STATE_CALLBACK().clear();
        RECEIVED_DATA_CALLBACK().clear();
        BATTERY_LEVEL_CALLBACK().clear();
        SCAN_RESULT_CALLBACK().clear();
        DEVICE_DISCOVERED_CALLBACK().clear();
        DEVICE_INFO_CALLBACK().clear();
    }

    // Runs on whichever thread reports. `value` is taken by copy or move and moved into the chosen
    // vector under the same mutex that `Reports::get` takes.
    template <class T>
    void record(std::vector<T> Reports::*member, T value) {
        std::lock_guard lock(reports.mutex);
        (reports.*member).push_back(std::move(value));
    }

    // Brings the adapter up and waits until the listener has opened its event stream, so that a
    // test can emit events directly afterwards. A failed assertion in here returns from this
    // helper only; the calling test goes on.
    void init() {
        ASSERT_TRUE(runtime::block_on(init_adapter()).ok());
        ASSERT_TRUE(wait_until([&] { return adapter->open_event_streams() == 1; }));
    }
    // Registers the standard headset at `kAddress`. Call it before `connect`, otherwise the
    // address is unknown and the attempt ends in state 3.
    std::shared_ptr<fake::FakePeripheral> add_headset(fake::HeadsetOptions options = {}) {
        return adapter->add_peripheral(fake::headset(kAddress, std::move(options)));
    }
    // Expects `connect_ble` to accept the call, not the connection to succeed. A refused or
    // incomplete device also gives an ok result; the outcome shows in `reports.states` and in the
    // error log.
    void connect(std::string id = std::string(kAddressText)) {
        ASSERT_TRUE(runtime::block_on(connect_ble(std::move(id))).ok());
    }

    // Captures from Trace upwards, since tests check lines of every level. Being declared first it
    // is destroyed last, after the fake central and adapter.
    LogCapture capture{log::Level::Trace};
    Reports reports;
    std::shared_ptr<fake::FakeCentral> central;
    std::shared_ptr<fake::FakeAdapter> adapter;
};

// ---- texts ----

TEST(BleAddress, ParsesSixHexPiecesOfEitherCase) {
    struct Case {
        std::string_view text;
        std::string expected;  // canonical text, or the error's text
    };
    // Each piece is read as a hexadecimal number that must fit one byte, which is why a sign and
    // extra zeros pass (`+0A`, `001B`) while `100`, being 256, is too large. A bad piece is
    // reported ahead of a wrong count: the empty text is one empty piece, and its error is about
    // the digit and not about the length.
    const Case cases[] = {
        {"0a:1b:2c:3d:4e:5f", "0A:1B:2C:3D:4E:5F"},
        {"a:b:c:d:e:f", "0A:0B:0C:0D:0E:0F"},
        {"+0A:001B:2C:3D:4E:5F", "0A:1B:2C:3D:4E:5F"},
        {"0A-1B-2C-3D-4E-5F", "Invalid digit in address: invalid digit found in string"},
        {"0A:1B:2C:3D:4E:5G", "Invalid digit in address: invalid digit found in string"},
        {"0A:1B:2C:3D:4E", "Bluetooth address has to be 6 bytes long"},
        {"0A:1B:2C:3D:4E:5F:00", "Bluetooth address has to be 6 bytes long"},
        {"0A::2C:3D:4E:5F", "Invalid digit in address: cannot parse integer from empty string"},
        {"", "Invalid digit in address: cannot parse integer from empty string"},
        {"100:1B:2C:3D:4E:5F", "Invalid digit in address: number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_bd_addr(c.text);
        EXPECT_EQ(parsed ? parsed->to_string() : parsed.error().to_string(), c.expected) << c.text;
    }
}

TEST(BleUuid, AcceptsFourFormsAndRefusesTheRest) {
    const std::string canonical = "4de50001-a20c-ae01-bf63-0242ac130002";
    const std::string_view accepted[] = {
        "4de50001-a20c-ae01-bf63-0242ac130002", "4DE50001-A20C-AE01-BF63-0242AC130002",
        "4de50001a20cae01bf630242ac130002", "{4de50001-a20c-ae01-bf63-0242ac130002}",
        "urn:uuid:4de50001-a20c-ae01-bf63-0242ac130002"};
    for (auto text : accepted) {
        auto uuid = parse_uuid(text);
        ASSERT_TRUE(uuid) << text;
        EXPECT_EQ(uuid->to_string(), canonical);
    }
    // Several of these have the length of an accepted form, so a length check alone would let them
    // through. The fifth has 36 characters but lacks its first hyphen, the sixth has 38 like the
    // braced form, the seventh has 45 like the URN form but a wrong prefix, and the last has 36
    // with a hyphen inside the final group.
    const std::string_view refused[] = {
        "", "2a19", "4de50001-a20c-ae01-bf63-0242ac13000",  "4de50001-a20c-ae01-bf63-0242ac13000g",
        "4de50001a20c-ae01-bf63-0242ac1300020", "(4de50001-a20c-ae01-bf63-0242ac130002)",
        "urn:uid:4de50001-a20c-ae01-bf63-0242ac1300020", "4de50001-a20c-ae01-bf63-0242ac13-002"};
    for (auto text : refused) EXPECT_FALSE(parse_uuid(text)) << text;
    // A 16-bit number fills the low half of the first group of the Bluetooth base UUID. The short
    // text is for output only, as `parse_uuid` refuses "2a19" above.
    EXPECT_EQ(Uuid::from_u16(0x2A19).to_string(), "00002a19-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(Uuid::from_u16(0x2A19).to_short_string(), "2a19");
}

TEST(BleUtf8, InvalidSequencesBecomeReplacementCharacters) {
    // EF BF BD is the UTF-8 encoding of U+FFFD, the replacement character. FF can start no
    // sequence, so it costs exactly one replacement and the text before it is kept.
    EXPECT_EQ(utf8_lossy(from_hex("48 69 FF")), "Hi\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy(from_hex("E2 82")), "\xEF\xBF\xBD");             // truncated: one
    EXPECT_EQ(utf8_lossy(from_hex("C0 80")), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong: two
    // A complete three-byte sequence passes unchanged. The expected literal is split in two
    // because a hex escape takes in every hex digit that follows, and the `A` would become part of
    // `\xAC`.
    EXPECT_EQ(utf8_lossy(from_hex("E2 82 AC 41")), "\xE2\x82\xAC" "A");
    // A0 is not allowed after ED, so the sequence breaks at its first byte and each of the three
    // bytes is replaced on its own. The truncated sequence above was valid as far as it went and
    // therefore gives a single replacement.
    EXPECT_EQ(utf8_lossy(from_hex("ED A0 80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(BleAdvertisement, ManufacturerDataTable) {
    // A service that belongs to neither layout: its manufacturer data must be ignored even under a
    // known key.
    const Uuid other = Uuid::from_u16(0x180D);
    struct Case {
        std::vector<Uuid> services;
        std::map<std::uint16_t, Bytes> data;
        int battery;
        bool pairing;
    };
    // The service selects where the two values sit. With `kVeskService` the level is byte 0 and
    // the pairing flag byte 1; with `kPellix` they are bytes 6 and 7. So 5A 01 gives 90 and true.
    // Only a flag of 1 means pairing, as the row with 2 shows, and data too short for both bytes
    // yields neither. Key 0x4C56 wins over 0x564C when both are there, and the `kVeskService`
    // layout wins when both services are advertised.
    const Case cases[] = {
        {{kVeskService}, {{0x4C56, {0x5A, 0x01}}}, 90, true},
        {{kVeskService}, {{0x4C56, {0x5A, 0x02}}}, 90, false},
        {{kVeskService}, {{0x4C56, {0x5A}}}, 0, false},
        {{kPellix}, {{0x4C56, from_hex("00 00 00 00 00 00 64 01")}}, 100, true},
        {{kPellix}, {{0x4C56, from_hex("00 00 00 00 00 00 64")}}, 0, false},
        {{kVeskService}, {{0x564C, {0x33, 0x01}}}, 0x33, true},
        {{kVeskService}, {{0x4C56, {0x10, 0x00}}, {0x564C, {0x33, 0x01}}}, 0x10, false},
        {{other}, {{0x4C56, {0x5A, 0x01}}}, 0, false},
        {{kVeskService}, {}, 0, false},
        {{kVeskService}, {{0x1234, {0x5A, 0x01}}}, 0, false},
        {{kVeskService, kPellix}, {{0x4C56, from_hex("11 01 00")}}, 0x11, true},
        {{kVeskService, kPellix}, {{0x4C56, from_hex("11")}}, 0, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto status = advertised_status(cases[i].services, cases[i].data);
        EXPECT_EQ(status.battery_level, cases[i].battery) << "case " << i;
        EXPECT_EQ(status.is_in_pairing_mode, cases[i].pairing) << "case " << i;
    }
}

TEST(BleAdvertisement, DiscoveredNames) {
    // Without a usable name one is made from the last five hex digits of the address:
    // C0:FF:EE:12:34:56 ends in 2 34 56, hence 23456. The text "N/A" counts as no name, whereas an
    // empty name is a name and stays empty.
    EXPECT_EQ(discovered_name(kAddress, std::nullopt), "Reridi [EEG-23456]");
    EXPECT_EQ(discovered_name(kAddress, "N/A"), "Reridi [EEG-23456]");
    EXPECT_EQ(discovered_name(kAddress, "Lab headset"), "Lab headset");
    EXPECT_EQ(discovered_name(kAddress, ""), "");
}

// ---- adapter, listener and scanning ----

TEST_F(BleLinkTest, WithoutAdapterNothingIsStoredAndNoListenerRuns) {
    // Replaces the central from `SetUp`, which has an adapter, with one that has none.
    platform::install_central(std::make_shared<fake::FakeCentral>());
    auto result = runtime::block_on(init_adapter());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), "No Bluetooth adapters found.");
    // A failed init must leave the adapter cell empty, since the other calls take a null adapter
    // to mean that Bluetooth is not ready.
    EXPECT_EQ(get_central_adapter(), nullptr);
    EXPECT_FALSE(central_event_listener_running());
}

TEST_F(BleLinkTest, SecondInitKeepsOneListenerForTheSameAdapterAndReplacesItForAnother) {
    init();
    init();  // same adapter
    // Counts subscriptions ever made, not those open now. A listener that was stopped and started
    // again by the second init would show as 2, even though one stream would be open in both
    // cases.
    EXPECT_EQ(adapter->event_subscriptions(), 1u);
    adapter->emit(event::StateUpdate{AdapterState::PoweredOff});
    ASSERT_TRUE(wait_until([&] { return reports.get(&Reports::adapter_states).size() == 1; }));

    auto replacement = std::make_shared<fake::FakeCentral>();
    auto second = replacement->add_adapter({.info = "hci1"});
    platform::install_central(replacement);
    ASSERT_TRUE(runtime::block_on(init_adapter()).ok());
    // Waits for both halves of the handover, the new stream open and the old one closed. Emitting
    // before that could still reach the old listener and make the count below depend on timing.
    ASSERT_TRUE(wait_until([&] { return second->open_event_streams() == 1 && adapter->open_event_streams() == 0; }));
    // Both adapters emit, but just one of the two may be reported: together with the earlier
    // PoweredOff that makes two states, not three.
    adapter->emit(event::StateUpdate{AdapterState::PoweredOn});
    second->emit(event::StateUpdate{AdapterState::PoweredOn});
    ASSERT_TRUE(wait_until([&] { return reports.get(&Reports::adapter_states).size() == 2; }));
    // The absence of a report cannot be waited for, so a stray third one gets a moment to arrive
    // before the exact comparison.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reports.get(&Reports::adapter_states),
              (std::vector{AdapterState::PoweredOff, AdapterState::PoweredOn}));
    EXPECT_TRUE(contains_message(capture.messages(log::Level::Info, "orvia_sdk::ble::lib"), "Using adapter: hci1"));
}

TEST_F(BleLinkTest, InitLogsWithoutTheAdapterCellLocked) {
    // A log handler that waits for a thread reading the adapter, as a write's task does.
    testing::ScopedWaitingLogHandler handler(log::Level::Info, "orvia_sdk::ble::lib",
                                             [] { (void)get_central_adapter(); });
    // The handler makes another thread call `get_central_adapter` during each matching log line.
    // If init logged while holding the lock that call needs, the thread could not finish in time
    // and its answer would be false.
    init();
    const std::vector<bool> answered = handler.answered();
    // Without this check the count below would also be 0 if no line had reached the handler at
    // all.
    ASSERT_FALSE(answered.empty());
    EXPECT_EQ(std::count(answered.begin(), answered.end(), false), 0);
}

TEST_F(BleLinkTest, AdapterStateWithoutCallableLogsThatItIsNotSet) {
    // Empties the slot that `SetUp` filled, so the listener finds no callable when the state event
    // comes.
    ADAPTER_STATE_CALLBACK().clear();
    init();
    adapter->emit(event::StateUpdate{AdapterState::PoweredOff});
    ASSERT_TRUE(wait_until([&] {
        return contains_message(capture.messages(log::Level::Error, "veldran_ble_core::callbacks"),
                                "Adapter state callback is not set");
    }));
    // The state itself is logged even though nobody receives it; the error line comes in addition
    // to it.
    EXPECT_TRUE(contains_message(capture.messages(log::Level::Info, "veldran_ble_core::callbacks"),
                                 "run_adapter_state_callback: PoweredOff"));
}

TEST_F(BleLinkTest, AdvertisementsReachTheCallablesOnlyWhileAScanRuns) {
    // The fake advertises no name, so the tests below can tell the generated name from the plain
    // placeholder.
    add_headset({.name = std::nullopt, .service = kVeskService});
    init();
    // Emitted before any scan, so both must be dropped. Events are handled in order, which lets
    // the state update that follows prove that they have been dealt with.
    adapter->emit(event::DeviceDiscovered{kAddress});
    adapter->emit(event::ManufacturerDataAdvertisement{kAddress, {{0x4C56, {0x5A, 0x01}}}});
    adapter->emit(event::StateUpdate{AdapterState::PoweredOn});  // a marker: earlier events are done
    ASSERT_TRUE(wait_until([&] { return reports.get(&Reports::adapter_states).size() == 1; }));
    EXPECT_TRUE(reports.get(&Reports::discovered).empty());
    EXPECT_TRUE(reports.get(&Reports::scans).empty());

    start_scan_with_uuids({kVeskService});
    EXPECT_TRUE(SCAN_RUNNING().load());
    // One platform start that carries the requested services as its filter.
    EXPECT_EQ(adapter->scan_starts(), (std::vector<std::vector<Uuid>>{{kVeskService}}));
    adapter->emit(event::DeviceDiscovered{kAddress});
    adapter->emit(event::ManufacturerDataAdvertisement{kAddress, {{0x4C56, {0x5A, 0x01}}}});
    ASSERT_TRUE(wait_until([&] { return reports.get(&Reports::scans).size() == 1; }));
    const auto discovered = reports.get(&Reports::discovered);
    // The discovery event was emitted ahead of the manufacturer data, so once the scan record is
    // in, this report is in as well.
    ASSERT_EQ(discovered.size(), 1u);
    EXPECT_EQ(discovered[0].id, "C0:FF:EE:12:34:56");
    EXPECT_EQ(discovered[0].name, "Reridi [EEG-23456]");
    EXPECT_EQ(discovered[0].rssi, -60);
    // The discovery event carries no manufacturer data, so its record does not show the pairing
    // mode; the scan record that follows does.
    EXPECT_FALSE(discovered[0].is_in_pairing_mode);
    const auto scan = reports.get(&Reports::scans)[0];
    // The same missing name shows in three ways: a generated name in the discovery record, "N/A"
    // in the scan record and None in the log line.
    EXPECT_EQ(scan.name, "N/A");
    // 0x5A is 90, and the byte 0x01 after it sets the pairing flag.
    EXPECT_EQ(scan.battery_level, 90);
    EXPECT_TRUE(scan.is_in_pairing_mode);
    const auto infos = capture.messages(log::Level::Info, "orvia_sdk::ble::lib");
    EXPECT_TRUE(contains_message(infos, "Device address: C0:FF:EE:12:34:56, name: None, RSSI: -60, "
                                        "is_in_pairing_mode: true, battery_level: 90"));
    EXPECT_TRUE(contains_message(capture.messages(log::Level::Warn), "\tis_vesk: true, is_pellix: false"));

    stop_scan();
    EXPECT_FALSE(SCAN_RUNNING().load());
    EXPECT_EQ(adapter->scan_stops(), 1u);
    // Stopping a scan also empties both scan slots. Whoever starts the next scan has to set the
    // callables again first, or its results reach nobody.
    EXPECT_EQ(SCAN_RESULT_CALLBACK().get(), nullptr);
    EXPECT_EQ(DEVICE_DISCOVERED_CALLBACK().get(), nullptr);
}

TEST_F(BleLinkTest, ScanFlagTable) {
    // Before any adapter: nothing starts and the flag stays clear.
    start_scan_with_uuids({});
    // Were the flag set here, the first start after `init` would be taken for a scan that already
    // runs and would never reach the platform.
    EXPECT_FALSE(SCAN_RUNNING().load());
    init();
    start_scan_with_uuids({});
    start_scan_with_uuids({kPellix});  // already asked for: no second platform start
    // The second request is dropped whole: its service filter neither replaces the first one nor
    // is added to it, so the single recorded start has an empty filter.
    EXPECT_EQ(adapter->scan_starts().size(), 1u);
    EXPECT_TRUE(adapter->scan_starts()[0].empty());
    stop_scan();
    stop_scan();  // nothing to stop
    EXPECT_EQ(adapter->scan_stops(), 1u);
    const auto lines = capture.messages(log::Level::Info, "orvia_sdk::ble::lib");
    // The request is logged before anything is decided, so the call made without an adapter counts
    // too. The stop line below likewise appears twice for a single platform stop.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "start_scan_with_uuids: []"), 2);
    EXPECT_TRUE(contains_message(lines, "start_scan_with_uuids: [4de50001-a20c-ae01-bf63-0242ac130002]"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "stop_scan"), 2);
}

TEST_F(BleLinkTest, FailedPlatformScanStartIsLoggedAndClearsTheFlag) {
    auto failing_central = std::make_shared<fake::FakeCentral>();
    // This adapter refuses to start a scan. It belongs to a second central because the fixture's
    // adapter was already made with default options.
    failing_central->add_adapter({.start_scan_error = BleError::other("adapter busy")});
    platform::install_central(failing_central);
    ASSERT_TRUE(runtime::block_on(init_adapter()).ok());
    start_scan_with_uuids({});
    // The flag must fall back after a failure, or every later start would be ignored as already
    // running.
    EXPECT_FALSE(SCAN_RUNNING().load());
    EXPECT_TRUE(contains_message(capture.messages(log::Level::Error), "Failed to start scan: adapter busy"));
}

TEST_F(BleLinkTest, CallablesMayStopTheScanFromInsideAReport) {
    add_headset({.service = kVeskService});
    init();
    // Incremented on the listener's thread and read on the test's thread, hence atomic.
    std::atomic<int> calls{0};
    SCAN_RESULT_CALLBACK().set([&](ScanRecord) {
        ++calls;
        // `stop_scan` empties the slot whose callable is running at this moment. That works only
        // if the slot is not locked during the call and the running callable stays alive until it
        // returns.
        stop_scan();  // runs on the listener's thread, clears its own slot
    });
    start_scan_with_uuids({});
    adapter->emit(event::ManufacturerDataAdvertisement{kAddress, {{0x4C56, {1, 1}}}});
    // The first report has cleared the scan flag, so this second advertisement must be dropped.
    // The state update after it marks the point where both have been handled, which makes the
    // count of 1 final.
    adapter->emit(event::ManufacturerDataAdvertisement{kAddress, {{0x4C56, {1, 1}}}});
    adapter->emit(event::StateUpdate{AdapterState::PoweredOn});
    ASSERT_TRUE(wait_until([&] { return reports.get(&Reports::adapter_states).size() == 1; }));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_FALSE(SCAN_RUNNING().load());
}

// ---- connect and disconnect ----

TEST_F(BleLinkTest, ConnectReportsConnectingThenConnectedAndDeliversDeviceInfo) {
    add_headset();
    init();
    // The id is given in lower case on purpose: reports must carry the canonical spelling, while
    // the success line in the log repeats the caller's own text.
    connect("c0:ff:ee:12:34:56");
    EXPECT_EQ(reports.get(&Reports::states),
              (std::vector<std::pair<std::string, int>>{{"C0:FF:EE:12:34:56", 0}, {"C0:FF:EE:12:34:56", 1}}));
    const auto infos = reports.get(&Reports::infos);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].first, "C0:FF:EE:12:34:56");
    EXPECT_EQ(infos[0].second.manufacturer, "Veldran");
    EXPECT_EQ(infos[0].second.firmware, "FW2.3");
    const auto lines = capture.messages(log::Level::Info, "orvia_sdk::ble::lib");
    EXPECT_TRUE(contains_message(lines, "connect_ble, peripheral_id: PeripheralId(C0:FF:EE:12:34:56)"));
    EXPECT_TRUE(contains_message(lines, "Successfully connected to peripheral: c0:ff:ee:12:34:56"));
    EXPECT_TRUE(contains_message(lines, "Read battery level: 87"));
    EXPECT_TRUE(contains_message(lines, "Device info: BLEDeviceInfo { manufacturer: \"Veldran\", model: "
                                        "\"RX-32\", serial: \"SN0001\", hardware: \"HW1.0\", firmware: \"FW2.3\" }"));
    // Still running after the connect has returned. This task is what routes later notifications
    // to the callables.
    EXPECT_TRUE(notification_task_running(kAddress));
}

TEST_F(BleLinkTest, ConnectFailuresReportConnectingThenDisconnected) {
    struct Case {
        std::function<void(fake::PeripheralSpec&)> change;  // null: the address is unknown
        std::string error;
    };
    // The third row removes the command characteristic, the last one of the first service, and the
    // fourth removes the data characteristic, its first. In the last row no service is found at
    // all; the notify characteristic is looked for first, so its error is the one reported.
    const Case cases[] = {
        {nullptr, "Device not found"},
        {[](auto& s) { s.connect_error = BleError::other("Connection refused"); }, "Connection refused"},
        {[](auto& s) { s.services[0].characteristics.pop_back(); }, "Write characteristic not found"},
        {[](auto& s) { s.services[0].characteristics.erase(s.services[0].characteristics.begin()); },
         "Notify characteristic not found"},
        {[](auto& s) { s.services_query.status = GattStatus::Unreachable; }, "Notify characteristic not found"},
    };
    for (const auto& c : cases) {
        // Gives each case its own central and adapter. Otherwise the peripheral of the case before
        // would still be registered at the same address.
        SetUp();
        // The first row has no change function and adds no peripheral, which makes the address
        // unknown to the adapter.
        if (c.change) {
            auto spec = fake::headset(kAddress);
            c.change(spec);
            adapter->add_peripheral(spec);
        }
        init();
        connect();
        // State 0 comes before the lookup, so even an unknown address reports connecting. Each
        // failure must then close with 3, or a caller would wait for the connection without end.
        EXPECT_EQ(reports.get(&Reports::states),
                  (std::vector<std::pair<std::string, int>>{{"C0:FF:EE:12:34:56", 0}, {"C0:FF:EE:12:34:56", 3}}))
            << c.error;
        EXPECT_TRUE(contains_message(capture.messages(log::Level::Error),
                                     "Failed to connect to peripheral: " + c.error));
        EXPECT_FALSE(notification_task_running(kAddress));
        // `capture` and `reports` live through all cases, so what this one left behind would break
        // the exact state comparison of the next.
        capture.clear();
        reports.clear_states();
        TearDown();
    }
}

TEST_F(BleLinkTest, ConnectWithoutAdapterOrWithABadIdReportsNothing) {
    // Without an adapter the id is not even parsed: the call logs an error and returns ok, however
    // malformed the id is.
    EXPECT_TRUE(runtime::block_on(connect_ble("nonsense")).ok());  // the adapter is looked at first
    EXPECT_TRUE(contains_message(capture.messages(log::Level::Error), "No central adapter available."));
    init();
    // Now that an adapter is there the id is parsed before anything is reported. A bad one is the
    // caller's error and comes back as the result, without a state 0 that no 3 would follow.
    auto refused = runtime::block_on(connect_ble("0A:1B:2C:3D:4E"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Bluetooth address has to be 6 bytes long");
    EXPECT_TRUE(reports.get(&Reports::states).empty());
}

TEST_F(BleLinkTest, DisconnectReportsDisconnectingThenTheAdapterReportsDisconnected) {
    auto headset = add_headset();
    init();
    connect();
    // Drops the 0 and 1 of the connect, so that the count awaited below covers the disconnect
    // alone.
    reports.clear_states();
    ASSERT_TRUE(runtime::block_on(disconnect_ble(std::string(kAddressText))).ok());
    // `disconnect_ble` reports the 2 itself, while the 3 arrives through the adapter's event on
    // the listener's thread and may come after the call has returned.
    ASSERT_TRUE(wait_until([&] { return reports.get(&Reports::states).size() == 2; }));
    EXPECT_EQ(reports.get(&Reports::states),
              (std::vector<std::pair<std::string, int>>{{"C0:FF:EE:12:34:56", 2}, {"C0:FF:EE:12:34:56", 3}}));
    EXPECT_FALSE(headset->connected());
    EXPECT_FALSE(notification_task_running(kAddress));

    // An id the adapter cannot find: 2, an error line, and no 3 from this call.
    reports.clear_states();
    // The call still returns ok. A caller that waits for state 3 after an unknown id does not get
    // one.
    ASSERT_TRUE(runtime::block_on(disconnect_ble("00:00:00:00:00:01")).ok());
    EXPECT_EQ(reports.get(&Reports::states), (std::vector<std::pair<std::string, int>>{{"00:00:00:00:00:01", 2}}));
    EXPECT_TRUE(contains_message(capture.messages(log::Level::Error),
                                 "Failed to disconnect from peripheral: Device not found"));
}

TEST_F(BleLinkTest, GattLayoutChoosesDataAndCommandCharacteristics) {
    // Characteristic UUIDs and property bits per service; the chosen RX and TX follow set order.
    const Uuid low = Uuid::from_hyphenated("00000001-a20c-ae01-bf63-0242ac130002").value();
    // The two UUIDs differ in their first group, so `low` sorts before `high` whatever order a
    // service lists them in.
    const Uuid high = Uuid::from_hyphenated("ffffffff-a20c-ae01-bf63-0242ac130002").value();
    const Uuid foreign_service = Uuid::from_hyphenated("12345678-0000-1000-8000-00805f9b34fb").value();
    struct Case {
        std::vector<fake::ServiceSpec> services;
        std::string rx, tx;  // UUIDs chosen, or the connect error in `rx`
    };
    // The first row lists `high` first, yet `low` is chosen for both directions, so the order is
    // that of the UUIDs and not of the service. The second splits the roles by property. The third
    // takes one characteristic from each of two device services and accepts write without response
    // for TX. In the last two the foreign service's characteristics do not count, whatever their
    // properties.
    const Case cases[] = {
        {{{kPellix, {{high, props::kNotify}, {low, props::kNotify | props::kWrite}}}},
         low.to_string(), low.to_string()},
        {{{kPellix, {{high, props::kWrite}, {low, props::kNotify}}}}, low.to_string(), high.to_string()},
        {{{kPellix, {{low, props::kNotify}}}, {kVeskService, {{high, props::kWriteWithoutResponse}}}},
         low.to_string(), high.to_string()},
        {{{kPellix, {{low, props::kNotify}}}, {foreign_service, {{high, props::kWrite}}}},
         "Write characteristic not found", ""},
        {{{foreign_service, {{low, props::kNotify | props::kWrite}}}}, "Notify characteristic not found", ""},
    };
    for (const auto& c : cases) {
        SetUp();
        fake::PeripheralSpec spec;
        spec.address = kAddress;
        // Empty but present properties: the device has no name, and the connect must work without
        // one.
        spec.properties = PeripheralProperties{};
        spec.services = c.services;
        adapter->add_peripheral(spec);
        init();
        connect();
        const auto debug = capture.messages(log::Level::Debug, "orvia_sdk::ble::lib");
        // An empty `tx` marks a row that expects a failure, with the error text held in `rx`.
        if (c.tx.empty()) {
            EXPECT_TRUE(contains_message(capture.messages(log::Level::Error),
                                         "Failed to connect to peripheral: " + c.rx));
        } else {
            bool rx_found = false, tx_found = false;
            for (const auto& line : debug) {
                // Only the start of the line is compared, up to the UUID; the properties and
                // descriptors after it differ from row to row.
                rx_found |= line.starts_with("RX Characteristic: Characteristic { uuid: " + c.rx);
                tx_found |= line.starts_with("TX Characteristic: Characteristic { uuid: " + c.tx);
            }
            EXPECT_TRUE(rx_found && tx_found) << c.rx << " " << c.tx;
            EXPECT_TRUE(contains_message(debug, "Subscribed to RX characteristic."));
            // None of these layouts has a battery service, and that must not stop a connect.
            EXPECT_TRUE(contains_message(capture.messages(log::Level::Info), "Battery characteristic not found."));
        }
        capture.clear();
        TearDown();
    }
}

TEST_F(BleLinkTest, DeviceInfoIsNotReadWithoutACallableAndMissingTextsAreEmpty) {
    DEVICE_INFO_CALLBACK().clear();
    auto headset = add_headset();
    init();
    connect();
    // 0x2A29 is the standard Manufacturer Name characteristic. With nobody to receive the device
    // info, the connect must spare the radio traffic of reading it.
    EXPECT_EQ(headset->reads(Uuid::from_u16(0x2A29)), 0u);
    EXPECT_FALSE(contains_message(capture.messages(log::Level::Info), "Device info"));

    // Starts the second half on a fresh central and sets the device info callable again, which the
    // first half had cleared.
    SetUp();
    auto spec = fake::headset(kAddress);
    spec.services.pop_back();  // no Device Information service
    adapter->add_peripheral(spec);
    init();
    connect();
    const auto infos = reports.get(&Reports::infos);
    // Exactly one record, as the first half had no callable to record with. The info is delivered
    // even when no text could be read, with empty fields in place of an error.
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].second.manufacturer, "");
    EXPECT_EQ(infos[0].second.firmware, "");
}

// ---- discovery ----

TEST_F(BleLinkTest, StalledDescriptorQueriesFallBackTogetherAfterOneDeadline) {
    fake::PeripheralSpec spec = fake::headset(kAddress);
    auto& service = spec.services[0];
    // Adds 40 readable characteristics, told apart by their last UUID byte, 0x10 to 0x37. Each has
    // a descriptor whose uncached query never answers, so each has to run into the deadline.
    for (int i = 0; i < 40; ++i) {
        Uuid uuid = fake::data_characteristic_of(kPellix);
        uuid.bytes[15] = static_cast<std::uint8_t>(0x10 + i);
        fake::CharacteristicSpec c{uuid, props::kRead, {}, {{Uuid::from_u16(0x2901)}}};
        c.uncached_descriptors.stall = true;
        service.characteristics.push_back(c);
    }
    adapter->add_peripheral(spec);
    init();
    const auto start = std::chrono::steady_clock::now();
    connect();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the queries really stalled. Without it the test would also pass
    // if the uncached query were skipped.
    EXPECT_GE(elapsed, UNCACHED_QUERY_TIMEOUT);
    // One deadline for all: every query fell back within one deadline of the first. One after
    // another, each would have waited for a deadline of its own.
    std::vector<std::chrono::steady_clock::time_point> fallbacks;
    for (const auto& r : capture.records()) {
        if (r.level == log::Level::Warn && r.target == "veldran_ble_core::platform::device" &&
            r.message == "Uncached descriptor discovery timed out, falling back to cached mode")
            fallbacks.push_back(r.at);
    }
    // One fallback line per stalled characteristic. A smaller number would mean that some queries
    // were given up or never made, and the spread checked next would say nothing about them.
    ASSERT_EQ(fallbacks.size(), 40u);
    EXPECT_LT(fallbacks.back() - fallbacks.front(), UNCACHED_QUERY_TIMEOUT);
    EXPECT_EQ(reports.get(&Reports::states).back().second, 1);
}

TEST_F(BleLinkTest, CharacteristicQueryOutcomes) {
    // A failing query leaves the service out with a warning, an unreachable one leaves it out with
    // a debug line, a slow one is waited for.
    auto spec = fake::headset(kAddress);
    // In the fake headset service 0 carries the data and command characteristics, 1 is the battery
    // service and 2 is Device Information. Losing the last two costs the battery level and the
    // texts, but not the connection.
    spec.services[1].uncached_characteristics.error = PlatformError{0x80004005, "Unspecified error"};
    spec.services[2].uncached_characteristics.status = GattStatus::Unreachable;
    spec.services[0].uncached_characteristics.latency = 20ms;
    auto headset = adapter->add_peripheral(spec);
    init();
    connect();
    EXPECT_EQ(reports.get(&Reports::states).back().second, 1);
    EXPECT_TRUE(contains_message(capture.messages(log::Level::Info), "Battery characteristic not found."));
    // The platform error appears inside the quoted debug form of `Other`, so its own quotation
    // marks are escaped once more in the log line.
    EXPECT_TRUE(contains_message(capture.messages(log::Level::Warn, "veldran_ble_core::platform::peripheral"),
                                 "get_characteristics_async Other(\"Error { code: HRESULT(0x80004005), "
                                 "message: \\\"Unspecified error\\\" }\")"));
    EXPECT_TRUE(contains_message(capture.messages(log::Level::Debug, "veldran_ble_core::platform::device"),
                                 "characteristic read failed due to GattCommunicationStatus(1)"));
    EXPECT_EQ(reports.get(&Reports::infos)[0].second.model, "");

}

TEST_F(BleLinkTest, UnreachableServiceIsQueriedAgainByTheNextDiscovery) {
    auto spec = fake::headset(kAddress);
    spec.services[2].uncached_characteristics.status = GattStatus::Unreachable;
    adapter->add_peripheral(spec);
    init();
    // Works on the peripheral directly, as `connect_ble` would run a single discovery and hide
    // what a second one does.
    auto found = runtime::block_on(get_central_adapter()->find_peripheral(kAddress));
    ASSERT_TRUE(found.ok());
    auto peripheral = *found;
    ASSERT_TRUE(runtime::block_on(peripheral->connect()).ok());
    ASSERT_TRUE(runtime::block_on(peripheral->discover_services()).ok());
    // Looks for 0x2A24, the standard Model Number characteristic, which belongs to the Device
    // Information service made unreachable above.
    auto has_model = [&] {
        for (const auto& c : peripheral->characteristics())
            if (c.uuid == Uuid::from_u16(0x2A24)) return true;
        return false;
    };
    EXPECT_FALSE(has_model());
    // A second discovery on the same peripheral: still unreachable, still not stored.
    ASSERT_TRUE(runtime::block_on(peripheral->discover_services()).ok());
    EXPECT_FALSE(has_model());
    const auto debug = capture.messages(log::Level::Debug, "veldran_ble_core::platform::device");
    // Two lines for two discoveries. If the first failure had been stored as an empty service, the
    // second discovery would not have asked again and the count would stay at 1.
    EXPECT_EQ(std::count(debug.begin(), debug.end(), "characteristic read failed due to GattCommunicationStatus(1)"), 2);
}

TEST_F(BleLinkTest, DiscoveryBeforeConnectIsNotConnected) {
    add_headset();
    init();
    // Found but not connected: `find_peripheral` needs only that the adapter knows the address.
    auto peripheral = runtime::block_on(get_central_adapter()->find_peripheral(kAddress)).value();
    auto result = runtime::block_on(peripheral->discover_services());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(), "Not connected");
}

// ---- pairing on demand ----

TEST(BlePairing, ClassifiesPlatformErrors) {
    struct Case {
        PlatformError error;
        bool needed;
    };
    // The first two codes count on their own, without any text. For other errors the message
    // decides regardless of case: "insufficient authentication" and the word "encryption" qualify,
    // while an error that merely mentions authentication does not.
    const Case cases[] = {
        {{0x80650009, ""}, true},
        {{0x8065000F, ""}, true},
        {{0x80650005, "Access denied"}, false},
        {{0x80650005, "The attribute requires authentication"}, false},
        {{0x80004005, "INSUFFICIENT authentication"}, true},
        {{0x80004005, "needs Encryption first"}, true},
        {{0x80004005, "Unspecified error"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_pairing_needed(c.error), c.needed) << c.error.display();
}

TEST_F(BleLinkTest, PairingRetryTable) {
    struct Case {
        bool paired;
        std::optional<PairingStatus> outcome;  // of the pairing request
        bool connects;
        std::size_t pair_requests;
        std::string log;  // a line that must appear
    };
    // The outcome is the status number the pairing request returns. Both 0 and 3 count as success
    // and lead to a second attempt to subscribe; 19 is a failure and ends the connect.
    const Case cases[] = {
        {false, PairingStatus{0}, true, 1, "Pairing completed with status: DevicePairingResultStatus(0)"},
        {false, PairingStatus{3}, true, 1, "Device is not paired. Initiating pairing..."},
        {false, PairingStatus{19}, false, 1,
         "Auto-pairing failed during subscribe: Other(\"Pairing failed: DevicePairingResultStatus(19)\")"},
    };
    // The pairing steps log under the pairing target, a failed auto-pairing under the
    // characteristic operations' target.
    const auto target_of = [](std::string_view message) {
        return message.starts_with("Auto-pairing failed") ? "veldran_ble_core::platform::characteristic"
                                                          : "veldran_ble_core::platform::pairing";
    };
    for (const auto& c : cases) {
        SetUp();
        // The headset refuses to let notifications be enabled until it is paired, so the connect
        // meets the refusal in the middle of subscribing.
        auto spec = fake::headset(kAddress, {.needs_pairing = true});
        spec.paired = c.paired;
        spec.pairing_outcome = *c.outcome;
        auto headset = adapter->add_peripheral(spec);
        init();
        const auto start = std::chrono::steady_clock::now();
        connect();
        EXPECT_EQ(reports.get(&Reports::states).back().second, c.connects ? 1 : 3) << c.log;
        EXPECT_EQ(headset->pair_requests(), c.pair_requests);
        const auto records = capture.records();
        bool found = false;
        for (const auto& r : records) found |= r.message == c.log && r.target == target_of(c.log);
        EXPECT_TRUE(found) << c.log;
        if (c.connects) {
            // After a successful pairing the link waits before it writes the configuration again,
            // and the whole connect therefore takes at least half a second.
            EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);  // the settling pause
            EXPECT_EQ(headset->configuration_writes(kData).size(), 2u);  // written again after pairing
            // The retry repeats the configuration write only. A second handler would deliver each
            // notification twice.
            EXPECT_EQ(headset->value_handlers(kData), 1u);               // one handler only
        } else {
            // The caller sees the error of the original subscribe attempt, not that of the
            // pairing. The pairing failure appears only in its own log line, checked above.
            EXPECT_TRUE(contains_message(capture.messages(log::Level::Error),
                                         "Failed to connect to peripheral: Error { code: HRESULT(0x8065000F), "
                                         "message: \"The attribute requires encryption before it can be "
                                         "read or written.\" }"));
        }
        capture.clear();
        TearDown();
    }
}

TEST_F(BleLinkTest, AlreadyPairedDeviceIsRetriedOnceWithoutPairing) {
    auto spec = fake::headset(kAddress);
    // The refusal is fixed here and does not depend on pairing, so the retry must fail as well. A
    // link that kept trying while the error says pairing is needed would loop for ever.
    spec.services[0].characteristics[0].subscribe.error = fake::insufficient_encryption();
    spec.paired = true;
    auto headset = adapter->add_peripheral(spec);
    init();
    connect();
    EXPECT_EQ(reports.get(&Reports::states).back().second, 3);
    EXPECT_EQ(headset->pair_requests(), 0u);
    // Two writes are the first attempt and its one retry. No pairing request lies between them
    // because the device already says it is paired.
    EXPECT_EQ(headset->configuration_writes(kData).size(), 2u);  // never a third
    EXPECT_TRUE(contains_message(capture.messages(log::Level::Info), "Device is already paired."));
}

// ---- notifications ----

TEST_F(BleLinkTest, NotificationsAreRoutedByCharacteristic) {
    auto spec = fake::headset(kAddress);
    // All four device services with a notifying data characteristic, plus the service UUID
    // itself as a characteristic (never routed).
    spec.services[0].characteristics.push_back({kPellix, props::kNotify});
    for (const Uuid& service : {kYemService, kOrviaService, kVeskService})
        spec.services.push_back({service, {{fake::data_characteristic_of(service), props::kNotify}}});
    auto headset = adapter->add_peripheral(spec);
    init();
    connect();
    // Subscribe the extra characteristics as the connect did the first one.
    auto peripheral = runtime::block_on(get_central_adapter()->find_peripheral(kAddress)).value();
    // The connect subscribes to the one data characteristic it chose, so the added ones would stay
    // silent without this loop. It also subscribes to the first one again, which must not double
    // its notifications.
    for (const auto& c : peripheral->characteristics()) {
        if (c.properties & props::kNotify) {
            ASSERT_TRUE(runtime::block_on(peripheral->subscribe(c)).ok());
        }
    }

    headset->notify(kData, {1, 2, 3});
    for (const Uuid& service : {kYemService, kOrviaService, kVeskService})
        headset->notify(fake::data_characteristic_of(service), {static_cast<std::uint8_t>(service.bytes[7])});
    // Sent on the characteristic that bears the service's own UUID. It must leave no trace in
    // `data`, which is why four records are expected there: one from `kData` and one from each of
    // the three added services.
    headset->notify(kPellix, {9});
    // An empty value has no level byte to read. It must be skipped with a debug line and not be
    // reported as level 0.
    headset->notify(kBatteryLevel, {});
    // Only the first byte is the level: 0x57 is 87, and the 0x64 behind it is ignored. As the last
    // notification sent, its report also shows that the earlier ones have been handled.
    headset->notify(kBatteryLevel, {0x57, 0x64});
    ASSERT_TRUE(wait_until([&] { return reports.get(&Reports::battery).size() == 1; }));
    const auto data = reports.get(&Reports::data);
    ASSERT_EQ(data.size(), 4u);
    EXPECT_EQ(data[0], (std::pair<std::string, Bytes>{"C0:FF:EE:12:34:56", {1, 2, 3}}));
    EXPECT_EQ(reports.get(&Reports::battery)[0], (std::pair<std::string, int>{"C0:FF:EE:12:34:56", 87}));
    EXPECT_TRUE(contains_message(capture.messages(log::Level::Debug, "orvia_sdk::ble::lib"),
                                 "Reridi EEG, empty battery level notification skipped"));
    // Device data (frames that may carry a WiFi password) by its length only, other values whole.
    const auto traces = capture.messages(log::Level::Trace, "orvia_sdk::ble::lib");
    EXPECT_TRUE(contains_message(
        traces, "Received uuid: 4de50003-a20c-ae01-bf63-0242ac130002, value: [...] (3 bytes)"));
    EXPECT_TRUE(contains_message(traces, "Reridi EEG, Received data: [...] (3 bytes)"));
    EXPECT_TRUE(contains_message(
        traces, "Received uuid: 00002a19-0000-1000-8000-00805f9b34fb, value: [87, 100]"));
}

TEST_F(BleLinkTest, ReconnectKeepsOneNotificationTaskAndDisconnectStopsIt) {
    auto headset = add_headset();
    init();
    connect();
    // Connects without a disconnect in between. The old notification task has to be replaced and
    // not joined by a second one, or each value would be reported twice.
    connect();  // a second connect of the same device
    EXPECT_EQ(headset->value_handlers(kData), 1u);
    headset->notify(kData, {7});
    ASSERT_TRUE(wait_until([&] { return !reports.get(&Reports::data).empty(); }));
    // A duplicate would arrive just after the first record, so it gets time to show up before the
    // count is checked.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(reports.get(&Reports::data).size(), 1u);

    ASSERT_TRUE(runtime::block_on(disconnect_ble(std::string(kAddressText))).ok());
    EXPECT_FALSE(notification_task_running(kAddress));
}

TEST_F(BleLinkTest, NotificationTaskEndsWithOneErrorLineWhenPropertiesFail) {
    auto spec = fake::headset(kAddress);
    // The notification task needs the peripheral's properties. When they cannot be read, it is the
    // task that fails, after the connect itself has been accepted.
    spec.properties_error = BleError::other("properties unavailable");
    auto headset = adapter->add_peripheral(spec);
    init();
    connect();
    ASSERT_TRUE(wait_until([&] { return !notification_task_running(kAddress); }));
    EXPECT_EQ(capture.messages(log::Level::Error),
              (std::vector<std::string>{"Failed to process notifications data: properties unavailable"}));
    // Its notify sessions end with it, so that nothing keeps notifying for nobody.
    const auto stopped = std::vector<ClientConfig>{ClientConfig::Notify, ClientConfig::None};
    // Notify was written when the connect subscribed, None when the task ended. The clean-up may
    // still be under way once the task counts as stopped, hence the wait.
    EXPECT_TRUE(wait_until([&] { return headset->configuration_writes(kData) == stopped; }));
    EXPECT_TRUE(wait_until([&] { return headset->configuration_writes(kBatteryLevel) == stopped; }));
}

// The platform keeps one notify session per characteristic across a disconnection and refuses a
// second one: a connect again, after a disconnect or while connected, still delivers every
// notification once.
TEST_F(BleLinkTest, ConnectAgainDeliversEveryNotificationOnce) {
    struct Case {
        std::string name;
        bool disconnect_between;
        std::vector<int> states;
        std::vector<ClientConfig> data_configuration;  // the data characteristic's writes
    };
    using enum ClientConfig;
    // After a disconnect the session was closed with None, so the new connect opens another with
    // Notify. While connected, the second connect writes Notify again and meets the session that
    // exists; no None appears, as nothing was closed.
    const Case cases[] = {
        {"after a disconnect", true, {0, 1, 2, 3, 0, 1}, {Notify, None, Notify}},
        {"while connected", false, {0, 1, 0, 1}, {Notify, Notify}},  // the second finds the session
    };
    for (const auto& c : cases) {
        SetUp();
        auto headset = add_headset();
        init();
        connect();
        if (c.disconnect_between) {
            ASSERT_TRUE(runtime::block_on(disconnect_ble(std::string(kAddressText))).ok());
            // The fourth state is the 3 that arrives from the adapter's event. Connecting before
            // it is in could put it after the new 0 and break the expected order.
            ASSERT_TRUE(wait_until([&] { return reports.get(&Reports::states).size() == 4; })) << c.name;
        }
        connect();
        std::vector<int> states;
        for (const auto& [id, state] : reports.get(&Reports::states)) states.push_back(state);
        EXPECT_EQ(states, c.states) << c.name;
        EXPECT_EQ(headset->configuration_writes(kData), c.data_configuration) << c.name;

        headset->notify(kData, {1});
        headset->notify(kBatteryLevel, {60});
        headset->notify(kData, {2});  // the last: once it is in, the others are
        ASSERT_TRUE(wait_until([&] {
            const auto data = reports.get(&Reports::data);
            return !data.empty() && data.back().second == Bytes{2};
        })) << c.name;
        EXPECT_EQ(reports.get(&Reports::data),
                  (std::vector<std::pair<std::string, Bytes>>{{"C0:FF:EE:12:34:56", {1}}, {"C0:FF:EE:12:34:56", {2}}}))
            << c.name;
        EXPECT_EQ(reports.get(&Reports::battery), (std::vector<std::pair<std::string, int>>{{"C0:FF:EE:12:34:56", 60}}))
            << c.name;
        capture.clear();
        reports.clear_link_reports();
        TearDown();
    }
}

// Where the system hides the GATT Battery Service and keeps the level itself, the level it has
// first is logged as the read and each change reaches the battery callable, as Battery Level
// notifications of the GATT layout do.
TEST_F(BleLinkTest, BatteryLevelFromGattOrFromTheSystem) {
    struct Case {
        std::string name;
        bool battery_service;
        // Runs right after the connect and makes the first level available. The GATT row needs
        // nothing here, since its level is read from the battery service during the connect.
        std::function<void(fake::FakePeripheral&)> after_connect;
        std::function<void(fake::FakePeripheral&)> level_changes;
    };
    const Case cases[] = {
        {"GATT", true, [](auto&) {}, [](auto& h) { h.notify(kBatteryLevel, {86}); }},
        {"system", false, [](auto& h) { h.set_system_battery(87); },
         [](auto& h) { h.set_system_battery(86); }},
    };
    for (const auto& c : cases) {
        SetUp();
        auto headset = add_headset({.battery_service = c.battery_service});
        init();
        connect();
        c.after_connect(*headset);  // the system offers its level a moment after the connect
        ASSERT_TRUE(wait_until([&] {
            return contains_message(capture.messages(log::Level::Info, "orvia_sdk::ble::lib"), "Read battery level: 87");
        })) << c.name;
        c.level_changes(*headset);
        ASSERT_TRUE(wait_until([&] { return !reports.get(&Reports::battery).empty(); })) << c.name;
        EXPECT_EQ(reports.get(&Reports::battery), (std::vector<std::pair<std::string, int>>{{"C0:FF:EE:12:34:56", 86}}))
            << c.name;
        EXPECT_TRUE(contains_message(capture.messages(log::Level::Debug, "orvia_sdk::ble::lib"),
                                     "Reridi EEG, battery level: 86"))
            << c.name;
        // The missing characteristic is logged exactly when the headset has no battery service,
        // even though the system supplies a level later.
        EXPECT_EQ(contains_message(capture.messages(log::Level::Info), "Battery characteristic not found."),
                  !c.battery_service)
            << c.name;

        // A connect again while the level is kept reads it at once; one change, one report.
        reports.clear_link_reports();
        capture.clear();
        connect();
        // Either value is accepted because the sources differ: a system level was already changed
        // to 86, while a GATT read returns what the characteristic holds, which a notification
        // need not have changed.
        ASSERT_TRUE(wait_until([&] {
            return contains_message(capture.messages(log::Level::Info, "orvia_sdk::ble::lib"), "Read battery level: 87") ||
                   contains_message(capture.messages(log::Level::Info, "orvia_sdk::ble::lib"), "Read battery level: 86");
        })) << c.name;
        c.level_changes(*headset);
        headset->notify(kData, {9});  // after the change, so its report is in when this is
        ASSERT_TRUE(wait_until([&] { return !reports.get(&Reports::data).empty(); })) << c.name;
        EXPECT_EQ(reports.get(&Reports::battery).size(), 1u) << c.name;

        ASSERT_TRUE(runtime::block_on(disconnect_ble(std::string(kAddressText))).ok());
        // The handler for the system's level must go with the connection. One left behind would
        // report changes of a device nobody is connected to, and twice after the next connect.
        EXPECT_EQ(headset->battery_handlers(), 0u) << c.name;
        capture.clear();
        reports.clear_link_reports();
        TearDown();
    }
}

// ---- writes ----

TEST_F(BleLinkTest, WritesAreCutIntoTwentyByteChunks) {
    add_headset();
    init();
    connect();
    // 45 bytes make chunks of 20, 20 and 5. Each byte holds its own index, so a lost, repeated or
    // swapped chunk shows when the pieces are joined again.
    Bytes data(45);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(runtime::block_on(write_value(std::string(kAddressText), data, true)).ok());
    // An empty buffer succeeds without writing anything, which the count of three writes below
    // confirms.
    ASSERT_TRUE(runtime::block_on(write_value(std::string(kAddressText), {}, true)).ok());
    const auto writes = adapter->writes();
    ASSERT_EQ(writes.size(), 3u);
    std::vector<std::size_t> sizes;
    Bytes joined;
    for (const auto& w : writes) {
        sizes.push_back(w.value.size());
        joined.insert(joined.end(), w.value.begin(), w.value.end());
        EXPECT_EQ(w.characteristic, kCommand);
        // The last argument of `write_value` is true here, and it selects a write without response
        // for every chunk.
        EXPECT_EQ(w.type, WriteType::WithoutResponse);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
    EXPECT_EQ(joined, data);
}

TEST_F(BleLinkTest, WriteFailuresAreLoggedAndReported) {
    auto spec = fake::headset(kAddress);
    spec.services[0].characteristics[1].properties = props::kWrite;  // no write without response
    adapter->add_peripheral(spec);
    auto failing = fake::headset(parse_bd_addr("00:00:00:00:00:02").value());
    // Counts from 0, so the second write to this device fails and the first goes through.
    failing.services[0].characteristics[1].failing_writes = {1};
    adapter->add_peripheral(failing);

    EXPECT_EQ(runtime::block_on(write_value(std::string(kAddressText), {1}, true)).error().message,
              "No central adapter available.");
    init();
    connect();
    connect("00:00:00:00:00:02");
    struct Case {
        std::string id;
        std::size_t size;
        std::string cause;
    };
    const Case cases[] = {
        {std::string(kAddressText), 5,
         "Write characteristic not found for peripheral: PeripheralId(C0:FF:EE:12:34:56)"},
        {"00:00:00:00:00:09", 5, "Device not found"},
        {"00:00:00:00:00:02", 60, "Error { code: HRESULT(0x80650003), message: \"The attribute cannot be written.\" }"},
        {"zz", 5, "Invalid digit in address: invalid digit found in string"},
    };
    for (const auto& c : cases) {
        // Each case expects its own failure to be the only error line, so earlier lines have to
        // go.
        capture.clear();
        // 60 bytes need three chunks, of which the second fails. The headset at `kAddress` fails
        // for another reason: the call asks for a write without response, and its characteristic
        // offers only the kind with response.
        auto result = runtime::block_on(write_value(c.id, Bytes(c.size, 0xAB), true));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, c.cause);
        EXPECT_EQ(capture.messages(log::Level::Error), (std::vector<std::string>{"Write value process failed: " + c.cause}));
    }
    // The first chunk of the failing write stayed written; the third was never sent.
    EXPECT_EQ(adapter->writes().size(), 1u);
}

TEST_F(BleLinkTest, ConcurrentBuffersToOnePeripheralNeverInterleave) {
    auto spec = fake::headset(kAddress);
    // The delay leaves each chunk pending long enough for the other writers to push in between, if
    // nothing held them back.
    spec.services[0].characteristics[1].write.latency = 2ms;
    adapter->add_peripheral(spec);
    init();
    connect();
    std::vector<runtime::JoinHandle<Status>> writers;
    for (std::uint8_t b = 1; b <= 4; ++b)
        writers.push_back(runtime::spawn_with_handle(write_value(std::string(kAddressText), Bytes(50, b), true)));
    for (auto& w : writers) ASSERT_TRUE(w.wait().ok());
    const auto writes = adapter->writes();
    // Four buffers of 50 bytes, cut into 20, 20 and 10, give twelve writes.
    ASSERT_EQ(writes.size(), 12u);
    // Every buffer is filled with one number, so each run of three writes must start with the same
    // byte. Which writer comes first is left open.
    for (std::size_t i = 0; i < writes.size(); i += 3)
        for (std::size_t j = 1; j < 3; ++j) EXPECT_EQ(writes[i + j].value[0], writes[i].value[0]);
}

// ---- requests ----

TEST_F(BleLinkTest, RequestsSendTheirExactPayloads) {
    add_headset();
    init();
    connect();
    struct Case {
        std::uint32_t msg_id;
        // A function and not a ready awaitable: an awaitable can be run once, and the request must
        // not be made before the test has set the message id counter.
        std::function<asio::awaitable<Result<std::uint32_t>>()> request;
        std::string payload;
    };
    const std::string id(kAddressText);
    // The payloads are protobuf wire bytes. 08 07 is field 1 with the id 7, and 300 needs two
    // varint bytes: 300 = 2 * 128 + 44, so AC 02. Empty texts, false and 0 are left out, yet their
    // enclosing messages stay, as in 0A 00 12 00. Text lengths count bytes and not characters: the
    // accented word has four letters but length 05.
    const Case cases[] = {
        {7, [&] { return send_ble_request(id, BleRequest::GetDeviceInfo); }, "08 07 32 02 08 01"},
        {7, [&] { return send_ble_request(id, BleRequest::GetWifiConfig); }, "08 07 3a 02 08 01"},
        {7, [&] { return send_ble_request(id, BleRequest::GetWifiStatus); }, "08 07 42 02 08 01"},
        {300, [&] { return send_ble_request(id, BleRequest::GetDeviceInfo); }, "08 ac 02 32 02 08 01"},
        {7, [&] { return set_ble_device_info(id, "", ""); }, "08 07 1a 00"},
        {7, [&] { return set_ble_device_info(id, "M1", "SN9"); }, "08 07 1a 09 0a 02 4d 31 12 03 53 4e 39"},
        {7, [&] { return set_wifi_config(id, {false, 0, "", ""}); }, "08 07 22 04 0a 00 12 00"},
        {7, [&] { return set_wifi_config(id, {true, 2, "lab", ""}); },
         "08 07 22 0d 0a 02 08 01 12 07 08 02 12 03 6c 61 62"},
        {7, [&] { return set_wifi_config(id, {true, 1, "lab", ""}); },
         "08 07 22 0d 0a 02 08 01 12 07 08 01 12 03 6c 61 62"},
        {7, [&] { return set_wifi_config(id, {false, 0, "caf\xC3\xA9", ""}); },
         "08 07 22 0b 0a 00 12 07 12 05 63 61 66 c3 a9"},
    };
    for (const auto& c : cases) {
        const std::size_t before = adapter->writes().size();
        // The next request takes its id from this counter, so setting it makes the payload
        // predictable and lets the returned id be compared.
        proto::msg_id_counter().store(c.msg_id);
        auto sent = runtime::block_on(c.request());
        ASSERT_TRUE(sent.ok());
        EXPECT_EQ(*sent, c.msg_id);
        Bytes frame;
        const auto writes = adapter->writes();
        // A frame longer than 20 bytes is spread over several writes. Joining those made since
        // `before` restores it, whatever their number.
        for (std::size_t i = before; i < writes.size(); ++i)
            frame.insert(frame.end(), writes[i].value.begin(), writes[i].value.end());
        const Bytes payload = from_hex(c.payload);
        // Around the payload a frame has 11 bytes in front and 2 behind, 13 in all. The 8-byte
        // payload of the first row thus makes a frame of 21 bytes.
        ASSERT_EQ(frame.size(), payload.size() + 13) << c.payload;
        EXPECT_EQ(Bytes(frame.begin() + 11, frame.end() - 2), payload) << c.payload;
    }
}

TEST_F(BleLinkTest, RequestFramesOfOneFieldNeedOneOrTwoChunks) {
    add_headset();
    init();
    connect();
    // The id's varint grows by one byte at 128 and again at 16384. With the 4-byte request, the
    // field tag and the 13 bytes of framing that makes 19, 20 and 21 bytes. A frame of exactly 20
    // still fits one chunk, and one byte more needs a second.
    for (auto [msg_id, chunks] : {std::pair{127u, 1u}, {128u, 1u}, {16384u, 2u}}) {
        const std::size_t before = adapter->writes().size();
        proto::msg_id_counter().store(msg_id);
        ASSERT_TRUE(runtime::block_on(send_ble_request(std::string(kAddressText), BleRequest::GetWifiStatus)).ok());
        EXPECT_EQ(adapter->writes().size() - before, chunks) << msg_id;
    }
}

TEST_F(BleLinkTest, RequestThatWritesNothingFailsAndNeverLogsThePassword) {
    // No adapter has been set up yet, so nothing can be written. The request must return that as
    // an error, with the cause behind its own prefix, and not as a message id. The lines it logs
    // are searched below as well.
    auto result = runtime::block_on(set_wifi_config("C0:FF:EE:12:34:56", {true, 2, "lab", "hunter2-secret"}));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Failed to send BLE command: No central adapter available.");

    add_headset();
    init();
    connect();
    ASSERT_TRUE(runtime::block_on(set_wifi_config(std::string(kAddressText), {true, 2, "lab", "hunter2-secret"})).ok());
    // 'h' 'u' 'n' as decimal and hex byte lists, and the text itself.
    for (const auto& r : capture.records()) {
        // The capture runs at Trace level, so this covers the most detailed output of both
        // attempts, the failed one and the one that was sent.
        EXPECT_EQ(r.message.find("hunter2"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("104, 117, 110"), std::string::npos) << r.message;
        EXPECT_EQ(r.message.find("68, 75, 6e"), std::string::npos) << r.message;
    }
    // Shows that the request was logged with the password replaced by its length, 14 bytes here.
    // The searches above would pass just as well if nothing had been logged.
    bool hidden = false;
    for (const auto& m : capture.messages(log::Level::Trace, "orvia_sdk::ble::lib"))
        hidden |= m.find("<14 bytes hidden>") != std::string::npos;
    EXPECT_TRUE(hidden);
}

}  // namespace
}  // namespace orvia::ble
