// The firmware-update functions, and the update over WiFi for any Python class that owns a TCP
// client.
#pragma once

#include <string>

#include "net/tcp_client.hpp"
#include "python/py.hpp"

namespace orvia::python {

// Starts an update of the main controller through `client`; the awaitable resolves to () once
// it runs, or raises RuntimeError "DFU failed: {}".
Ref tcp_start_dfu_awaitable(net::SharedTcpClient client, std::string ota_path);

}  // namespace orvia::python
