// Log targets of the BLE link, kept as the module paths that users' logging configurations name.
#pragma once

#include <string_view>

namespace orvia::ble {

inline constexpr std::string_view kLibTarget = "orvia_sdk::ble::lib";
inline constexpr std::string_view kCallbacksTarget = "veldran_ble_core::callbacks";
inline constexpr std::string_view kPyBleTarget = "orvia_sdk::python::ble::py_mod_ble";
// The GATT layer: pairing, characteristic operations, per-query discovery and the service loop.
inline constexpr std::string_view kPairingTarget = "veldran_ble_core::platform::pairing";
inline constexpr std::string_view kCharacteristicTarget = "veldran_ble_core::platform::characteristic";
inline constexpr std::string_view kDeviceTarget = "veldran_ble_core::platform::device";
inline constexpr std::string_view kPeripheralTarget = "veldran_ble_core::platform::peripheral";

}  // namespace orvia::ble
