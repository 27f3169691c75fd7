// Test hooks of the firmware update: drive an update driver from a worker thread as a running
// update would, read the count of running main-controller updates, shorten the inactivity
// time-out, start an update over WiFi through a `PyTcpClient`.
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "dfu/dfu_manager.hpp"
#include "dfu/ota_exchange.hpp"
#include "net/tcp_tasks.hpp"
#include "python/bind.hpp"
#include "python/dfu_functions.hpp"
#include "python/py_tcp_client.hpp"
#include "python/registry.hpp"

#include "hook.hpp"

namespace orvia::python {
namespace {

// A manager in `mode` (0 BLE, 1 main controller) that reports each state value in turn and then
// each (uploaded, total) progress, on a thread of its own.
void dfu_report(std::uint8_t mode, std::vector<std::int8_t> states,
                std::vector<std::vector<std::uint64_t>> progress) {
    without_gil([&] {
        std::thread([&] {
            dfu::DfuManager manager(mode == 0 ? dfu::DfuMode::Ble : dfu::DfuMode::Mcu);
            for (std::int8_t state : states) manager.set_state(static_cast<dfu::DfuState>(state));
            for (const auto& report : progress) {
                manager.uploaded = report.at(0);
                manager.total = report.at(1);
                manager.emit_progress();
            }
        }).join();
    });
}

std::uint32_t mcu_dfu_running() {
    return net::McuDfuInProgress.load();
}

// The update over WiFi through a `PyTcpClient`.
Ref tcp_start_dfu_on(const PyTcpClient& client, std::string ota_path) {
    return tcp_start_dfu_awaitable(client.client, std::move(ota_path));
}

void set_dfu_inactivity_timeout_ms(std::uint32_t milliseconds) {
    dfu::set_dfu_inactivity_timeout(std::chrono::milliseconds(milliseconds));
}

}  // namespace

std::span<const Export> dfu_testing_exports() {
    static const Export exports[] = {
        ORVIA_HOOK(dfu_report, "(mode, states, progress)"),
        ORVIA_HOOK(mcu_dfu_running, "()"),
        ORVIA_HOOK(tcp_start_dfu_on, "(client, ota_path)"),
        ORVIA_HOOK(set_dfu_inactivity_timeout_ms, "(milliseconds)"),
    };
    return exports;
}

}  // namespace orvia::python
