/*
 * Counts repeated log lines by kind and decides which may pass. `admit` looks up the kind and
 * counts the line as shown, counts it as held, or opens a new window. Held counts are moved into a
 * local vector under the lock and logged after it is released. Constructors link the limiter into
 * a process-wide list, which the fork handlers and `flush_all_limiters` walk. A thread-local
 * pointer, set by a scope object, lets code use a limiter it was not handed.
 */
#include "log/line_limiter.hpp"

#include <algorithm>
#include <utility>

#include "common/fork_state.hpp"
#include "common/leaked.hpp"

namespace orvia::log {

// Every live limiter, linked through the limiters themselves (so that joining costs no
// allocation), for `flush_all_limiters`. Its lock is taken before a limiter's own, never while one
// is held.
struct LineLimiter::Live {
    std::mutex mutex;
    LineLimiter* first = nullptr;

    static Live& instance() {
        static auto& live = leaked<Live>();
        return live;
    }

    // Exists for its initializer, which creates the list and then registers the three fork
    // handlers.
    static const bool held_across_forks;

    static void before_fork() noexcept {
        auto& live = instance();
        live.mutex.lock();
        // The list lock stays held until `release`, so no limiter can join or leave in between and
        // the same chain is unlocked as was locked.
        for (LineLimiter* limiter = live.first; limiter != nullptr; limiter = limiter->next_)
            limiter->mutex_.lock();
    }

    static void in_parent() noexcept { release(); }

    static void in_child() noexcept {
        for (LineLimiter* limiter = instance().first; limiter != nullptr; limiter = limiter->next_) {
            // Shown counts and window starts stay, so a window used up in the parent still holds
            // lines back in the child.
            for (Kind& kind : limiter->kinds_)
                kind.held = 0;
            limiter->holding_ = false;
        }
        release();
    }

