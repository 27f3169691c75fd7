#include "dfu/ble_dfu.hpp"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ble/address.hpp"
#include "ble/lib.hpp"
#include "common/leaked.hpp"
#include "dfu/model.hpp"
#include "dfu/ota_exchange.hpp"
#include "dfu/update_claims.hpp"
#include "proto/msg_parser.hpp"
#include "runtime/runtime.hpp"

namespace orvia::dfu {
namespace {

// One update's parser of the device's answers; it has no sink, so streaming on the same
// peripheral delivers every sample to the data path once.
struct AnswerParser {
    std::mutex mutex;
    proto::MessageParser parser{"orvia-ble-device", proto::MsgType::Orvia, {}};
};

// The peripherals whose update runs.
UpdateClaims<ble::BdAddr>& peripheral_claims() {
    static auto& claims = leaked<UpdateClaims<ble::BdAddr>>();
    return claims;
}

// Why an update could not reach `address` now, if it could not: there is no adapter, the adapter
// never saw the device, or the device is not connected (with `ble_connect`, whose notification
// task brings its answers).
asio::awaitable<Status> reachable(ble::BdAddr address) {
    auto adapter = ble::get_central_adapter();
    if (!adapter) co_return Error{"No central adapter available."};
    auto peripheral = co_await adapter->find_peripheral(address);
    if (!peripheral) co_return Error{peripheral.error().to_string()};
    if (!co_await (*peripheral)->is_connected() || !ble::notification_task_running(address)) {
        co_return Error{ble::BleError::of(ble::BleError::Kind::NotConnected).to_string()};
    }
    co_return Status{};
}

asio::awaitable<void> ble_dfu_write_task(std::string device_id, std::vector<std::uint8_t> bytes) {
    // Failures are logged by the write path; a lost message is recovered by the device's
    // repeated request.
    (void)co_await ble::write_value(std::move(device_id), std::move(bytes), true);
}

}  // namespace

asio::awaitable<Status> run_ble_dfu(std::string device_id, std::string ota_path) {
    // On the blocking pool: a slow disk must not hold the run time's sockets. (The job is named:
    // a capturing lambda made inside a co_await expression is destroyed twice by GCC 12.)
    auto load = [ota_path] { return load_dfu_file(ota_path); };
    auto image = co_await runtime::spawn_blocking(std::move(load));
    if (!image) co_return Error{"Failed to load OTA file: " + image.error().message};
    const auto address = ble::parse_bd_addr(device_id);
    if (!address) {
        co_return Error{"BLE DFU failed: Invalid Bluetooth address: " + address.error().to_string()};
    }
    UpdateClaim claim = peripheral_claims().claim(*address);
    if (!claim) {
        co_return Error{"BLE DFU failed: An update is already running on " + address->to_string()};
    }
    const Status ready = co_await reachable(*address);
    if (!ready) co_return Error{"BLE DFU failed: " + ready.error().message};
    auto answers = std::make_shared<AnswerParser>();
    proto::ParsedReceiver subscription = answers->parser.subscribe();
    auto tap = std::make_shared<const ble::DataTapRegistration>(
        *address, [answers](std::span<const std::uint8_t> bytes) {
            std::lock_guard lock(answers->mutex);
            answers->parser.append(bytes);
        });
    // The sink keeps the tap: the device's answers reach the update for as long as its exchange
    // can answer them, also after the awaitable was cancelled.
    DfuSink sink = [device_id, tap](std::vector<std::uint8_t> bytes) {
        runtime::spawn(ble_dfu_write_task(device_id, std::move(bytes)));
    };
    auto manager = std::make_shared<runtime::AsyncMutex<DfuManager>>(DfuMode::Ble);
    (co_await manager->lock())->hold_claim(std::move(claim));
    const Status status =
        co_await run_dfu_flow(std::move(manager), std::move(image).value(), std::move(sink),
                              std::move(subscription), dfu_inactivity_timeout());
    if (!status) co_return Error{"BLE DFU failed: " + status.error().message};
    co_return Status{};
}

}  // namespace orvia::dfu
