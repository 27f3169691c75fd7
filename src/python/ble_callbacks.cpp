// The seven BLE callback setters: each slot declared once below (core slot, what None leaves in
// it, how the Python call is made), and the calls that build the Python arguments. Also the
// exported C function `free_string`.
#include <cstdlib>
#include <cstring>

#include "ble/callbacks.hpp"
#include "ble/log_targets.hpp"
#include "python/bind.hpp"
#include "python/callback_slot.hpp"
#include "python/records.hpp"
#include "python/registry.hpp"

namespace orvia::python {

// func(id: str, result: ScanResult)
std::optional<FetchedError> call_with_scan_result(PyObject* func, ble::ScanRecord record) {
    return call_built(func, [&] {
        Ref id = to_python(record.id);
        Ref result = make_instance(ScanResult{std::move(record.id), std::move(record.name), record.rssi,
                                              record.is_in_pairing_mode, record.battery_level},
                                   nullptr);
        return tuple_of({&id, &result});
    });
}

// func(id: str, value: int)
std::optional<FetchedError> call_with_id_and_value(PyObject* func, std::string id, std::uint8_t value) {
    return call_built(func, [&] {
        Ref id_object = to_python(id);
        Ref number = to_python(value);
        return tuple_of({&id_object, &number});
    });
}

namespace {

std::optional<FetchedError> call_with_device_info(PyObject* func, std::string id, ble::DeviceInfo info) {
    return call_built(func, [&] {
        Ref object = make_instance(BLEDeviceInfo{std::move(info.manufacturer), std::move(info.model),
                                                 std::move(info.serial), std::move(info.hardware),
                                                 std::move(info.firmware)},
                                   nullptr);
        Ref id_object = to_python(id);
        return tuple_of({&id_object, &object});
    });
}

std::optional<FetchedError> call_with_state(PyObject* func, ble::AdapterState state) {
    return call_built(func, [&] {
        Ref value = to_python(static_cast<std::uint8_t>(state));
        return tuple_of({&value});
    });
}

std::optional<FetchedError> call_with_connection_state(PyObject* func, std::string id,
                                                       ble::ConnectionState state) {
    return call_with_id_and_value(func, std::move(id), static_cast<std::uint8_t>(state));
}

std::optional<FetchedError> call_with_id_and_bytes(PyObject* func, std::string id, ble::Bytes data) {
    return call_built(func, [&] {
        Ref bytes = check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<Py_ssize_t>(data.size())));
        Ref id_object = to_python(id);
        return tuple_of({&id_object, &bytes});
    });
}

constexpr const std::string_view& kTarget = ble::kPyBleTarget;

}  // namespace

// setter, core slot, what None leaves there, the Python call
#define ORVIA_BLE_CALLBACK_SLOTS(X)                                                                \
    X(set_scan_result_callback, ble::SCAN_RESULT_CALLBACK, Empty, call_with_scan_result)          \
    X(set_device_discovered_callback, ble::DEVICE_DISCOVERED_CALLBACK, Empty, call_with_scan_result) \
    X(set_device_info_callback, ble::DEVICE_INFO_CALLBACK, Empty, call_with_device_info)          \
    X(set_adapter_state_callback, ble::ADAPTER_STATE_CALLBACK, NoOp, call_with_state)             \
    X(set_battery_level_callback, ble::BATTERY_LEVEL_CALLBACK, NoOp, call_with_id_and_value)      \
    X(set_received_data_callback, ble::RECEIVED_DATA_CALLBACK, NoOp, call_with_id_and_bytes)      \
    X(set_connection_state_callback, ble::CONNECTION_STATE_CALLBACK, NoOp, call_with_connection_state)

#define ORVIA_DEFINE_SETTER(setter, core_slot, on_none, call)                                   \
    void setter(PyObject* func) {                                                               \
        PyCallback<&core_slot, OnNone::on_none, &call, kTarget>::set(func);                      \
    }                                                                                           \
    ORVIA_EXPORT_FUNCTION(setter, "(func)")
ORVIA_BLE_CALLBACK_SLOTS(ORVIA_DEFINE_SETTER)
#undef ORVIA_DEFINE_SETTER

}  // namespace orvia::python

// Releases a NUL-terminated string that the module allocated (with malloc); null is ignored.
extern "C" __attribute__((visibility("default"))) void free_string(char* text) {
    if (text == nullptr) return;
    text[0] = '\0';
    std::free(text);
}
