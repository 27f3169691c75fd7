#include "log/line_limiter.hpp"

#include <algorithm>
#include <utility>

namespace orvia::log {

LineLimiter::LineLimiter(Clock clock) : clock_(std::move(clock)) {}

LineLimiter::TimePoint LineLimiter::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool LineLimiter::admit(Level level, std::string_view target, std::string_view kind) {
    if (!enabled(level, target)) return false;
    const TimePoint at = now();
    auto found = std::find_if(kinds_.begin(), kinds_.end(),
                              [&](const Kind& k) { return k.name == kind; });
    if (found == kinds_.end()) {
        kinds_.push_back(Kind{kind, target, level, at, 1, 0});
        return true;
    }
    if (at - found->window_start >= kWindow) {
        report(*found);
        found->window_start = at;
        found->shown = 1;
        return true;
    }
    if (found->shown < kLinesPerWindow) {
        ++found->shown;
        return true;
    }
    ++found->held;
    holding_ = true;
    return false;
}

void LineLimiter::flush() {
    if (!holding_) return;
    const TimePoint at = now();
    holding_ = false;
    for (Kind& kind : kinds_) {
        if (kind.held == 0) continue;
        if (at - kind.window_start >= kWindow) {
            report(kind);
        } else {
            holding_ = true;
        }
    }
}

void LineLimiter::report(Kind& kind) {
    if (kind.held == 0) return;
    log(kind.level, kind.target, "Suppressed {} similar lines within one second: {}", kind.held,
        kind.name);
    kind.held = 0;
}

}  // namespace orvia::log
