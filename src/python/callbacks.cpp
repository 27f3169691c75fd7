// The four slots of the user's data callables, their setters, and the callers that the core
// reaches through the hooks of data/callbacks.hpp from its worker threads.
#include "python/callbacks.hpp"

#include "data/callbacks.hpp"
#include "log/log.hpp"
#include "python/bind.hpp"
#include "python/callback_slot.hpp"
#include "python/registry.hpp"

namespace orvia::python {
namespace {

constexpr std::string_view kTarget = "orvia_sdk::python::callback";

// Leaked: the slots live until the process ends and are never emptied but by their setters.
PyCallbackSlot& EEG_DATA_CALLBACK() {
    static auto* slot = new PyCallbackSlot;
    return *slot;
}
PyCallbackSlot& IMP_DATA_CALLBACK() {
    static auto* slot = new PyCallbackSlot;
    return *slot;
}
PyCallbackSlot& IMU_DATA_CALLBACK() {
    static auto* slot = new PyCallbackSlot;
    return *slot;
}
PyCallbackSlot& MSG_RESP_CALLBACK() {
    static auto* slot = new PyCallbackSlot;
    return *slot;
}

void set_dict_item(PyObject* dict, const char* key, Ref value) {
    check_status(PyDict_SetItemString(dict, key, value.get()));
}

Ref eeg_dict(const data::EegBatch& batch) {
    Ref dict = check(PyDict_New());
    set_dict_item(dict.get(), "sequence_numbers", to_python(batch.sequence_numbers));
    set_dict_item(dict.get(), "lsl_timestamps", to_python(batch.lsl_timestamps));
    // Every row's values in one flat list.
    const auto& rows = batch.channels;
    set_dict_item(dict.get(), "channels", to_python(rows.values()));
    set_dict_item(dict.get(), "rows", to_python(rows.size()));
    set_dict_item(dict.get(), "cols", to_python(rows.empty() ? std::size_t{0} : rows[0].size()));
    set_dict_item(dict.get(), "stats", to_python(batch.stats));
    return dict;
}

}  // namespace

void call_eeg_data_callback(const data::EegBatch& batch) {
    call_slot(EEG_DATA_CALLBACK(), kTarget, "Error calling EEG data callback: ", [&] {
        Ref dict = eeg_dict(batch);
        return tuple_of({&dict});
    });
}

bool has_eeg_data_callback() {
    return !EEG_DATA_CALLBACK().empty();
}

void handle_imu_data(data::ImuRows rows) {
    call_slot(IMU_DATA_CALLBACK(), kTarget, "Error calling callback: ", [&] {
        Ref list = to_python(rows);
        rows = {};
        return tuple_of({&list});
    });
}

void handle_message_response(std::string device_id, std::string json) {
    call_slot(MSG_RESP_CALLBACK(), kTarget, "Error calling message response callback: ", [&] {
        Ref id = to_python(device_id);
        Ref text = to_python(json);
        return tuple_of({&id, &text});
    });
}

bool has_imp_data_callback() {
    return !IMP_DATA_CALLBACK().empty();
}

void call_imp_data_callback(std::uint8_t chip, std::vector<double> values) {
    call_slot(IMP_DATA_CALLBACK(), kTarget, "Error calling callback: ", [&] {
        Ref chip_object = to_python(chip);
        Ref list = to_python(values);
        return tuple_of({&chip_object, &list});
    });
}

void install_callback_hooks() {
    auto hooks = std::make_shared<data::CallbackHooks>();
    hooks->eeg = &call_eeg_data_callback;
    hooks->has_eeg = &has_eeg_data_callback;
    hooks->imu = &handle_imu_data;
    hooks->message = &handle_message_response;
    hooks->has_impedance = &has_imp_data_callback;
    hooks->impedance = &call_imp_data_callback;
    data::install_callback_hooks(std::move(hooks));
}

// ---- the setters ----

void set_eeg_data_callback(PyObject* func) {
    EEG_DATA_CALLBACK().set(func);
}
void set_imp_data_callback(PyObject* func) {
    IMP_DATA_CALLBACK().set(func);
}
void set_imu_data_callback(PyObject* func) {
    IMU_DATA_CALLBACK().set(func);
}
void set_msg_resp_callback(PyObject* func) {
    MSG_RESP_CALLBACK().set(func);
}

ORVIA_EXPORT_FUNCTION(set_msg_resp_callback, "(func)")
ORVIA_EXPORT_FUNCTION(set_eeg_data_callback, "(func)")
ORVIA_EXPORT_FUNCTION(set_imu_data_callback, "(func)")
ORVIA_EXPORT_FUNCTION(set_imp_data_callback, "(func)")

}  // namespace orvia::python
