// The bridge from the log facade to Python's `logging`: one logger per target ("::" becomes
// "."), levels error 40, warn 30, info 20, debug 10; trace never reaches Python. The level from
// which a target's logger accepts records is asked once, on the target's first record, and
// cached with the logger: records below it are dropped without taking the interpreter lock.
#pragma once

#include <string_view>

#include "log/log.hpp"

namespace orvia::python {

struct SourceLocation {
    const char* file = nullptr;
    int line = 0;
};

// Installs the bridge as the facade's Python sink, once per process; needs the interpreter lock.
// Faults (panic exception) when `logging` cannot be imported or a bridge is already installed.
void install_log_bridge();

// Registers the atexit hook that writes every count the line limiters still hold back (once per
// process; needs the lock). Registered after the finalisation hook, so that it runs before it:
// from then on the bridge forwards nothing.
void register_held_counts_hook();

// Writes one record with a source location (the version line); records written through the
// facade carry none.
void log_with_location(log::Level level, std::string_view target, SourceLocation location,
                       std::string_view message);

}  // namespace orvia::python
