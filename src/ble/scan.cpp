// Scan start and stop on the central adapter.
#include "ble/lib_internal.hpp"
#include "log/log.hpp"

namespace orvia::ble {

std::atomic<bool>& SCAN_RUNNING() {
    static std::atomic<bool> flag{false};
    return flag;
}

void start_scan_with_uuids(std::vector<Uuid> services) {
    log::info(kTarget, "start_scan_with_uuids: {}", uuid_list(services, false));
    bool expected = false;
    // The exchange lets one caller claim the scan. A start while another is running returns here,
    // and its `services` are not applied.
    if (!SCAN_RUNNING().compare_exchange_strong(expected, true)) return;
    auto adapter = get_central_adapter();
    if (!adapter) {
        // Gives the claim back, as does the failure path below; otherwise every later start would
        // return early.
        SCAN_RUNNING().store(false);
        return;
    }
    auto started = runtime::block_on(adapter->platform().start_scan(std::move(services)));
    if (!started) {
        log::error(kTarget, "Failed to start scan: {}", started.error().to_string());
        SCAN_RUNNING().store(false);
    }
}

void stop_scan() {
    log::info(kTarget, "stop_scan");
    // The callbacks are cleared even when no scan is running.
    clear_scan_result_callback();
    clear_device_discovered_callback();
    if (!SCAN_RUNNING().load()) return;
    auto adapter = get_central_adapter();
    if (adapter) (void)runtime::block_on(adapter->platform().stop_scan());
    // Reset even if the adapter is gone or its stop failed, so that a new start can go ahead.
    SCAN_RUNNING().store(false);
}

}  // namespace orvia::ble
