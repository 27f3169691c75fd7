// Log facade: every record has a level, a target (the module path of its source, for example
// "orvia_sdk::proto::msg_parser") and a message formatted with fmt's "{}" syntax. Records go to
// pluggable sinks; a message is only formatted when some sink wants it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvia::log {

enum class Level : std::uint8_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

std::string_view level_name(Level level);

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
};

// A destination for records. `enabled` is asked before a message is formatted; `write` may be
// called from any thread, concurrently.
class Sink {
public:
    virtual ~Sink() = default;
    // The most verbose level this sink ever accepts; lets disabled levels cost one atomic load.
    virtual Level max_level() const { return Level::Trace; }
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void write(const Record& record) = 0;
};

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const Sink* sink);

// Whether any sink wants records of `level` for `target`.
bool enabled(Level level, std::string_view target);

// Hands an already formatted message to every sink that wants it (or to this thread's hold).
void write(Level level, std::string_view target, std::string_view message);

// Holds back the records written on this thread while it lives and writes them, in order, when it
// ends. Declare one before taking a lock under which nothing may log (a sink may run a slow Python
// handler, or one that calls back into the locking code). Nested holds keep the records for the
// outermost one.
class HoldBack {
  public:
    HoldBack();
    ~HoldBack();
    HoldBack(const HoldBack&) = delete;
    HoldBack& operator=(const HoldBack&) = delete;

  private:
    friend void write(Level level, std::string_view target, std::string_view message);
    // Keeps one record for the end of this thread's outermost hold; false when none lives.
    static bool keep(Level level, std::string_view target, std::string_view message);

    struct Held {
        Level level;
        std::string target;
        std::string message;
    };
    std::vector<Held> held_;
    bool outermost_;
};

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    log(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace orvia::log
