// What the files of the BLE link share: their log target, how they print ids and UUID lists,
// the device's services, and the per-peripheral notification task registry.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ble/lib.hpp"
#include "log/targets.hpp"
#include "runtime/runtime.hpp"

namespace orvia::ble {

inline constexpr std::string_view kTarget = log::target::ble_lib;

// How the central library prints a peripheral id in log lines and errors.
inline std::string peripheral_id(const BdAddr& address) {
    return "PeripheralId(" + address.to_string() + ")";
}

inline bool is_device_service(const Uuid& uuid) {
    return std::find(std::begin(DEVICE_SERVICE_UUIDS), std::end(DEVICE_SERVICE_UUIDS), uuid) !=
           std::end(DEVICE_SERVICE_UUIDS);
}

inline std::string uuid_list(const std::vector<Uuid>& uuids, bool short_form) {
    std::string out = "[";
    for (std::size_t i = 0; i < uuids.size(); ++i) {
        if (i > 0) out += ", ";
        out += short_form ? uuids[i].to_short_string() : uuids[i].to_string();
    }
    return out + "]";
}

// Starts the peripheral's notification task in place of the one an earlier connect started.
void start_notification_task(std::shared_ptr<Peripheral> peripheral,
                             runtime::broadcast::Receiver<Notification> stream);
// Takes the peripheral's task out of the registry and stops it.
void stop_notification_task(const BdAddr& address);
// Empties the registry, retiring every task; their handles join `stopped` (tests).
void retire_notification_tasks(std::vector<runtime::AbortHandle>& stopped);

}  // namespace orvia::ble
