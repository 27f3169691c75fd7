/*
 * Defines the four callable slots and thin forwarders that invoke a slot on the calling thread, so
 * the streams and dispatchers need not touch the slots themselves.
 */
#include "data/callbacks.hpp"

namespace orvia::data {

ORVIA_DEFINE_SLOT(EegDataCallback, EEG_DATA_CALLBACK)
ORVIA_DEFINE_SLOT(ImuDataCallback, IMU_DATA_CALLBACK)
ORVIA_DEFINE_SLOT(MsgRespCallback, MSG_RESP_CALLBACK)
ORVIA_DEFINE_SLOT(ImpDataCallback, IMP_DATA_CALLBACK)

void call_eeg_data_callback(const EegBatch& batch) { EEG_DATA_CALLBACK()(batch); }
bool has_eeg_data_callback() { return !EEG_DATA_CALLBACK().empty(); }
void handle_imu_data(ImuRows rows) { IMU_DATA_CALLBACK()(std::move(rows)); }
// One queue item becomes two separate arguments, device id first.
void handle_message_response(std::pair<std::string, std::string> item) {
    MSG_RESP_CALLBACK()(std::move(item.first), std::move(item.second));
}
bool has_imp_data_callback() { return !IMP_DATA_CALLBACK().empty(); }
void call_imp_data_callback(std::uint8_t chip, std::vector<double> values) {
    IMP_DATA_CALLBACK()(chip, std::move(values));
}

}  // namespace orvia::data
