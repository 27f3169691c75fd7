// What a process forked from ours inherits. `fork` copies the memory of every thread but starts
// only the forking one: the module's threads, run times, connections and streams stay behind
// with the parent, and a lock one of its threads held at that moment stays taken in the child.
// So once the module has started a thread of its own, a child forked from that process (or from
// such a child) is a "forked child": everything that needs those threads refuses there at once,
// and what it inherited stays inert (it sends nothing, writes nothing, logs nothing on the
// parent's behalf). A process forked before the module started any thread is not one: it starts
// its own threads as the first process did.
//
// What a fork must find is made while the process loads, before any thread exists: every
// process-wide lock that a forked child still takes, and the object around it, is made by a
// namespace-scope initializer of its own file, which also gives the fork its handlers
// (`at_fork`). One `pthread_atfork` registration, made at load too, runs them all. Nothing is
// registered or made at first use: the C library skips a handler registered while another
// thread is inside `fork`, and a function-local static being made at the fork stays half made in
// the child forever.
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <type_traits>

namespace orvia::fork {

// Everything a fork does, in the order it takes the locks before the fork (the outermost lock
// first; a lock another one may be taken inside comes later). After the fork, in the parent and
// in the child, they are released in the reverse order.
enum class Guard {
    filter_tables,     // dsp/channel_filters.cpp: the 15 filter tables, in set_env_noise_cfg's order
    fft_tables,        // dsp/fft.cpp: the transforms' kept tables
    line_limiters,     // log/line_limiter.cpp: the list of live limiters, then each limiter
    pending_releases,  // python/py.cpp: references released without the interpreter lock
    exit_gate,         // python/py.cpp: the interpreter-exit gate; the child counts its own scopes
    log_sinks,         // log/log.cpp: the sink registry, taken inside any of the above to log
    thread_signals,    // common/fork_state.cpp: a child forked on a thread of ours takes signals
    forked_child,      // common/fork_state.cpp: the mark that makes a child a forked child
    count
};

// A fork's handlers for one guard; any may be null. They run with the other threads of the
// process still running (`prepare`) or gone (`child`), so they take only their own locks.
struct Handlers {
    void (*prepare)() = nullptr;
    void (*parent)() = nullptr;
    void (*child)() = nullptr;
};

// Gives `guard` its handlers. Only a namespace-scope initializer calls it (the process is still
// loading, no thread of ours exists); each guard is given once. Returns true, so that the
// initializer reads `const bool x = fork::at_fork(...)`.
bool at_fork(Guard guard, Handlers handlers);

namespace detail {
inline std::atomic<bool> threads_started{false};
inline std::atomic<bool> forked_child{false};
}  // namespace detail

// Called before the module starts a thread of its own (or has a library start one for it): from
// then on, a process forked from this one is a forked child.
inline void note_threads_started() noexcept {
    detail::threads_started.store(true, std::memory_order_release);
}

// Whether this process was forked from one in which the module's threads ran. One relaxed
// load: cheap enough for any call.
inline bool in_forked_child() noexcept {
    return detail::forked_child.load(std::memory_order_relaxed);
}

// Gives back, in a forked child, a lock that the forking thread took before the fork (the child's
// one thread then has a new thread id). A mutex is unlocked. A std::shared_mutex, whose unlock
// goes by the holder's thread id, is made afresh: no other thread of the child can hold it. A set
// of locks gives back each of its own.
template <class Lock>
void release_in_child(Lock& lock) {
    if constexpr (std::is_same_v<Lock, std::shared_mutex>) {
        std::construct_at(&lock);
    } else if constexpr (requires { lock.release_in_child(); }) {
        lock.release_in_child();
    } else {
        lock.unlock();
    }
}

// Holds the lock that `Lock()` returns across every fork, as `guard`: taken just before the fork,
// released just after it in the parent and in the child (where `then_in_child` runs next, if
// given). `Lock()` is called here first, so that what it returns is made now. For a lock that
// lives for the process and is never held while its holder waits for another thread, so that
// taking it before a fork only waits for a short section to end.
template <auto Lock, void (*then_in_child)() = nullptr>
bool hold_across_forks(Guard guard) {
    (void)Lock();
    return at_fork(guard, {.prepare = [] { Lock().lock(); },
                           .parent = [] { Lock().unlock(); },
                           .child = [] {
                               auto&& lock = Lock();
                               release_in_child(lock);
                               if constexpr (then_in_child != nullptr) then_in_child();
                           }});
}

}  // namespace orvia::fork
