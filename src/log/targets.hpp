// Log targets: the names users' logging configurations select, in module-path style.
#pragma once

#include <string_view>

namespace orvia::log::target {

// These constants view string literals, so they meet the static storage that `LineLimiter::admit`
// asks for. Changing a text changes what a configuration has to name; renaming a constant does
// not.
inline constexpr std::string_view runtime = "orvia_sdk::runtime";

// The text ends in `msg_builder`, as does that of `parsed_message`, so the full path is needed to
// tell them apart.
inline constexpr std::string_view frame_builder = "orvia_sdk::proto::msg_builder";
inline constexpr std::string_view msg_parser = "orvia_sdk::proto::msg_parser";
inline constexpr std::string_view orvia_msg_builder =
    "orvia_sdk::proto::orvia::msg_builder::orvia_msg_builder";
// This text is the beginning of `orvia_msg_builder`'s, so a sink that matches by prefix would
// select both with it.
inline constexpr std::string_view parsed_message = "orvia_sdk::proto::orvia::msg_builder";
inline constexpr std::string_view proto_decode = "orvia_sdk::proto::enums";

inline constexpr std::string_view data = "orvia_sdk::orvia::data";
inline constexpr std::string_view afe = "orvia_sdk::data_handler::afe_handler";
inline constexpr std::string_view callback_dispatcher = "orvia_sdk::utils::callback_dispatcher";
inline constexpr std::string_view lsl = "orvia_sdk::lsl";

inline constexpr std::string_view tcp_client = "orvia_sdk::utils::tcp_client";
// Neither this text nor that of `mdns_browser` begins the other, so selecting one by prefix leaves
// the other out.
inline constexpr std::string_view mdns = "orvia_sdk::utils::mdns";
inline constexpr std::string_view mdns_browser = "orvia_sdk::net::mdns";

// Shares its last part with `py_tcp_stream`; only the `orvia` level in the path differs.
inline constexpr std::string_view device_client = "orvia_sdk::python::orvia::py_tcp_client";

inline constexpr std::string_view ble_lib = "orvia_sdk::ble::lib";
// Begins with `veldran_ble_core`, like the GATT targets below, so a prefix filter on `orvia_sdk`
// does not cover it.
inline constexpr std::string_view ble_callbacks = "veldran_ble_core::callbacks";
inline constexpr std::string_view bluez = "orvia_sdk::ble::bluez";
// The GATT layer: pairing, characteristic operations, per-query discovery and the service loop.
inline constexpr std::string_view ble_pairing = "veldran_ble_core::platform::pairing";
inline constexpr std::string_view ble_characteristic = "veldran_ble_core::platform::characteristic";
inline constexpr std::string_view ble_device = "veldran_ble_core::platform::device";
inline constexpr std::string_view ble_peripheral = "veldran_ble_core::platform::peripheral";

inline constexpr std::string_view edf = "orvia_sdk::edf";
inline constexpr std::string_view edf_writer = "orvia_sdk::edf::writer";

inline constexpr std::string_view dfu_manager = "orvia_sdk::dfu::dfu_manager";
inline constexpr std::string_view dfu_model = "orvia_sdk::dfu::model";

inline constexpr std::string_view py_module = "orvia_sdk::python::py_mod";
inline constexpr std::string_view py_callback = "orvia_sdk::python::callback";
inline constexpr std::string_view py_ble = "orvia_sdk::python::ble::py_mod_ble";
inline constexpr std::string_view py_dfu = "orvia_sdk::python::dfu::py_mod_dfu";
inline constexpr std::string_view py_mdns_scan = "orvia_sdk::python::orvia::py_mod_orvia";
inline constexpr std::string_view py_tcp_stream = "orvia_sdk::python::py_tcp_client";

}  // namespace orvia::log::target
