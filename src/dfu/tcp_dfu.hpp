// Update of the main controller through the TCP connection of a connected client: the update
// writes through the client's connection and reads the device's answers from a parser of its own
// fed with the client's received bytes. The client is neither disconnected nor reconnected.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "common/result.hpp"
#include "net/tcp_client.hpp"

namespace orvia::dfu {

// Checks and loads the image (before taking the client's mutex) and starts the update in a task
// of its own; returns once it runs. Fails, with nothing started or sent, with "OTA file does not
// exist: {}", an error of `load_dfu_file`, "An update is already running on this client" or
// "No active connection". The end of the connection's read loop (the peer closed, a read
// failed, a disconnect) ends a running update in `Error`, or without an error once the device
// is `Rebooting`.
asio::awaitable<Status> start_tcp_dfu(net::SharedTcpClient client, std::string ota_path);

}  // namespace orvia::dfu
