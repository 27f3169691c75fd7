#include "log/log.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "common/fork_state.hpp"
#include "common/leaked.hpp"

namespace orvia::log {
namespace {

using SinkList = std::vector<std::shared_ptr<Sink>>;

struct Registry {
    std::mutex mutex;
    std::shared_ptr<const SinkList> sinks = std::make_shared<const SinkList>();
    // Most verbose level any sink accepts, -1 when there is no sink.
    std::atomic<int> max_level{-1};

    // Sinks are called on a snapshot, outside the lock: a sink may block (the Python bridge
    // waits for the interpreter lock) without holding up registration.
    std::shared_ptr<const SinkList> snapshot() {
        std::lock_guard lock(mutex);
        return sinks;
    }

    void replace(SinkList list) {
        int max = -1;
        for (const auto& sink : list) max = std::max(max, static_cast<int>(sink->max_level()));
        sinks = std::make_shared<const SinkList>(std::move(list));
        max_level.store(max, std::memory_order_release);
    }
};

Registry& registry() {
    static auto& instance = leaked<Registry>();
    return instance;
}

// Every record and every `enabled` takes its lock, in a forked child too.
[[maybe_unused]] const bool registry_held_across_forks =
    fork::hold_across_forks<[]() -> auto& { return registry().mutex; }>(fork::Guard::log_sinks);

thread_local HoldBack* hold_back = nullptr;  // this thread's outermost hold

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "?";
}

void add_sink(std::shared_ptr<Sink> sink) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    SinkList list = *reg.sinks;
    list.push_back(std::move(sink));
    reg.replace(std::move(list));
}

void remove_sink(const Sink* sink) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    SinkList list = *reg.sinks;
    std::erase_if(list, [sink](const auto& s) { return s.get() == sink; });
    reg.replace(std::move(list));
}

bool enabled(Level level, std::string_view target) {
    auto& reg = registry();
    if (static_cast<int>(level) > reg.max_level.load(std::memory_order_acquire)) return false;
    const auto sinks = reg.snapshot();
    return std::any_of(sinks->begin(), sinks->end(),
                       [&](const auto& sink) { return sink->enabled(level, target); });
}

void write(Level level, std::string_view target, std::string_view message) {
    if (HoldBack::keep(level, target, message)) return;
    const Record record{level, target, message};
    // Held for the whole loop: a temporary snapshot would be released before the loop body runs.
    const auto sinks = registry().snapshot();
    for (const auto& sink : *sinks) {
        if (sink->enabled(level, target)) sink->write(record);
    }
}

HoldBack::HoldBack() : outermost_(hold_back == nullptr) {
    if (outermost_) hold_back = this;
}

HoldBack::~HoldBack() {
    if (!outermost_) return;
    hold_back = nullptr;
    for (const Held& record : held_)
        write(record.level, record.target, record.message);
}

bool HoldBack::keep(Level level, std::string_view target, std::string_view message) {
    if (hold_back == nullptr) return false;
    hold_back->held_.push_back({level, std::string(target), std::string(message)});
    return true;
}

}  // namespace orvia::log
