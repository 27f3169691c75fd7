// The Python device client class `OrviaClient`: one shared reference to its TCP client.
#pragma once

#include "net/tcp_client.hpp"

namespace orvia::python {

struct OrviaClient {
    net::SharedTcpClient client;
};

}  // namespace orvia::python
