// The Python class `PyTcpStream`: an asynchronous iterator over the chunks of bytes that a TCP
// client receives from its device, read through one receiver of the client's broadcast channel.
#pragma once

#include "net/tcp_client.hpp"
#include "python/py.hpp"

namespace orvia::python {

// A new stream object reading from `receiver`; needs the interpreter lock.
Ref make_tcp_stream(net::ReceivedChunkReceiver receiver);

}  // namespace orvia::python
