// The BLE central over BlueZ on the system bus (sdbus-c++). Adapters, devices and GATT objects
// come from BlueZ's ObjectManager, mirrored by a bus thread of its own; "uncached" GATT queries
// wait for the device's services to be resolved, "cached" ones answer from the mirror at once.
// Pairing goes through an agent registered as NoInputNoOutput ("just works").
#pragma once

#include <memory>

#include "ble/platform/central.hpp"

namespace orvia::ble::bluez {

// A central that connects to the system bus at each `adapters()` call unless its connection to
// the same bus is still up (one connection attempt at a time, off the run time's workers);
// without a bus or without BlueZ it lists no adapters.
std::shared_ptr<platform::Central> make_central();

}  // namespace orvia::ble::bluez
