// A log handler shaped like the Python bridge's worst case: while it handles a record it waits
// for another thread that needs some lock (as a Python handler waits for a thread that holds the
// interpreter lock while it asks for that lock). A caller that logs under that lock deadlocks
// with it; `answered` records, per handled record, whether the other thread came back.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace orvia::testing {

class WaitingLogHandler : public log::Sink {
  public:
    // Handles records of `target` at `level` by running `ask` on another thread.
    WaitingLogHandler(log::Level level, std::string target, std::function<void()> ask)
        : level_(level), target_(std::move(target)), ask_(std::move(ask)) {}

    bool enabled(log::Level level, std::string_view target) const override {
        return level == level_ && target == target_;
    }
    void write(const log::Record&) override {
        auto asked = std::async(std::launch::async, ask_);
        // The bound only turns a deadlock into a failure; the caller's lock is then released
        // and the asking thread ends.
        const bool came_back = asked.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        std::lock_guard lock(mutex_);
        answered_.push_back(came_back);
        asking_.push_back(std::move(asked));  // not waited for here, under the caller's locks
    }

    std::vector<bool> answered() const {
        std::lock_guard lock(mutex_);
        return answered_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<bool> answered_;
    log::Level level_;
    std::string target_;
    std::function<void()> ask_;
    std::vector<std::future<void>> asking_;
};

// Installs a `WaitingLogHandler` for the scope's length.
class ScopedWaitingLogHandler {
  public:
    ScopedWaitingLogHandler(log::Level level, std::string target, std::function<void()> ask)
        : handler_(std::make_shared<WaitingLogHandler>(level, std::move(target), std::move(ask))) {
        log::add_sink(handler_);
    }
    ~ScopedWaitingLogHandler() { log::remove_sink(handler_.get()); }
    ScopedWaitingLogHandler(const ScopedWaitingLogHandler&) = delete;
    ScopedWaitingLogHandler& operator=(const ScopedWaitingLogHandler&) = delete;

    std::vector<bool> answered() const { return handler_->answered(); }

  private:
    std::shared_ptr<WaitingLogHandler> handler_;
};

}  // namespace orvia::testing
