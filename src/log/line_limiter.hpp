// Keeps one source's repeated log lines to a few per second. Each kind of line is written at most
// `kLinesPerWindow` times in a one-second window that opens with the first line of the kind; the
// lines held back are counted, and the count is written once the window is over: before the next
// line of that kind, or at the next `flush`; and in any case at `flush_all` or when the limiter
// goes away, so that a stream that stops still tells what it held back. The count is written
// once: a copy starts with none held, and a limiter moved from holds none; a process forked from
// this one starts with none held in the limiters it inherits (they are the parent's to write),
// and writes its own. Every live limiter is known to `flush_all_limiters`, which writes what they
// all hold back (the process is ending).
// One owner uses it at a time; only that flush comes from another thread. A count is taken out
// under the limiter's lock and written after it is released, so a count it writes may bring the
// owner back in (a sink that calls into the code that logs), which finds it consistent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace orvia::log {

class LineLimiter {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::size_t kLinesPerWindow = 5;
    static constexpr std::chrono::seconds kWindow{1};

    // `clock` must be monotonic; without one, steady_clock's.
    explicit LineLimiter(Clock clock = {});
    LineLimiter(const LineLimiter& other);
    LineLimiter& operator=(const LineLimiter& other);
    LineLimiter(LineLimiter&& other) noexcept;
    LineLimiter& operator=(LineLimiter&& other) noexcept;
    ~LineLimiter();

    // Whether a line of `kind` (naming the line) for `target` may be written now, both texts of
    // static storage: false when no sink wants it or its kind has used up its window.
    bool admit(Level level, std::string_view target, std::string_view kind);

    // Writes the counts held back in windows that are over.
    void flush();
    // Writes every count held back, over or not (the stream has stopped).
    void flush_all() noexcept;

    // `flush_all` of every live limiter, whichever thread owns it (the process is ending). A
    // limiter that goes away meanwhile keeps no count for later. In a forked child, only what its
    // limiters held back since the fork.
    static void flush_all_limiters() noexcept;

  private:
    using TimePoint = std::chrono::steady_clock::time_point;
    struct Kind {
        std::string_view name;
        std::string_view target;
        Level level;
        TimePoint window_start;
        std::size_t shown = 0;
        std::size_t held = 0;
    };

    // A count taken out of a kind, to be written with no lock held.
    struct Count {
        std::string_view name;
        std::string_view target;
        Level level;
        std::size_t held;
    };

    TimePoint now() const;
    // Takes the count `kind` holds back, if any, into `out`. Needs `mutex_`.
    static void take(Kind& kind, std::vector<Count>& out);
    // Takes every count held back (those of windows over at `at`, when given). Needs `mutex_`.
    void take_all(std::vector<Count>& out, const TimePoint* at);
    static void write(const std::vector<Count>& counts);
    void enlist();  // throws only when the first limiter cannot make the list
    void delist() noexcept;

    struct Live;
    LineLimiter* previous_ = nullptr;  // neighbours among the live limiters (`Live`)
    LineLimiter* next_ = nullptr;
    Clock clock_;
    mutable std::mutex mutex_;  // guards `kinds_`; never held while a line is written
    std::vector<Kind> kinds_;
    // Whether some kind has lines held back (so `flush` costs nothing in the usual case).
    std::atomic<bool> holding_ = false;
};

// Makes `limiter` the one that `admit_here` uses on this thread while the scope lives; scopes nest.
// A stream's owner sets it around work that logs on its behalf (a parser around the data path it
// feeds, a worker around one batch), so that code limits its lines per stream without being
// handed the limiter.
class LimitHere {
  public:
    explicit LimitHere(LineLimiter& limiter);
    ~LimitHere();
    LimitHere(const LimitHere&) = delete;
    LimitHere& operator=(const LimitHere&) = delete;

  private:
    LineLimiter* outer_;
};

// `admit` of this thread's current limiter (`LimitHere`); with none, whether a sink wants the line.
bool admit_here(Level level, std::string_view target, std::string_view kind);

}  // namespace orvia::log
