#include "data/callback_dispatcher.hpp"

namespace orvia::data {
namespace {

void handle_imu_rows(ImuRows rows) {
    if (auto handler = callable_sinks().handle_imu_data) handler(std::move(rows));
}

void handle_message_response(MessageResponse item) {
    if (auto handler = callable_sinks().handle_message_response) {
        handler(std::move(item.first), std::move(item.second));
    }
}

}  // namespace

CallbackDispatcher<ImuRows>& IMU_DISPATCHER() {
    static CallbackDispatcher<ImuRows> dispatcher("IMU", &handle_imu_rows);
    return dispatcher;
}

CallbackDispatcher<MessageResponse>& MESSAGE_DISPATCHER() {
    static CallbackDispatcher<MessageResponse> dispatcher("message", &handle_message_response);
    return dispatcher;
}

void dispatch_message_response(std::string device_id, const proto::ParsedMessage& message) {
    auto json = proto::parsed_message_to_json(message);
    MESSAGE_DISPATCHER().dispatch({std::move(device_id), json ? std::move(*json) : std::string()});
}

}  // namespace orvia::data
