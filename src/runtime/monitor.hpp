// The run times' monitor: one thread per process that watches every worker thread and hands on
// the role of a worker that one handler has held for longer than `kHandOnAfter`, without that
// worker's help, so that every run time goes on serving its sockets whatever one handler does.
// It sleeps until a worker's alarm rings: a worker sets it when it starts to work after an idle
// wait and clears it when it waits again, so short work never wakes the monitor. Once the alarm
// rang, the monitor looks at that worker every `kHandOnAfter` until it waits idle again (or
// lends its role); a worker without an alarm is polled that often.
//
// With ORVIA_STALL_REPORT set (a file to append to, or "-" for standard error only) it is also
// a stall detector: a worker blocked for longer than `kStallAfter` in one handler outside a
// blocking region is reported, with its stack, on standard error and in that file. Time the
// virtual machine's host took from the worker's processor (steal) is not counted as blocked. A
// reporter thread takes the stack and symbolises it, so that the monitor goes on meanwhile.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/handler_hooks.hpp"

namespace orvia::runtime {

class Runtime;

inline constexpr std::chrono::milliseconds kHandOnAfter{5};
inline constexpr std::chrono::milliseconds kStallAfter{100};

// Whether this process reports stalls (ORVIA_STALL_REPORT was set when the monitor started).
bool stall_detector_enabled();
// Stall reports made since the last call, oldest first.
std::vector<std::string> take_stall_reports();

namespace detail {

// Starts the monitor's thread (once per process).
void start_monitor();

// For tests: while set, a worker that starts gets no alarm, as when no file descriptor is left.
extern std::atomic<bool> refuse_alarms;

// Each processor's steal time so far (time the virtual machine's host took from it), by
// processor number; empty when unknown.
using StealTimes = std::vector<std::chrono::nanoseconds>;
// For tests: read in place of /proc/stat while set.
extern std::atomic<StealTimes (*)()> steal_source;
// For tests: run on the reporter's thread each time it has asked for a held thread's stack,
// just before it signals that thread.
extern std::atomic<void (*)()> stack_asked;
// The signal that asks a held thread for its stack.
int stack_signal();

// A worker thread as the monitor knows it, from its first worker loop until it ends.
class WatchedWorker {
  public:
    explicit WatchedWorker(Runtime& runtime);
    ~WatchedWorker();
    WatchedWorker(const WatchedWorker&) = delete;
    WatchedWorker& operator=(const WatchedWorker&) = delete;

    WorkerTrack track;
    Runtime& runtime;
    const pid_t tid;
    const pthread_t thread;

    // The monitor's own notes.
    struct Seen {
        std::uint64_t handler = 0;  // the running handler's number (0: none)
        std::chrono::steady_clock::time_point at{};
        // Scheduler times when first seen blocked outside a region, for the stall detector.
        std::optional<std::chrono::steady_clock::time_point> since;
        std::chrono::nanoseconds since_run{0};
        // The processor it ran on then, and the steal times from a look at or before then.
        std::optional<int> since_processor;
        std::shared_ptr<const StealTimes> since_steal;
        bool reported = false;
    } seen;
    // Reports still to take this thread's stack: it ends only once they have.
    int reports_pending = 0;
};

}  // namespace detail
}  // namespace orvia::runtime
