#include "log/line_limiter.hpp"

#include <algorithm>
#include <utility>

namespace orvia::log {

LineLimiter::LineLimiter(Clock clock) : clock_(std::move(clock)) {}

LineLimiter::LineLimiter(const LineLimiter& other) : clock_(other.clock_), kinds_(other.kinds_) {
    for (Kind& kind : kinds_)
        kind.held = 0;
}

LineLimiter& LineLimiter::operator=(const LineLimiter& other) {
    if (this != &other) *this = LineLimiter(other);
    return *this;
}

LineLimiter::LineLimiter(LineLimiter&& other) noexcept
    : clock_(std::move(other.clock_)),
      kinds_(std::exchange(other.kinds_, {})),
      holding_(std::exchange(other.holding_, false)) {}

LineLimiter& LineLimiter::operator=(LineLimiter&& other) noexcept {
    if (this != &other) {
        flush_all();
        clock_ = std::move(other.clock_);
        kinds_ = std::exchange(other.kinds_, {});
        holding_ = std::exchange(other.holding_, false);
    }
    return *this;
}

LineLimiter::~LineLimiter() { flush_all(); }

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
        const auto index = static_cast<std::size_t>(found - kinds_.begin());
        found->shown = 1;
        found->window_start = at;
        report(index);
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
    // By index: a count written may bring in a new kind.
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
        if (kinds_[i].held == 0) continue;
        if (at - kinds_[i].window_start >= kWindow) {
            report(i);
        } else {
            holding_ = true;
        }
    }
}

void LineLimiter::flush_all() noexcept {
    if (!holding_) return;
    holding_ = false;
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
        try {
            report(i);
        } catch (...) {
            // A count that cannot be written (no memory) is lost, never thrown from here.
        }
    }
}

void LineLimiter::report(std::size_t index) {
    const Kind kind = kinds_[index];
    if (kind.held == 0) return;
    kinds_[index].held = 0;
    log(kind.level, kind.target, "Suppressed {} similar lines within one second: {}", kind.held,
        kind.name);
}

namespace {

thread_local LineLimiter* current_limiter = nullptr;

}  // namespace

LimitHere::LimitHere(LineLimiter& limiter) : outer_(std::exchange(current_limiter, &limiter)) {}

LimitHere::~LimitHere() { current_limiter = outer_; }

bool admit_here(Level level, std::string_view target, std::string_view kind) {
    return current_limiter ? current_limiter->admit(level, target, kind) : enabled(level, target);
}

}  // namespace orvia::log
