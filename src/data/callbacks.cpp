#include "data/callbacks.hpp"

namespace orvia::data {

// Leaked on purpose: worker threads may still deliver while the process exits.
#define ORVIA_DATA_SLOT(F, name)         \
    Slot<F>& name() {                    \
        static auto* slot = new Slot<F>; \
        return *slot;                    \
    }
ORVIA_DATA_SLOT(EegDataCallback, EEG_DATA_CALLBACK)
ORVIA_DATA_SLOT(ImuDataCallback, IMU_DATA_CALLBACK)
ORVIA_DATA_SLOT(MsgRespCallback, MSG_RESP_CALLBACK)
ORVIA_DATA_SLOT(ImpDataCallback, IMP_DATA_CALLBACK)
#undef ORVIA_DATA_SLOT

void call_eeg_data_callback(const EegBatch& batch) { EEG_DATA_CALLBACK()(batch); }
bool has_eeg_data_callback() { return !EEG_DATA_CALLBACK().empty(); }
void handle_imu_data(ImuRows rows) { IMU_DATA_CALLBACK()(std::move(rows)); }
void handle_message_response(std::pair<std::string, std::string> item) {
    MSG_RESP_CALLBACK()(std::move(item.first), std::move(item.second));
}
bool has_imp_data_callback() { return !IMP_DATA_CALLBACK().empty(); }
void call_imp_data_callback(std::uint8_t chip, std::vector<double> values) {
    IMP_DATA_CALLBACK()(chip, std::move(values));
}

}  // namespace orvia::data
