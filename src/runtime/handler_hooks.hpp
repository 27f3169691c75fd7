// Marks where each Asio handler starts and ends on a run time's worker thread, so that the run
// times' monitor sees a worker held by one handler. Asio includes this header through
// ASIO_CUSTOM_HANDLER_TRACKING, which every target that includes Asio must define alike.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orvia::runtime::detail {

// What the monitor sees of one worker thread. `word` holds the flags below and, above them, the
// number of the thread's latest outermost handler; its own thread and the monitor change it.
struct WorkerTrack {
    static constexpr std::uint64_t kInHandler = 1;  // an outermost handler runs
    static constexpr std::uint64_t kLentByMonitor = 2;  // the monitor handed its role on
    static constexpr std::uint64_t kInRegion = 4;   // it lent its role itself (a blocking region)
    static constexpr std::uint64_t kQueued = 8;     // queued behind a wait another worker lent for
    // In a busy stretch: its alarm is set (or has rung) and the monitor keeps looking at it.
    static constexpr std::uint64_t kBusy = 16;
    static constexpr std::uint64_t kFlags = 31;
    static constexpr std::uint64_t kHandlerOne = 32;

    std::atomic<std::uint64_t> word{0};
    // When the running handler began holding the role (steady clock, nanoseconds).
    std::atomic<std::int64_t> started{0};
    // The rest is the thread's own.
    int depth = 0;   // handlers nested on the thread (strands run theirs inside one)
    int timer = -1;  // the monitor's alarm: rings once the thread has been busy for a while

    void mark_start() noexcept {
        started.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                      std::memory_order_relaxed);
    }
};

// The calling thread's track while it runs a worker loop, else null.
extern thread_local WorkerTrack* tracked_worker;
// Starts (or ends) the thread's busy stretch: sets (or clears) its alarm and `kBusy`. Set once
// per stretch, not per handler, so that a worker whose stretches are short never wakes the
// monitor; once the alarm rang, the monitor looks at the worker every while until the stretch ends.
void arm_alarm(WorkerTrack& track) noexcept;
void disarm_alarm(WorkerTrack& track) noexcept;

inline void handler_begin() noexcept {
    WorkerTrack* track = tracked_worker;
    if (track == nullptr || track->depth++ != 0) return;
    track->mark_start();
    const std::uint64_t word =
        track->word.fetch_add(WorkerTrack::kHandlerOne | WorkerTrack::kInHandler);
    if (!(word & WorkerTrack::kBusy)) arm_alarm(*track);
}

inline void handler_end() noexcept {
    WorkerTrack* track = tracked_worker;
    if (track == nullptr || --track->depth != 0) return;
    track->word.fetch_and(~WorkerTrack::kInHandler);
}

}  // namespace orvia::runtime::detail

#define ASIO_INHERIT_TRACKED_HANDLER
#define ASIO_ALSO_INHERIT_TRACKED_HANDLER
#define ASIO_HANDLER_TRACKING_INIT (void)0
#define ASIO_HANDLER_LOCATION(args) (void)0
#define ASIO_HANDLER_CREATION(args) (void)0
#define ASIO_HANDLER_COMPLETION(args) (void)0
#define ASIO_HANDLER_INVOCATION_BEGIN(args) ::orvia::runtime::detail::handler_begin()
#define ASIO_HANDLER_INVOCATION_END ::orvia::runtime::detail::handler_end()
#define ASIO_HANDLER_OPERATION(args) (void)0
#define ASIO_HANDLER_REACTOR_REGISTRATION(args) (void)0
#define ASIO_HANDLER_REACTOR_DEREGISTRATION(args) (void)0
#define ASIO_HANDLER_REACTOR_READ_EVENT 0
#define ASIO_HANDLER_REACTOR_WRITE_EVENT 0
#define ASIO_HANDLER_REACTOR_ERROR_EVENT 0
#define ASIO_HANDLER_REACTOR_EVENTS(args) (void)0
#define ASIO_HANDLER_REACTOR_OPERATION(args) (void)0
