// Threads of ours leave the process's asynchronous signals (Ctrl-C, a termination request, a
// hang-up, the user signals, job control) to the application's threads. The kernel hands a signal
// sent to the process to any thread that does not block it, and the interpreter acts on a signal
// only in its main thread: a main thread asleep (time.sleep, a blocking read) is woken only by a
// signal it takes itself, so a Ctrl-C taken by a thread of ours would go unanswered until then.
// A new thread starts with its creator's signal mask: each of ours is started with these signals
// blocked, and so are the threads that a library starts for us (liblsl's behind an outlet).
// The application's own code that runs on a thread of ours (a callable, a log handler) runs with
// the application's mask instead (`ApplicationSignals`): what it starts inherits that mask.
#pragma once

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <utility>

#include "common/fork_state.hpp"

namespace orvia {

inline constexpr int kAsyncSignals[] = {SIGINT,  SIGTERM,  SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,
                                        SIGALRM, SIGCHLD,  SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU};

// Blocks the asynchronous signals in this thread while it lives; the mask it found comes back at
// its end. Faults (SIGSEGV and the like) and the signals a thread is sent on its own (the stall
// monitor's stack requests) stay open.
class AsyncSignalsBlocked {
  public:
    AsyncSignalsBlocked() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int number : kAsyncSignals)
            sigaddset(&blocked, number);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
    AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

  private:
    sigset_t previous_;
};

namespace detail {
inline thread_local bool started_quiet = false;        // a thread of `quiet_thread`
inline thread_local bool application_signals = false;  // inside an `ApplicationSignals` scope

struct ApplicationMask {
    std::once_flag once;
    std::atomic<bool> recorded{false};
    sigset_t mask;
};
inline ApplicationMask application_mask;

// A child forked from a thread of ours (a callable or a log handler that forks) has that thread
// alone: it takes the process's signals from then on, with the application's mask. Run by every
// fork (common/fork_state.cpp).
inline void forked_thread_takes_signals() noexcept {
    if (!started_quiet) return;
    started_quiet = application_signals = false;
    if (application_mask.recorded.load(std::memory_order_acquire))
        pthread_sigmask(SIG_SETMASK, &application_mask.mask, nullptr);
}

// Ends a child forked inside the application's code on a thread of ours, once that code has
// returned (`ApplicationSignals`): set by the layer that runs that code, it writes out what that
// layer holds and gives the child's exit status.
inline std::atomic<int (*)()> end_forked_child{nullptr};
}  // namespace detail

// A `std::thread` running `body` with the asynchronous signals blocked from its first instruction.
// It belongs to this process: a process forked from here on is a forked child (fork_state.hpp).
template <class F>
std::thread quiet_thread(F&& body) {
    fork::note_threads_started();
    AsyncSignalsBlocked blocked;
    return std::thread([body = std::forward<F>(body)]() mutable {
        detail::started_quiet = true;
        body();
    });
}

// Records the calling thread's signal mask as the application's (the thread that loads the
// module, normally the main thread); the first call holds.
inline void record_application_signals() {
    auto& application = detail::application_mask;
    std::call_once(application.once, [&] {
        pthread_sigmask(SIG_BLOCK, nullptr, &application.mask);
        application.recorded.store(true, std::memory_order_release);
    });
}

// Sets what ends a child forked inside the application's code on a thread of ours: it returns the
// status the child exits with (see `ApplicationSignals`; without it, 0).
inline void on_forked_child_end(int (*end)()) {
    detail::end_forked_child.store(end, std::memory_order_release);
}

// Gives a thread of `quiet_thread` the application's signal mask for the scope, in which it runs
// the application's code (a callable, a log handler), and then the thread's own mask back,
// whatever that code did to the mask meanwhile. Threads of `quiet_thread` started in between
// still start quiet. On any other thread, inside another such scope, or before the application's
// mask is recorded, it changes nothing.
class ApplicationSignals {
  public:
    ApplicationSignals() {
        auto& application = detail::application_mask;
        if (!detail::started_quiet || detail::application_signals ||
            !application.recorded.load(std::memory_order_acquire))
            return;
        // A signal pending for the process waits for, or has been handed to, a thread of the
        // application (the main thread, woken for it): unblocked here, it would be taken from
        // that thread, and a main thread asleep would never hear of it. It stays blocked here.
        sigset_t mask = application.mask, pending;
        sigpending(&pending);
        for (int number : kAsyncSignals)
            if (sigismember(&pending, number) == 1) sigaddset(&mask, number);
        pthread_sigmask(SIG_SETMASK, &mask, &own_);
        detail::application_signals = entered_ = true;
    }
    ~ApplicationSignals() {
        if (!entered_) return;
        // The application's code forked, and this is the child, whose one thread would now go on
        // with its parent's work (its run time's loop, its sockets): the child ends here, as a
        // `multiprocessing` worker ends once its work is done.
        if (forked()) end_forked_child();
        pthread_sigmask(SIG_SETMASK, &own_, nullptr);
        detail::application_signals = false;
    }
    ApplicationSignals(const ApplicationSignals&) = delete;
    ApplicationSignals& operator=(const ApplicationSignals&) = delete;

    // Whether the application's code forked in this scope and this is the child, which the end
    // of the scope ends.
    bool forked() const { return entered_ && !detail::started_quiet; }

  private:
    [[noreturn]] static void end_forked_child() {
        const auto end = detail::end_forked_child.load(std::memory_order_acquire);
        _exit(end != nullptr ? end() : 0);
    }

    bool entered_ = false;
    sigset_t own_;
};

}  // namespace orvia
