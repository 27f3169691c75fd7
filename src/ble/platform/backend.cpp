/*
 * Keeps one process-wide choice of BLE central: an installed one wins over the system's, which is
 * made on first need and then reused.
 */
#include "ble/platform/backend.hpp"

#include <mutex>

#include "common/leaked.hpp"

#if defined(ORVIA_BLUEZ)
#include "ble/bluez/bluez_central.hpp"
#endif

namespace orvia::ble::platform {
namespace {

// The system's central on a build without a BLE stack: no adapters.
class NoAdapterCentral final : public Central {
  public:
    asio::awaitable<BleResult<std::vector<std::shared_ptr<Adapter>>>> adapters() override {
        co_return std::vector<std::shared_ptr<Adapter>>{};
    }
};

struct Selection {
    std::mutex mutex;
    std::shared_ptr<Central> installed;
    std::shared_ptr<Central> system;
};

Selection& selection() {
    static auto& s = leaked<Selection>();
    return s;
}

}  // namespace

std::shared_ptr<Central> make_system_central() {
#if defined(ORVIA_BLUEZ)
    return bluez::make_central();
#else
    return std::make_shared<NoAdapterCentral>();
#endif
}

std::shared_ptr<Central> central() {
    auto& s = selection();
    std::lock_guard lock(s.mutex);
    if (s.installed) return s.installed;
    // Made under the lock, so that racing first callers share one central; `make_system_central`
    // must not call `central()`, as the mutex is not recursive.
    if (!s.system) s.system = make_system_central();
    return s.system;
}

void install_central(std::shared_ptr<Central> central) {
    auto& s = selection();
    std::lock_guard lock(s.mutex);
    // The previous central is released with the lock held, so its destructor must not call back
    // into `central()`.
    s.installed = std::move(central);
}

}  // namespace orvia::ble::platform
