// Requests to the device's BLE module: device information and WiFi configuration.
#include "ble/lib_internal.hpp"
#include "proto/frame_builder.hpp"
#include "proto/orvia/msg_builder.hpp"

namespace orvia::ble {

namespace {

// Encodes the message into a frame, writes it, and returns the message id the encoder reports.
// `hidden_tail` counts the secret bytes at the end of the payload that log lines must leave out; 0
// hides nothing. Encoding and write failures get the same prefix.
asio::awaitable<Result<std::uint32_t>> send_app_ble(std::string id, proto::AppBle message,
                                                    std::size_t hidden_tail) {
    auto encoded = proto::encode_app_to_ble(std::move(message));
    if (!encoded) co_return Error{"Failed to send BLE command: " + encoded.error().message};
    std::optional<Redaction> redaction;
    // For a 60-byte frame and 8 hidden bytes the offset is 60 - 2 - 8 = 50, which covers bytes 50
    // to 57 and leaves the CRC at 58 and 59 visible. This must come before the frame is moved into
    // `write_value`.
    if (hidden_tail > 0) {
        // The hidden bytes end right before the frame's 2-byte CRC.
        redaction = Redaction{encoded->frame.size() - 2 - hidden_tail, hidden_tail};
    }
    const std::uint32_t msg_id = encoded->msg_id;
    // `true` asks for a write without response, so success does not show that the device has
    // handled the message.
    auto written = co_await write_value(std::move(id), std::move(encoded->frame), true, redaction);
    if (!written) co_return Error{"Failed to send BLE command: " + written.error().message};
    co_return msg_id;
}

}  // namespace

asio::awaitable<Result<std::uint32_t>> send_ble_request(std::string id, BleRequest request) {
    proto::AppBle message;
    message.msg_id = proto::take_msg_id();
    const proto::BoolValue yes{true};
    // Each request sets just its own field; the device tells requests apart by which one is
    // present.
    switch (request) {
        case BleRequest::GetDeviceInfo: message.device_info_req = yes; break;
        case BleRequest::GetWifiConfig: message.wifi_config_req = yes; break;
        case BleRequest::GetWifiStatus: message.wifi_status_req = yes; break;
    }
    co_return co_await send_app_ble(std::move(id), std::move(message), 0);
}

asio::awaitable<Result<std::uint32_t>> set_ble_device_info(std::string id, std::string model,
                                                           std::string sn) {
    proto::AppBle message;
    message.msg_id = proto::take_msg_id();
    message.device_info = proto::DeviceInfoConfig{std::move(model), std::move(sn), {}};
    co_return co_await send_app_ble(std::move(id), std::move(message), 0);
}

// The redaction holds only while the password is encoded last: a field placed after it would shift
// the hidden range off the password.
asio::awaitable<Result<std::uint32_t>> set_wifi_config(std::string id, WifiSettings settings) {
    proto::AppBle message;
    message.msg_id = proto::take_msg_id();
    // The password, when set, is the last field of the payload.
    const std::size_t hidden = settings.password.size();
    // `hidden` is taken before this statement because the move below may leave the password empty.
    // An empty password gives 0, hence no redaction.
    message.wifi_config = proto::WiFiConfig{
        proto::UInt32Value{settings.enable ? 1u : 0u},
        proto::WpaConfig{static_cast<proto::WpaSecurity>(settings.security), std::move(settings.ssid),
                         std::move(settings.password)}};
    co_return co_await send_app_ble(std::move(id), std::move(message), hidden);
}

}  // namespace orvia::ble
