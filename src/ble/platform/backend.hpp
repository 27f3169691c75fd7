// Which central the link uses: the system's (BlueZ when the build has it, else one without
// adapters), or one that a test installs (the fake).
#pragma once

#include <memory>

#include "ble/platform/central.hpp"

namespace orvia::ble::platform {

// The central for the next `init_adapter`: the installed one, else the system's (made once).
std::shared_ptr<Central> central();

// Makes `central` the one `central()` returns; null goes back to the system's.
void install_central(std::shared_ptr<Central> central);

// The system's own central; defined by the backend the build selects.
std::shared_ptr<Central> make_system_central();

}  // namespace orvia::ble::platform
