// The Python class `PyTcpClient` and the awaitables that every Python class owning a TCP client
// shares: connect with a parser, send a built frame, disconnect.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/tcp_client.hpp"
#include "proto/msg_parser.hpp"
#include "python/py.hpp"

namespace orvia::python {

struct PyTcpClient {
    net::SharedTcpClient client;
};

// A client of an IP address literal; any other text is an internal fault (the panic exception).
net::SharedTcpClient new_tcp_client(const std::string& addr, std::uint16_t port);

// Awaitables (they need the interpreter lock and a running asyncio loop to be made):
// subscribes `parser` to the client's chunks and connects; resolves to ().
Ref start_data_stream_awaitable(net::SharedTcpClient client, proto::MessageParser parser);
// Writes `data` unchanged; resolves to `msg_id`.
Ref send_command_frame(net::SharedTcpClient client, std::uint32_t msg_id,
                       std::vector<std::uint8_t> data);
// Aborts the client's tasks and closes its connection; resolves to ().
Ref disconnect_awaitable(net::SharedTcpClient client);
// The same disconnect, run to completion on the calling thread with the interpreter lock
// released meanwhile; raises RuntimeError on failure.
void disconnect_blocking(net::SharedTcpClient client);

}  // namespace orvia::python
