#include "common/fork_state.hpp"

#include "common/quiet_thread.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace orvia::fork {
namespace {

// Filled by the initializers of the files that hold the guards, read by every fork.
constinit std::array<Handlers, static_cast<std::size_t>(Guard::count)> handlers{};

void prepare_all() {
    for (const Handlers& h : handlers)
        if (h.prepare != nullptr) h.prepare();
}

void parent_all() {
    for (auto h = handlers.rbegin(); h != handlers.rend(); ++h)
        if (h->parent != nullptr) h->parent();
}

void child_all() {
    for (auto h = handlers.rbegin(); h != handlers.rend(); ++h)
        if (h->child != nullptr) h->child();
}

[[noreturn]] void fault(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// A process that has a thread of ours is forked into a forked child.
void mark_child() noexcept {
    if (detail::threads_started.load(std::memory_order_relaxed))
        detail::forked_child.store(true, std::memory_order_relaxed);
}

// The one registration, made while the process loads, with the guards of this folder.
[[maybe_unused]] const bool registered = [] {
    if (pthread_atfork(&prepare_all, &parent_all, &child_all) != 0)
        fault("orvia_sdk: pthread_atfork failed");
    at_fork(Guard::thread_signals, {.child = &orvia::detail::forked_thread_takes_signals});
    return at_fork(Guard::forked_child, {.child = &mark_child});
}();

}  // namespace

bool at_fork(Guard guard, Handlers given) {
    Handlers& slot = handlers.at(static_cast<std::size_t>(guard));
    // Once a thread of ours exists, a fork may be reading the table.
    if (detail::threads_started.load(std::memory_order_acquire))
        fault("orvia_sdk: fork handlers given after the first thread started");
    if (slot.prepare != nullptr || slot.parent != nullptr || slot.child != nullptr)
        fault("orvia_sdk: fork handlers given twice for one guard");
    slot = given;
    return true;
}

}  // namespace orvia::fork
