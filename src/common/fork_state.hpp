// What a process forked from ours inherits. `fork` copies the memory of every thread but starts
// only the forking one: the module's threads, run times, connections and streams stay behind
// with the parent, and a lock one of its threads held at that moment stays taken in the child.
// So once the module has started a thread of its own, a child forked from that process (or from
// such a child) is a "forked child": everything that needs those threads refuses there at once,
// and what it inherited stays inert (it sends nothing, writes nothing, logs nothing on the
// parent's behalf). A process forked before the module started any thread is not one: it starts
// its own threads as the first process did.
//
// The process-wide locks that a forked child still takes (the log path's, the filter tables', the
// interpreter-exit gate's) are held across every fork with `hold_across_forks`, so the child
// finds them free and their data whole.
#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <system_error>
#include <type_traits>

#include "common/leaked.hpp"

namespace orvia::fork {

// Registers handlers run around every fork of this process (pthread_atfork); throws when they
// cannot be registered.
inline void at_fork(void (*prepare)(), void (*parent)(), void (*child)()) {
    if (const int failed = pthread_atfork(prepare, parent, child); failed != 0) {
        throw std::system_error(failed, std::generic_category(), "pthread_atfork");
    }
}

namespace detail {
inline std::atomic<bool> threads_started{false};
inline std::atomic<bool> forked_child{false};

inline void mark_child() noexcept {
    if (threads_started.load(std::memory_order_relaxed))
        forked_child.store(true, std::memory_order_relaxed);
}
}  // namespace detail

// Called before the module starts a thread of its own (or has a library start one for it): from
// then on, a process forked from this one is a forked child.
inline void note_threads_started() {
    if (detail::threads_started.load(std::memory_order_acquire)) return;
    [[maybe_unused]] static const bool registered =
        (at_fork(nullptr, nullptr, &detail::mark_child), true);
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

// Holds the lock that `Lock()` returns across every fork of this process: taken just before the
// fork, released just after it in the parent and in the child. For a lock that lives for the
// process and is never held while its holder waits for another thread, so that taking it before
// a fork only waits for a short section to end. Before a fork the locks are taken in the reverse
// order of their registration: register an inner lock before an outer one.
template <auto Lock>
void hold_across_forks() {
    [[maybe_unused]] static const bool registered =
        (at_fork([] { Lock().lock(); }, [] { Lock().unlock(); },
                 [] {
                     auto&& lock = Lock();
                     release_in_child(lock);
                 }),
         true);
}

// The process-wide `T` made on first use and never destroyed (common/leaked.hpp), whose member
// `mutex` is held across every fork from then on.
template <class T>
T& leaked_held_across_forks() {
    static auto& instance =
        (hold_across_forks<[]() -> auto& { return leaked_held_across_forks<T>().mutex; }>(),
         leaked<T>());
    return instance;
}

}  // namespace orvia::fork
