// The BLE module functions: adapter, scanning, connect and disconnect, and the requests to the
// device's BLE module. The work is the link's (ble/lib.hpp); these only convert and wait.
#include <fmt/format.h>

#include "ble/lib.hpp"
#include "python/awaitable.hpp"
#include "python/bind.hpp"
#include "python/enums.hpp"
#include "python/registry.hpp"

namespace orvia::python {
namespace {

// Turns Python calls into work on the BLE link. The asynchronous entry points build a coroutine
// and return what make_awaitable makes of it, while the two scan calls do their work before
// returning, with the interpreter lock released. The small coroutines adapt link results: a Status
// becomes a Result holding either None or the error, and the requests to the device go to
// make_awaitable directly.
asio::awaitable<None> init_adapter_work() {
    (void)co_await ble::init_adapter();  // its outcome is not reported
    co_return None{};
}

// The id is taken by value because the coroutine frame must own it: ble_connect has already
// returned while the connection is still being made.
asio::awaitable<Result<None>> connect_work(std::string id) {
    Status done = co_await ble::connect_ble(std::move(id));
    if (!done) co_return done.error();
    co_return None{};
}

asio::awaitable<Result<None>> disconnect_work(std::string id) {
    Status done = co_await ble::disconnect_ble(std::move(id));
    if (!done) co_return done.error();
    co_return None{};
}

}  // namespace

Ref init_adapter() {
    return make_awaitable(init_adapter_work());
}

// None and an empty list both give an empty filter. The whole list is parsed before the scan
// starts, so one bad entry after several good ones starts nothing. raise_bad_value must not
// return, because the push_back below dereferences the parsed value.
void ble_start_scan(std::optional<std::vector<std::string>> with_uuids) {
    std::vector<ble::Uuid> filter;
    for (const auto& text : with_uuids.value_or(std::vector<std::string>{})) {
        auto uuid = ble::parse_uuid(text);
        if (!uuid) {
            raise_bad_value("with_uuids",
                            fmt::format("'{}' is not a UUID (128 bits in hexadecimal, such as "
                                        "'0000180f-0000-1000-8000-00805f9b34fb')",
                                        text));
        }
        filter.push_back(*uuid);
    }
    // The platform start is waited for without the interpreter lock.
    without_gil([&] { ble::start_scan_with_uuids(std::move(filter)); });
}

// Other Python threads can run while the stop is in progress.
void ble_stop_scan() {
    without_gil([] { ble::stop_scan(); });
}

Ref ble_connect(std::string id) {
    return make_awaitable(connect_work(std::move(id)));
}

Ref ble_disconnect(std::string id) {
    return make_awaitable(disconnect_work(std::move(id)));
}

Ref get_ble_device_info(std::string id) {
    return make_awaitable(ble::send_ble_request(std::move(id), ble::BleRequest::GetDeviceInfo));
}

Ref get_wifi_config(std::string id) {
    return make_awaitable(ble::send_ble_request(std::move(id), ble::BleRequest::GetWifiConfig));
}

Ref get_wifi_status(std::string id) {
    return make_awaitable(ble::send_ble_request(std::move(id), ble::BleRequest::GetWifiStatus));
}

Ref set_ble_device_info(std::string id, std::string model, std::string sn) {
    return make_awaitable(ble::set_ble_device_info(std::move(id), std::move(model), std::move(sn)));
}

Ref set_wifi_config(std::string id, bool enable, EnumArg<PyEnum::WiFiSecurity> security,
                    std::string ssid, std::string password) {
    // The braces fill the configuration by position, so their order must follow its fields;
    // swapping ssid and password would still compile.
    return make_awaitable(ble::set_wifi_config(
        std::move(id), {enable, security.value, std::move(ssid), std::move(password)}));
}

ORVIA_EXPORT_FUNCTION(init_adapter, "()")
ORVIA_EXPORT_FUNCTION(ble_start_scan, "(with_uuids=None)")
ORVIA_EXPORT_FUNCTION(ble_stop_scan, "()")
ORVIA_EXPORT_FUNCTION(ble_connect, "(id)")
ORVIA_EXPORT_FUNCTION(ble_disconnect, "(id)")
ORVIA_EXPORT_FUNCTION(get_ble_device_info, "(id)")
ORVIA_EXPORT_FUNCTION(get_wifi_config, "(id)")
ORVIA_EXPORT_FUNCTION(get_wifi_status, "(id)")
ORVIA_EXPORT_FUNCTION(set_ble_device_info, "(id, model, sn)")
ORVIA_EXPORT_FUNCTION(set_wifi_config, "(id, enable, security, ssid, password)")

}  // namespace orvia::python
