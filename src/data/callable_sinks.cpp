#include "data/callable_sinks.hpp"

#include <atomic>

namespace orvia::data {
namespace {

const CallableSinks kNone{};
std::atomic<const CallableSinks*> installed{&kNone};

}  // namespace

void install_callable_sinks(const CallableSinks& sinks) {
    // Installed once per process (a leaked copy), so readers never see a freed table.
    installed.store(new CallableSinks(sinks), std::memory_order_release);
}

const CallableSinks& callable_sinks() {
    return *installed.load(std::memory_order_acquire);
}

}  // namespace orvia::data
