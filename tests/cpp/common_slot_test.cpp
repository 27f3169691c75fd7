/*
 * Checks that a Slot can be changed while its callable is running, and that an emptied slot
 * ignores calls. Operations that would deadlock if a slot held its lock during a call go through a
 * helper thread with a time limit, so a regression shows as a failed expectation.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "common/slot.hpp"
#include "net/tcp_tasks.hpp"

namespace orvia {
namespace {

// Runs `work` on a thread of its own; false when it has not returned within a generous bound
// (it then stays blocked, detached, rather than hanging the suite).
bool returns(std::function<void()> work) {
    std::packaged_task<void()> task(std::move(work));
    auto done = task.get_future();
    std::thread(std::move(task)).detach();
    return done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

TEST(Slot, SetterDoesNotWaitForARunningCall) {
    Slot<std::function<void()>> slot;
    std::promise<void> entered, release;
    // The callable must be copyable to fit std::function, so it holds a shared_future; a plain
    // future can only be moved.
    auto release_future = release.get_future().share();
    slot.set([&, release_future] {
        entered.set_value();
        release_future.wait();
    });
    std::thread caller([&] { slot(); });
    // Without this wait the setters could run before the call began and prove nothing.
    entered.get_future().wait();
    EXPECT_TRUE(returns([&] { slot.set([] {}); }));
    EXPECT_TRUE(returns([&] { slot.clear(); }));
    EXPECT_TRUE(slot.empty());
    release.set_value();
    caller.join();
}

TEST(Slot, EmptyCallableClearsAndCallingNothingIsANoOp) {
    Slot<std::function<void(int)>> slot;
    int seen = 0;
    slot.set([&](int v) { seen = v; });
    slot(7);
    slot.set(nullptr);
    EXPECT_TRUE(slot.empty());
    slot(9);
    EXPECT_EQ(seen, 7);
}

TEST(Slot, TcpExitHookMayClearItself) {
    int calls = 0;
    net::set_tcp_exit_hook([&](net::TcpExitReason) {
        ++calls;
        net::set_tcp_exit_hook({});
    });
    ASSERT_TRUE(returns([] { net::run_tcp_exit_hook(net::TcpExitReason::Timeout); }));
    // The hook is gone by now, so the count stays at 1.
    net::run_tcp_exit_hook(net::TcpExitReason::Timeout);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvia
