// The firmware-update functions: the starts of an update over WiFi and over BLE. (The state and
// progress setters are rows of callbacks.inc.)
#include "python/dfu_functions.hpp"

#include "dfu/ble_dfu.hpp"
#include "dfu/tcp_dfu.hpp"
#include "python/awaitable.hpp"
#include "python/bind.hpp"
#include "python/py_orvia_client.hpp"
#include "python/registry.hpp"

namespace orvia::python {
namespace {

// Parameters are taken by value because the coroutine frame outlives the call that made it; a
// reference to the caller's string would dangle after the first suspension.
asio::awaitable<Result<Unit>> tcp_start_dfu_work(net::SharedTcpClient client,
                                                 std::string ota_path) {
    const Status started = co_await dfu::start_tcp_dfu(std::move(client), std::move(ota_path));
    // The prefix marks the failure as one of the update: a refusal "no file" reaches Python as
    // "DFU failed: no file".
    if (!started) co_return Error{"DFU failed: " + started.error().message};
    co_return Unit{};
}

// Finishes only when run_ble_dfu does, so the awaitable stays pending until then. Its error is
// passed on as it is, without the "DFU failed: " prefix of the TCP path.
asio::awaitable<Result<Unit>> ble_start_dfu_work(std::string device_id, std::string ota_path) {
    const Status status = co_await dfu::run_ble_dfu(std::move(device_id), std::move(ota_path));
    if (!status) co_return status.error();
    co_return Unit{};
}

}  // namespace

// Both arguments are moved on into the coroutine frame, which keeps the client reference for as
// long as the work needs it. An asio::awaitable starts suspended, so calling the work function
// runs none of its body yet.
Ref tcp_start_dfu_awaitable(net::SharedTcpClient client, std::string ota_path) {
    return make_awaitable(tcp_start_dfu_work(std::move(client), std::move(ota_path)));
}

// Takes only the device's id, with no client object to keep alive; failures inside the work
// surface through the awaitable, not from this call.
Ref ble_start_dfu(std::string device_id, std::string ota_path) {
    return make_awaitable(ble_start_dfu_work(std::move(device_id), std::move(ota_path)));
}

ORVIA_EXPORT_FUNCTION_DOC(
    ble_start_dfu, "(device_id, ota_path)",
    "Start a BLE DFU update using an existing BLE connection.\n"
    "\n"
    "Args:\n"
    "    device_id: The BLE peripheral ID string (from scan results).\n"
    "    ota_path: Path to the ``.ota`` firmware binary file.\n"
    "\n"
    "The caller must have already called ``await sdk.ble_connect(device_id)``\n"
    "(i.e., the launcher already has a connection). This function reuses that\n"
    "connection for the firmware transfer; the device reboots afterwards.")

// Copies the client's TCP client reference under the shared borrow of the call; the update never
// holds the Python object.
Ref tcp_start_dfu(const OrviaClient& client, std::string ota_path) {
    // `client` is const, so the member is copied, not moved out, and the OrviaClient keeps its own
    // reference.
    return tcp_start_dfu_awaitable(client.client, std::move(ota_path));
}

ORVIA_EXPORT_FUNCTION_DOC(
    tcp_start_dfu, "(client, ota_path)",
    "Start a TCP (WiFi) DFU update using an existing OrviaClient connection.\n"
    "\n"
    "Args:\n"
    "    client: An ``OrviaClient`` already connected to the device.\n"
    "    ota_path: Path to the ``.ota`` firmware binary file.\n"
    "\n"
    "The function returns as soon as the transfer is kicked off; state/progress\n"
    "are delivered via the callbacks registered with\n"
    "``set_dfu_state_py_callback`` / ``set_dfu_progress_py_callback``.")

}  // namespace orvia::python
