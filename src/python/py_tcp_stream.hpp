// The Python class `PyTcpStream`: an asynchronous iterator over the chunks of bytes that a TCP
// client receives from its device, read through one receiver of the client's broadcast channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "python/py.hpp"
#include "runtime/broadcast.hpp"

namespace orvia::python {

// One chunk as the read loop read it from the socket.
using ReceivedChunk = std::vector<std::uint8_t>;
using ReceivedChunkReceiver = runtime::broadcast::Receiver<ReceivedChunk>;

// Chunks a client's received-data channel retains for a receiver that falls behind.
inline constexpr std::size_t RECEIVED_DATA_CAPACITY = 16384;

// A new stream object reading from `receiver`; needs the interpreter lock.
Ref make_tcp_stream(ReceivedChunkReceiver receiver);

}  // namespace orvia::python