    static void release() noexcept {
        auto& live = instance();
        for (LineLimiter* limiter = live.first; limiter != nullptr; limiter = limiter->next_)
            limiter->mutex_.unlock();
        live.mutex.unlock();
    }
};

// Across every fork the list and each limiter are held, so the child finds them whole and free;
// there the counts they hold are dropped: they are the parent's to write.
const bool LineLimiter::Live::held_across_forks =
    (instance(), fork::at_fork(fork::Guard::line_limiters,
                               {.prepare = &before_fork, .parent = &in_parent, .child = &in_child}));

LineLimiter::LineLimiter(Clock clock) : clock_(std::move(clock)) { enlist(); }

LineLimiter::LineLimiter(const LineLimiter& other) : clock_(other.clock_) {
    {
        std::lock_guard lock(other.mutex_);
        // The copy inherits the windows and shown counts, so copying does not grant a kind five
        // fresh lines.
        kinds_ = other.kinds_;
    }
    for (Kind& kind : kinds_)
        kind.held = 0;
    enlist();
}

LineLimiter& LineLimiter::operator=(const LineLimiter& other) {
    // The temporary is moved in, and move assignment first writes the counts this limiter holds.
    if (this != &other) *this = LineLimiter(other);
    return *this;
}

LineLimiter::LineLimiter(LineLimiter&& other) noexcept : clock_(std::move(other.clock_)) {
    {
        std::lock_guard lock(other.mutex_);
        // Leaves the source with no kinds and `holding_` false, so its destructor writes nothing
        // for the counts taken here.
        kinds_ = std::exchange(other.kinds_, {});
        holding_ = other.holding_.exchange(false);
    }
    // The list holds addresses, so the new object joins by itself; the source stays listed until
    // it is destroyed.
    enlist();
}

LineLimiter& LineLimiter::operator=(LineLimiter&& other) noexcept {
    if (this != &other) {
        // Must come before the locks below, since `flush_all` takes `mutex_` itself, and before
        // the kinds are replaced, or their counts would be lost.
        flush_all();
        clock_ = std::move(other.clock_);
        std::scoped_lock lock(mutex_, other.mutex_);
        kinds_ = std::exchange(other.kinds_, {});
        holding_ = other.holding_.exchange(false);
    }
    return *this;
}

LineLimiter::~LineLimiter() {
    // Waits for a running `flush_all_limiters` to finish its walk, and keeps later ones from
    // reaching this limiter while it is being destroyed.
    delist();
    flush_all();
}

LineLimiter::TimePoint LineLimiter::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

bool LineLimiter::admit(Level level, std::string_view target, std::string_view kind) {
    // A line no sink wants uses up no window and is not counted as held.
    if (!enabled(level, target)) return false;
    const TimePoint at = now();
    std::vector<Count> over;
    {
        std::lock_guard lock(mutex_);
        // Kinds match by name alone; the target and level of the first such line are stored and
        // label its counts later.
        auto found = std::find_if(kinds_.begin(), kinds_.end(),
                                  [&](const Kind& k) { return k.name == kind; });
        if (found == kinds_.end()) {
            kinds_.push_back(Kind{kind, target, level, at, 1, 0});
            return true;
        }
        // With a first line at 0 s and 19 more by 0.9 s, 5 pass and 15 are held. A line at exactly
        // 1 s is past the window: it writes the count of 15 and passes as the first of a new
        // window.
        if (at - found->window_start < kWindow) {
            if (found->shown >= kLinesPerWindow) {
                ++found->held;
                holding_ = true;
                return false;
            }
            ++found->shown;
            return true;
        }
        // `holding_` is left alone, since other kinds may still hold lines; the next `take_all`
        // works it out again.
        take(*found, over);
        found->shown = 1;
        found->window_start = at;
    }
    write(over);
    return true;
}

void LineLimiter::flush() {
    if (!holding_) return;
    const TimePoint at = now();
    std::vector<Count> over;
    {
        std::lock_guard lock(mutex_);
        take_all(over, &at);
    }
    write(over);
}

void LineLimiter::flush_all() noexcept {
    if (!holding_) return;
    try {
        std::vector<Count> held;
        {
            std::lock_guard lock(mutex_);
            take_all(held, nullptr);
        }
        write(held);
    } catch (...) {
        // A count that cannot be written (no memory) is lost, never thrown from here.
    }
}

void LineLimiter::flush_all_limiters() noexcept {
    try {
        std::vector<Count> held;
        auto& live = Live::instance();
        {
            std::lock_guard lock(live.mutex);
            for (LineLimiter* limiter = live.first; limiter != nullptr; limiter = limiter->next_) {
                if (!limiter->holding_) continue;
                std::lock_guard own(limiter->mutex_);
                limiter->take_all(held, nullptr);
            }
        }
        // Written with no lock held: a sink may end a stream, and with it a limiter.
        write(held);
    } catch (...) {
        // As in `flush_all`.
    }
}

void LineLimiter::take(Kind& kind, std::vector<Count>& out) {
    if (kind.held == 0) return;
    out.push_back(Count{kind.name, kind.target, kind.level, kind.held});
    kind.held = 0;
}

void LineLimiter::take_all(std::vector<Count>& out, const TimePoint* at) {
    bool holding = false;
    for (Kind& kind : kinds_) {
        // Given a time, a window still open keeps its count and `holding_` stays true, so a later
        // flush comes back for it. With null, everything is taken.
        if (at != nullptr && kind.held != 0 && *at - kind.window_start < kWindow) {
            holding = true;
        } else {
            take(kind, out);
        }
    }
    holding_ = holding;
}

void LineLimiter::write(const std::vector<Count>& counts) {
    for (const Count& count : counts) {
        // Goes to `log` and not through `admit`, so counts are not limited themselves; one whose
        // level has since been disabled is dropped.
        log(count.level, count.target, "Suppressed {} similar lines within one second: {}",
            count.held, count.name);
    }
}

void LineLimiter::enlist() {
    auto& live = Live::instance();
    std::lock_guard lock(live.mutex);
    next_ = live.first;
    if (next_ != nullptr) next_->previous_ = this;
    // The head keeps a null `previous_`, which tells `delist` to move `first` and not a
    // neighbour's link.
    live.first = this;
}

void LineLimiter::delist() noexcept {
    auto& live = Live::instance();
    std::lock_guard lock(live.mutex);
    (previous_ != nullptr ? previous_->next_ : live.first) = next_;
    if (next_ != nullptr) next_->previous_ = previous_;
}

namespace {

thread_local LineLimiter* current_limiter = nullptr;

}  // namespace

LimitHere::LimitHere(LineLimiter& limiter) : outer_(std::exchange(current_limiter, &limiter)) {}

// Restores the right limiter only if scopes end in reverse order on the thread that opened them.
// The limiter must outlive the scope, which keeps just its address.
LimitHere::~LimitHere() { current_limiter = outer_; }

bool admit_here(Level level, std::string_view target, std::string_view kind) {
    return current_limiter ? current_limiter->admit(level, target, kind) : enabled(level, target);
}

}  // namespace orvia::log
