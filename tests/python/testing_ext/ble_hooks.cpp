// Test hooks of the BLE link: replace the central by the in-process fake, script its adapter
// (headsets, advertisements, state changes, notifications, failures) and read what reached it
// (scan starts and stops, every write).
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <tuple>
#include <vector>

#include "ble/fake/fake_central.hpp"
#include "ble/fake/headset.hpp"
#include "ble/lib.hpp"
#include "ble/platform/backend.hpp"
#include "python/bind.hpp"
#include "python/registry.hpp"
#include "support/ble_ota_device.hpp"

#include "hook.hpp"

namespace orvia::python {
namespace {

// Holds what the hooks share between calls. ble_fake_reset fills in the central and the adapter,
// ble_fake_answer_updates adds devices, and the other hooks reach both through fake_state. The
// mutex guards these fields only: hooks copy the adapter pointer under it and call the adapter
// after releasing it.
struct FakeState {
    std::mutex mutex;
    std::shared_ptr<ble::fake::FakeCentral> central;
    std::shared_ptr<ble::fake::FakeAdapter> adapter;
    // The BLE modules answering updates, by headset address.
    std::map<std::string, std::unique_ptr<testing::BleOtaDevice>> ota_devices;
};

// The state is allocated once and never deleted, so no destructor tears it down at process exit
// while another thread may still be using it.
FakeState& fake_state() {
    static auto* state = new FakeState;
    return *state;
}

// Returns a shared pointer, not a reference, so the caller can go on using the adapter after the
// lock is released, even if a reset replaces it meanwhile.
std::shared_ptr<ble::fake::FakeAdapter> fake_adapter() {
    auto& state = fake_state();
    std::lock_guard lock(state.mutex);
    if (!state.adapter) raise(PyExc_RuntimeError, "call ble_fake_reset() first");
    return state.adapter;
}

// Turns a malformed address into a Python ValueError carrying the parser's own text, so the hooks
// that call it need no error path.
ble::BdAddr address_of(const std::string& text) {
    auto address = ble::parse_bd_addr(text);
    if (!address) raise(PyExc_ValueError, address.error().to_string());
    return *address;
}

ble::Uuid uuid_of(const std::string& text) {
    auto uuid = ble::parse_uuid(text);
    if (!uuid) raise(PyExc_ValueError, "bad uuid: " + text);
    return *uuid;
}

// Searches only the adapter of the latest reset, so a headset has to be added again after each
// ble_fake_reset.
std::shared_ptr<ble::fake::FakePeripheral> peripheral_of(const std::string& text) {
    auto peripheral = fake_adapter()->find(address_of(text));
    if (!peripheral) raise(PyExc_ValueError, "no fake peripheral " + text);
    return peripheral;
}

// Forgets the link's adapter, listener, tasks and scan flag and installs a new fake central with
// `adapters` adapters (the first is scripted by the other hooks); the slots keep their callables.
void ble_fake_reset(Default<std::size_t> adapters, std::optional<std::string> start_scan_error,
                    Default<std::int32_t> scan_latency_ms) {
    const auto latency = std::chrono::milliseconds(std::move(scan_latency_ms).value_or(0));
    // The wait below can last a while, so the interpreter lock is released and other Python
    // threads can run in the meantime.
    without_gil([&] {
        {
            // Declared before the lock so that it is destroyed after it: the old devices are torn
            // down once the mutex is free, not while it is held.
            std::map<std::string, std::unique_ptr<testing::BleOtaDevice>> stopped;
            auto& state = fake_state();
            std::lock_guard lock(state.mutex);
            stopped.swap(state.ota_devices);
        }
        // The order matters: the update devices go first, then the link's state is reset, then the
        // loop waits until no fake operation is in flight. Only then is a new central built, so
        // leftover work cannot run into the new set-up.
        ble::reset_for_testing();
        while (ble::fake::operations_in_flight() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto central = std::make_shared<ble::fake::FakeCentral>();
        std::shared_ptr<ble::fake::FakeAdapter> first;
        // With adapters=2 this makes hci0 and hci1, and the hooks script hci0. With 0 the loop
        // adds nothing, first stays null and fake_adapter keeps raising.
        for (std::size_t i = 0; i < std::move(adapters).value_or(1); ++i) {
            ble::fake::AdapterSpec spec;
            spec.info = "hci" + std::to_string(i);
            // Every adapter gets the same scan error and latency, not just the scripted one.
            if (start_scan_error) spec.start_scan_error = ble::BleError::other(*start_scan_error);
            spec.scan_latency = latency;
            auto adapter = central->add_adapter(spec);
            if (!first) first = adapter;
        }
        auto& state = fake_state();
        std::lock_guard lock(state.mutex);
        state.central = central;
        state.adapter = first;
        // Installed while the mutex is still held, so a hook that obtains the new adapter does so
        // only after its central is in place.
        ble::platform::install_central(central);
    });
}

// A headset advertising `service` (pellix by default); `pairing_status` is what a pairing
// request answers (0 paired, 19 failed).
void ble_fake_add_headset(std::string address, std::optional<std::string> name,
                          Default<std::string> service, Default<bool> needs_pairing,
                          Default<std::int32_t> pairing_status, Default<std::int32_t> write_latency_ms) {
    ble::fake::HeadsetOptions options;
    options.name = std::move(name);
    // Without a service the default of HeadsetOptions stays in force.
    if (service.value) options.service = uuid_of(*service.value);
    options.needs_pairing = std::move(needs_pairing).value_or(false);
    auto spec = ble::fake::headset(address_of(address), options);
    spec.pairing_outcome = ble::PairingStatus{std::move(pairing_status).value_or(0)};
    // The indexes rely on the layout that ble::fake::headset builds: the delay goes to the second
    // characteristic of the first service. Reordering that layout would move the delay to another
    // characteristic.
    spec.services[0].characteristics[1].write.latency =
        std::chrono::milliseconds(std::move(write_latency_ms).value_or(0));
    fake_adapter()->add_peripheral(std::move(spec));
}

// The address is parsed but not looked up, so a test can announce a device that was never added.
void ble_fake_emit_discovered(std::string address) {
    fake_adapter()->emit(ble::event::DeviceDiscovered{address_of(address)});
}

// Sends a single company entry per advertisement.
void ble_fake_emit_manufacturer_data(std::string address, std::uint16_t company,
                                     std::vector<std::uint8_t> data) {
    fake_adapter()->emit(ble::event::ManufacturerDataAdvertisement{address_of(address), {{company, data}}});
}

// The number is cast without a range check, so callers must pass a value of ble::AdapterState.
void ble_fake_emit_state(std::uint8_t state) {
    fake_adapter()->emit(ble::event::StateUpdate{static_cast<ble::AdapterState>(state)});
}

// Unlike the emit hooks, this one needs a headset that was added before; an unknown address raises
// ValueError.
void ble_fake_notify(std::string address, std::string uuid, std::vector<std::uint8_t> value) {
    auto peripheral = peripheral_of(address);
    without_gil([&] { peripheral->notify(uuid_of(uuid), std::move(value)); });
}

// (address, characteristic uuid, bytes, without response) of every write, in order.
std::vector<std::tuple<std::string, std::string, std::vector<std::uint8_t>, bool>> ble_fake_writes() {
    std::vector<std::tuple<std::string, std::string, std::vector<std::uint8_t>, bool>> out;
    // The write type is reduced to a flag: true for WithoutResponse, false for anything else.
    for (const auto& w : fake_adapter()->writes())
        out.emplace_back(w.address.to_string(), w.characteristic.to_string(), w.value,
                         w.type == ble::WriteType::WithoutResponse);
    return out;
}

std::vector<std::vector<std::string>> ble_fake_scan_starts() {
    std::vector<std::vector<std::string>> out;
    for (const auto& filter : fake_adapter()->scan_starts()) {
        // Each start adds its own list, even when its filter is empty, so the length of the result
        // is the number of scan starts.
        out.emplace_back();
        for (const auto& uuid : filter) out.back().push_back(uuid.to_string());
    }
    return out;
}

std::size_t ble_fake_scan_stops() { return fake_adapter()->scan_stops(); }
std::size_t ble_fake_event_streams() { return fake_adapter()->open_event_streams(); }
std::size_t ble_fake_pair_requests(std::string address) { return peripheral_of(address)->pair_requests(); }
// This and the next hook ask the link itself, not the fake adapter, so they also work before
// ble_fake_reset.
bool ble_scan_running() { return ble::SCAN_RUNNING().load(); }
bool ble_notification_task_running(std::string address) {
    return ble::notification_task_running(address_of(address));
}

// The headset at `address` answers updates from now on; with `abort_at`, it answers ABORT in
// place of its request for that offset, with `drop_at` it drops the link instead. Its answer to
// the last chunk: `after_last_chunk` "finished" (DOWNLOAD_FINISHED) or "request" (a request for
// the image's end). What follows its REBOOTING: `after_rebooting` "rebooted" (REBOOTED), "drop"
// (the link drops) or "silent".
void ble_fake_answer_updates(std::string address, std::optional<std::uint32_t> abort_at,
                             std::optional<std::uint32_t> drop_at,
                             std::optional<std::string> after_rebooting,
                             std::optional<std::string> after_last_chunk) {
    using After = testing::BleOtaDevice::AfterRebooting;
    const std::string after = std::move(after_rebooting).value_or("rebooted");
    // Both words are checked before anything is created or replaced, so a misspelt one leaves an
    // existing device as it was.
    if (after != "rebooted" && after != "drop" && after != "silent")
        raise(PyExc_ValueError, "after_rebooting: rebooted, drop or silent");
    const std::string last = std::move(after_last_chunk).value_or("finished");
    if (last != "finished" && last != "request")
        raise(PyExc_ValueError, "after_last_chunk: finished or request");
    auto peripheral = peripheral_of(address);
    auto adapter = fake_adapter();
    auto device = std::make_unique<testing::BleOtaDevice>(adapter, peripheral);
    device->abort_at = abort_at;
    device->drop_at = drop_at;
    // The check above lets only three words through, so the last branch stands for "rebooted"
    // alone.
    device->after_rebooting = after == "drop"     ? After::DropLink
                              : after == "silent" ? After::Silence
                                                  : After::Rebooted;
    device->after_last_chunk = last == "request"
                                   ? testing::BleOtaDevice::AfterLastChunk::Request
                                   : testing::BleOtaDevice::AfterLastChunk::DownloadFinished;
    auto& state = fake_state();
    std::lock_guard lock(state.mutex);
    // The key is the text as given, not the parsed address, so ble_fake_stream_frames and
    // ble_fake_update_seen must be called with the same spelling. A second call for the same text
    // replaces the earlier device.
    state.ota_devices[address] = std::move(device);
}

// The headset at `address` (answering updates) also sends these frames on its data
// characteristic, between its answers.
void ble_fake_stream_frames(std::string address, std::vector<std::vector<std::uint8_t>> frames) {
    auto& state = fake_state();
    std::lock_guard lock(state.mutex);
    auto found = state.ota_devices.find(address);
    if (found == state.ota_devices.end())
        raise(PyExc_ValueError, "no update answerer for " + address);
    // The mutex stays held during the call, so a concurrent reset cannot take the device out of
    // the map and destroy it midway.
    found->second->stream(std::move(frames));
}

// What the updated headset at `address` received: (image, errors, reboots).
std::tuple<std::vector<std::uint8_t>, std::vector<std::string>, std::size_t> ble_fake_update_seen(
    std::string address) {
    auto& state = fake_state();
    std::lock_guard lock(state.mutex);
    auto found = state.ota_devices.find(address);
    if (found == state.ota_devices.end()) raise(PyExc_ValueError, "no update answerer for " + address);
    auto seen = found->second->seen();
    // Moves out of the local result, which spares a second copy of the image.
    return {std::move(seen.image), std::move(seen.errors), seen.reboots};
}

}  // namespace

std::span<const Export> ble_testing_exports() {
    // Static because the returned span only points at the array, which must outlive the call. The
    // signature texts repeat the defaults by hand: adapters=1 here matches value_or(1) in
    // ble_fake_reset, so change both together.
    static const Export exports[] = {
        ORVIA_HOOK(ble_fake_reset, "(adapters=1, start_scan_error=None, scan_latency_ms=0)"),
        ORVIA_HOOK(ble_fake_add_headset,
                   "(address, name, service=..., needs_pairing=False, pairing_status=0, "
                   "write_latency_ms=0)"),
        ORVIA_HOOK(ble_fake_emit_discovered, "(address)"),
        ORVIA_HOOK(ble_fake_emit_manufacturer_data, "(address, company, data)"),
        ORVIA_HOOK(ble_fake_emit_state, "(state)"),
        ORVIA_HOOK(ble_fake_notify, "(address, uuid, value)"),
        ORVIA_HOOK(ble_fake_writes, "()"),
        ORVIA_HOOK(ble_fake_scan_starts, "()"),
        ORVIA_HOOK(ble_fake_scan_stops, "()"),
        ORVIA_HOOK(ble_fake_event_streams, "()"),
        ORVIA_HOOK(ble_fake_pair_requests, "(address)"),
        ORVIA_HOOK(ble_scan_running, "()"),
        ORVIA_HOOK(ble_notification_task_running, "(address)"),
        ORVIA_HOOK(ble_fake_answer_updates,
                   "(address, abort_at=None, drop_at=None, after_rebooting=None, "
                   "after_last_chunk=None)"),
        ORVIA_HOOK(ble_fake_update_seen, "(address)"),
        ORVIA_HOOK(ble_fake_stream_frames, "(address, frames)"),
    };
    return exports;
}

}  // namespace orvia::python
