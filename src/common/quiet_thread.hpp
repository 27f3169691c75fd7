// Threads of ours leave the process's asynchronous signals (Ctrl-C, a termination request, a
// hang-up, the user signals, job control) to the application's threads. The kernel hands a signal
// sent to the process to any thread that does not block it, and the interpreter acts on a signal
// only in its main thread: a main thread asleep (time.sleep, a blocking read) is woken only by a
// signal it takes itself, so a Ctrl-C taken by a thread of ours would go unanswered until then.
// A new thread starts with its creator's signal mask: each of ours is started with these signals
// blocked, and so are the threads that a library starts for us (liblsl's behind an outlet).
#pragma once

#include <csignal>
#include <thread>
#include <utility>

namespace orvia {

// Blocks the asynchronous signals in this thread while it lives; the mask it found comes back at
// its end. Faults (SIGSEGV and the like) and the signals a thread is sent on its own (the stall
// monitor's stack requests) stay open.
class AsyncSignalsBlocked {
  public:
    AsyncSignalsBlocked() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD,
                           SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU})
            sigaddset(&blocked, number);
        pthread_sigmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~AsyncSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
    AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

  private:
    sigset_t previous_;
};

// A `std::thread` running `body` with the asynchronous signals blocked from its first instruction.
template <class F>
std::thread quiet_thread(F&& body) {
    AsyncSignalsBlocked blocked;
    return std::thread(std::forward<F>(body));
}

}  // namespace orvia
