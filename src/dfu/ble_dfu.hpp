// Update of the BLE module over an existing BLE connection: every message goes out through the
// BLE link's write path (20-byte writes without response), and the device's answers come from a
// parser of this update's own, fed with the data notifications of the updated peripheral only.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "common/result.hpp"

namespace orvia::dfu {

// Runs the whole update of the peripheral `device_id` (connected with the BLE link) with the image
// at `ota_path`; ends when the update does. Fails with "Failed to load OTA file: {}" or, with
// nothing started, "BLE DFU failed: " and why: an update of the device already runs, there is
// no adapter, or the device is not connected; else with "BLE DFU failed: {}" of the exchange.
asio::awaitable<Status> run_ble_dfu(std::string device_id, std::string ota_path);

}  // namespace orvia::dfu
