#include "data/callbacks.hpp"

#include <atomic>
#include <utility>

namespace orvia::data {
namespace {

// Leaked on purpose: worker threads may still deliver while the process exits.
std::atomic<std::shared_ptr<const CallbackHooks>>& installed() {
    static auto* hooks = new std::atomic<std::shared_ptr<const CallbackHooks>>();
    return *hooks;
}

}  // namespace

void install_callback_hooks(std::shared_ptr<const CallbackHooks> hooks) {
    installed().store(std::move(hooks));
}

void call_eeg_data_callback(const EegBatch& batch) {
    const auto hooks = installed().load();
    if (hooks && hooks->eeg) hooks->eeg(batch);
}

bool has_eeg_data_callback() {
    const auto hooks = installed().load();
    return hooks && hooks->has_eeg && hooks->has_eeg();
}

void handle_imu_data(ImuRows rows) {
    const auto hooks = installed().load();
    if (hooks && hooks->imu) hooks->imu(std::move(rows));
}

void handle_message_response(std::pair<std::string, std::string> item) {
    const auto hooks = installed().load();
    if (hooks && hooks->message) hooks->message(std::move(item.first), std::move(item.second));
}

bool has_imp_data_callback() {
    const auto hooks = installed().load();
    return hooks && hooks->has_impedance && hooks->has_impedance();
}

void call_imp_data_callback(std::uint8_t chip, std::vector<double> values) {
    const auto hooks = installed().load();
    if (hooks && hooks->impedance) hooks->impedance(chip, std::move(values));
}

}  // namespace orvia::data
