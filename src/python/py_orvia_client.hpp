// The Python device client class `OrviaClient`: one shared reference to its TCP client, and the
// epoch that tells its chip switches whether a later command ended lead-off measurement.
#pragma once

#include "device/leadoff_epoch.hpp"
#include "net/tcp_client.hpp"

namespace orvia::python {

struct OrviaClient {
    net::SharedTcpClient client;
    device::SharedLeadOffEpoch leadoff_epoch;
};

}  // namespace orvia::python
