// Gives the read loops started while it lives `timeout` instead of READ_TIMEOUT.
#pragma once

#include <chrono>

#include "net/tcp_tasks.hpp"

namespace orvia::testing {

class ReadTimeout {
  public:
    explicit ReadTimeout(std::chrono::milliseconds timeout) { net::set_read_timeout(timeout); }
    ~ReadTimeout() { net::set_read_timeout(net::READ_TIMEOUT); }
    ReadTimeout(const ReadTimeout&) = delete;
    ReadTimeout& operator=(const ReadTimeout&) = delete;
};

}  // namespace orvia::testing
