/*
 * Keeps one process-wide dispatcher for IMU rows and one for message responses, each made on first
 * use and never destroyed, and passes parsed messages to the latter as JSON.
 */
#include "data/callback_dispatcher.hpp"

#include "common/leaked.hpp"

namespace orvia::data {
CallbackDispatcher<ImuRows>& IMU_DISPATCHER() {
    static auto& dispatcher = leaked<CallbackDispatcher<ImuRows>>("IMU", &handle_imu_data);
    return dispatcher;
}

CallbackDispatcher<MessageResponse>& MESSAGE_DISPATCHER() {
    static auto& dispatcher =
        leaked<CallbackDispatcher<MessageResponse>>("message", &handle_message_response);
    return dispatcher;
}

void dispatch_message_response(std::string device_id, const proto::ParsedMessage& message) {
    auto json = proto::parsed_message_to_json(message);
    // When the conversion yields no JSON, the response is still dispatched, with an empty string.
    MESSAGE_DISPATCHER().dispatch({std::move(device_id), json ? std::move(*json) : std::string()});
}

}  // namespace orvia::data
