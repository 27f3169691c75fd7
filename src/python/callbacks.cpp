// The user's callables: the builders of their Python arguments, and the setters, Python-level
// slots and forwarders that the rows of callbacks.inc make of them.
#include <utility>

#include "ble/callbacks.hpp"
#include "common/leaked.hpp"
#include "data/callbacks.hpp"
#include "dfu/dfu_manager.hpp"
#include "log/targets.hpp"
#include "python/bind.hpp"
#include "python/callback_slot.hpp"
#include "python/records.hpp"
#include "python/registry.hpp"

namespace orvia::python {
namespace {

// Carries events from the core to Python callables. Each row of callbacks.inc becomes an exported
// setter that stores the callable and puts a forwarder in the core's slot. When an event arrives,
// the forwarder takes the interpreter lock and, if a callable is set, runs the row's builder and
// calls the callable with the resulting tuple. Builders therefore run with the lock held, and an
// ErrorAlreadySet they throw is reported like an exception from the callable.
constexpr std::string_view kDataTarget = log::target::py_callback;
constexpr std::string_view kBleTarget = log::target::py_ble;
constexpr std::string_view kDfuTarget = log::target::py_dfu;

// PyDict_SetItemString takes its own reference, so the one in value is dropped on return, unlike
// in tuple_of, where the tuple takes it over.
void set_dict_item(PyObject* dict, const char* key, Ref value) {
    check_status(PyDict_SetItemString(dict, key, value.get()));
}

// func(dict)
Ref eeg_args(const data::EegBatch& batch) {
    Ref dict = check(PyDict_New());
    set_dict_item(dict.get(), "sequence_numbers", to_python(batch.sequence_numbers));
    set_dict_item(dict.get(), "lsl_timestamps", to_python(batch.lsl_timestamps));
    // Every row's values in one flat list.
    const auto& rows = batch.channels;
    // The callable needs rows and cols to split this list: 2 rows of 3 values arrive as 6 numbers
    // with rows 2 and cols 3.
    set_dict_item(dict.get(), "channels", to_python(rows.values()));
    set_dict_item(dict.get(), "rows", to_python(rows.size()));
    // The width is read from the first row, which an empty batch does not have, so that case
    // reports 0.
    set_dict_item(dict.get(), "cols", to_python(rows.empty() ? std::size_t{0} : rows[0].size()));
    set_dict_item(dict.get(), "stats", to_python(batch.stats));
    return tuple_of({&dict});
}

// func(rows: list[list[float]])
Ref imu_args(data::ImuRows rows) {
    Ref list = to_python(rows);
    // The values now live in the Python list, so the C++ rows are emptied before the tuple is
    // made.
    rows = {};
    return tuple_of({&list});
}

// func(device_id: str, json: str)
Ref message_args(std::string device_id, std::string json) {
    Ref id = to_python(device_id);
    Ref text = to_python(json);
    return tuple_of({&id, &text});
}

// func(chip: int, values: list[float])
Ref impedance_args(std::uint8_t chip, std::vector<double> values) {
    Ref chip_object = to_python(chip);
    Ref list = to_python(values);
    return tuple_of({&chip_object, &list});
}

// func(id: str, result: ScanResult)
Ref scan_result_args(ble::ScanRecord record) {
    // This must come before the next statement, which moves record.id into the result.
    Ref id = to_python(record.id);
    Ref result = make_instance(ScanResult{std::move(record.id), std::move(record.name), record.rssi,
                                          record.is_in_pairing_mode, record.battery_level},
                               nullptr);
    return tuple_of({&id, &result});
}

// func(id: str, info: BLEDeviceInfo)
Ref device_info_args(std::string id, ble::DeviceInfo info) {
    Ref object = make_instance(BLEDeviceInfo{std::move(info.manufacturer), std::move(info.model),
                                             std::move(info.serial), std::move(info.hardware),
                                             std::move(info.firmware)},
                               nullptr);
    Ref id_object = to_python(id);
    return tuple_of({&id_object, &object});
}

// func(state: int)
Ref adapter_state_args(ble::AdapterState state) {
    Ref value = to_python(static_cast<std::uint8_t>(state));
    return tuple_of({&value});
}

// func(id: str, value: int)
Ref id_value_args(std::string id, std::uint8_t value) {
    Ref id_object = to_python(id);
    Ref number = to_python(value);
    return tuple_of({&id_object, &number});
}

// Callables see the enumerator's number, so renumbering the enum would change what they receive.
Ref connection_state_args(std::string id, ble::ConnectionState state) {
    return id_value_args(std::move(id), static_cast<std::uint8_t>(state));
}

// func(id: str, data: bytes)
Ref id_bytes_args(std::string id, ble::Bytes data) {
    // The bytes are copied with an explicit length, so zero bytes inside the data are kept and
    // empty data gives an empty bytes object.
    Ref bytes = check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                                static_cast<Py_ssize_t>(data.size())));
    Ref id_object = to_python(id);
    return tuple_of({&id_object, &bytes});
}

// The text the state callable receives; a state without a text of its own reads "Idle".
const char* dfu_state_text(dfu::DfuState state) {
    // There is no default label, so a compiler can warn when a new state is not handled here.
    // Success is the one state whose text differs from its name.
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

// func(state: str)
Ref dfu_state_args(dfu::DfuState state) {
    Ref object = to_python(std::string_view(dfu_state_text(state)));
    return tuple_of({&object});
}

// func(pct: float, uploaded: int, total: int)
Ref dfu_progress_args(const dfu::DfuProgress& progress) {
    Ref pct = to_python(static_cast<double>(progress.pct));
    Ref uploaded = to_python(progress.uploaded);
    Ref total = to_python(progress.total);
    return tuple_of({&pct, &uploaded, &total});
}

}  // namespace

// Each setter owns one PyCallable, made on its first call and deliberately never destroyed, so a
// late event from a core thread still finds it. Being static, it needs no capture in the
// forwarder. With None the Python slot is emptied first, so a forwarder still running then finds
// no callable and returns; on_none decides whether the core slot is then cleared or given a
// callable that does nothing.
#define ORVIA_CALLABLE(setter, core_slot, on_none, build, target, error_text, doc)              \
    void setter(CallableOrNone func) {                                                         \
        static auto& callable = leaked<PyCallable>();                                          \
        callable.set(func.object, core_slot(), OnNone::on_none, [](auto&&... args) {           \
            callable.forward(target, error_text, &build, std::forward<decltype(args)>(args)...); \
        });                                                                                    \
    }                                                                                          \
    ORVIA_EXPORT_FUNCTION_DOC(setter, "(func)", doc)
#include "python/callbacks.inc"
#undef ORVIA_CALLABLE

}  // namespace orvia::python
