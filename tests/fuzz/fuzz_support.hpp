// What every fuzzer shares: a log sink that formats every record and drops it, and a check that
// stops the run.
#pragma once

#include <cstdlib>
#include <string_view>

#include "log/log.hpp"

namespace orvia::fuzz {

// Accepts every record so that all log lines are formatted, then drops them.
class NullSink : public log::Sink {
  public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Record&) override {}
};

inline void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace orvia::fuzz
