// Captures log records for assertions. Install one per test with `LogCapture capture;`.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace orvia::testing {

// Keeps a sink registered with the logger for the life of a capture and copies each accepted
// record into a vector guarded by the sink's mutex. The readers work on copies taken under that
// same mutex, so other threads can go on logging while a test inspects what has arrived.
struct CapturedRecord {
    log::Level level;
    std::string target;
    std::string message;
    std::chrono::steady_clock::time_point at;  // when it was written
};

class LogCapture {
  public:
    explicit LogCapture(log::Level max = log::Level::Trace) : sink_(std::make_shared<Sink>(max)) {
        log::add_sink(sink_);
    }
    ~LogCapture() { log::remove_sink(sink_.get()); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedRecord> records() const {
        std::lock_guard lock(sink_->mutex);
        return sink_->records;
    }

    // Messages of the records at exactly `level`, optionally only those of `target`.
    std::vector<std::string> messages(log::Level level, const std::string& target = {}) const {
        std::vector<std::string> out;
        // Walks the copy that `records()` returns, so the sink's mutex is not held while
        // filtering. An empty `target` matches records of every target.
        for (const auto& r : records()) {
            if (r.level == level && (target.empty() || r.target == target))
                out.push_back(r.message);
        }
        return out;
    }

    void clear() {
        std::lock_guard lock(sink_->mutex);
        sink_->records.clear();
    }

  private:
    struct Sink : log::Sink {
        explicit Sink(log::Level max) : max(max) {}
        log::Level max_level() const override { return max; }
        bool enabled(log::Level level, std::string_view) const override { return level <= max; }
        void write(const log::Record& r) override {
            std::lock_guard lock(mutex);
            // Makes owned strings of the target and message, so a stored record does not depend on
            // `r` after the call returns.
            records.push_back({r.level, std::string(r.target), std::string(r.message),
                               std::chrono::steady_clock::now()});
        }
        log::Level max;
        mutable std::mutex mutex;
        std::vector<CapturedRecord> records;
    };
    // Shared with the logger; the destructor unregisters it by its raw pointer.
    std::shared_ptr<Sink> sink_;
};

}  // namespace orvia::testing
