// The firmware-update functions: the state and progress callables (each a Python slot and a
// forwarder that the update driver calls while a callable is registered) and the starts of an
// update over WiFi and over BLE.
#include "python/dfu_functions.hpp"

#include "dfu/ble_dfu.hpp"
#include "dfu/dfu_manager.hpp"
#include "dfu/tcp_dfu.hpp"
#include "python/awaitable.hpp"
#include "python/bind.hpp"
#include "python/py_orvia_client.hpp"
#include "python/callbacks.hpp"
#include "python/registry.hpp"

namespace orvia::python {
namespace {

constexpr std::string_view kTarget = "orvia_sdk::python::dfu::py_mod_dfu";

// Leaked: the slots live until the process ends and are never emptied but by their setters.
PyCallbackSlot& DFU_STATE_PY_CALLBACK() {
    static auto* slot = new PyCallbackSlot;
    return *slot;
}
PyCallbackSlot& DFU_PROGRESS_PY_CALLBACK() {
    static auto* slot = new PyCallbackSlot;
    return *slot;
}

// The text the state callable receives; a state without a text of its own reads "Idle".
const char* dfu_state_text(dfu::DfuState state) {
    switch (state) {
        case dfu::DfuState::Success:
            return "Completed";
        case dfu::DfuState::Error:
            return "Error";
        case dfu::DfuState::Starting:
            return "Starting";
        case dfu::DfuState::Transferring:
            return "Transferring";
        case dfu::DfuState::TransferFinished:
            return "TransferFinished";
        case dfu::DfuState::Rebooting:
            return "Rebooting";
        case dfu::DfuState::Idle:
            break;
    }
    return "Idle";
}

void dfu_state_forwarder(dfu::DfuState state) {
    const char* text = dfu_state_text(state);
    call_slot(DFU_STATE_PY_CALLBACK(), kTarget, "DFU state callback error: ", [&] {
        Ref object = to_python(std::string_view(text));
        return tuple_of({&object});
    });
}

void dfu_progress_forwarder(const dfu::DfuProgress& progress) {
    call_slot(DFU_PROGRESS_PY_CALLBACK(), kTarget, "DFU progress callback error: ", [&] {
        Ref pct = to_python(static_cast<double>(progress.pct));
        Ref uploaded = to_python(progress.uploaded);
        Ref total = to_python(progress.total);
        return tuple_of({&pct, &uploaded, &total});
    });
}

asio::awaitable<Result<Unit>> tcp_start_dfu_work(net::SharedTcpClient client,
                                                 std::string ota_path) {
    const Status started = co_await dfu::start_tcp_dfu(std::move(client), std::move(ota_path));
    if (!started) co_return Error{"DFU failed: " + started.error().message};
    co_return Unit{};
}

asio::awaitable<Result<Unit>> ble_start_dfu_work(std::string device_id, std::string ota_path) {
    const Status status = co_await dfu::run_ble_dfu(std::move(device_id), std::move(ota_path));
    if (!status) co_return status.error();
    co_return Unit{};
}

}  // namespace

Ref tcp_start_dfu_awaitable(net::SharedTcpClient client, std::string ota_path) {
    return make_awaitable(tcp_start_dfu_work(std::move(client), std::move(ota_path)));
}

void set_dfu_state_py_callback(PyObject* func) {
    DFU_STATE_PY_CALLBACK().set(func);
    const bool registered = !DFU_STATE_PY_CALLBACK().empty();
    dfu::set_dfu_state_callback(registered ? dfu::DfuStateCallback(&dfu_state_forwarder)
                                           : dfu::DfuStateCallback());
}

void set_dfu_progress_py_callback(PyObject* func) {
    DFU_PROGRESS_PY_CALLBACK().set(func);
    const bool registered = !DFU_PROGRESS_PY_CALLBACK().empty();
    dfu::set_dfu_progress_callback(registered ? dfu::DfuProgressCallback(&dfu_progress_forwarder)
                                              : dfu::DfuProgressCallback());
}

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
ORVIA_EXPORT_FUNCTION_DOC(set_dfu_state_py_callback, "(func)",
                          "Register a Python callback for DFU state changes.\n"
                          "\n"
                          "Callback signature: ``fn(state: str)``\n"
                          "where state is one of: \"Idle\", \"Starting\", \"Transferring\", \n"
                          "\"TransferFinished\", \"Rebooting\", \"Completed\", \"Error\"")
ORVIA_EXPORT_FUNCTION_DOC(set_dfu_progress_py_callback, "(func)",
                          "Register a Python callback for DFU transfer progress.\n"
                          "\n"
                          "Callback signature: ``fn(pct: float, uploaded: int, total: int)``")

}  // namespace orvia::python
