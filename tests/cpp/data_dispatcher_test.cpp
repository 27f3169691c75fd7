#include "data/callback_dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"

namespace orvia::data {
namespace {

using testing::LogCapture;
using namespace std::chrono_literals;

constexpr std::string_view kTarget = "orvia_sdk::utils::callback_dispatcher";

// What the test handler saw: each item with the run time whose blocking pool handled it.
struct Handled {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> items;
    std::vector<runtime::Runtime*> runtimes;

    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return items.size() >= count; });
    }
    std::vector<int> snapshot() {
        std::lock_guard lock(mutex);
        return items;
    }
};

Handled& handled() {
    static Handled h;
    return h;
}

// Negative items make the handler fault, which ends the dispatcher's worker.
void record(int item) {
    if (item < 0) throw std::runtime_error("handler fault");
    auto& h = handled();
    std::lock_guard lock(h.mutex);
    h.items.push_back(item);
    h.runtimes.push_back(runtime::Runtime::current());
    h.changed.notify_all();
}

class DataDispatcher : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& h = handled();
        std::lock_guard lock(h.mutex);
        h.items.clear();
        h.runtimes.clear();
    }
};

TEST_F(DataDispatcher, FaultedWorkerIsRestartedByTheNextItem) {
    LogCapture capture;
    CallbackDispatcher<int> dispatcher("test", &record);
    dispatcher.dispatch(1);
    ASSERT_TRUE(handled().wait_for(1));
    dispatcher.dispatch(-1);  // the worker ends and its queue closes

    // Items offered before the queue is seen closed are lost with the worker; the first that
    // finds it closed restarts the dispatcher and is delivered.
    const std::string restart = "Restarting test callback dispatcher after send failure";
    int item = 100;
    for (; item < 400 && capture.messages(log::Level::Warn, std::string(kTarget)).empty(); ++item) {
        std::this_thread::sleep_for(10ms);
        dispatcher.dispatch(item);
    }
    ASSERT_EQ(capture.messages(log::Level::Warn, std::string(kTarget)),
              std::vector<std::string>{restart});
    const int restarted_with = item - 1;
    dispatcher.dispatch(1000);
    dispatcher.dispatch(1001);
    ASSERT_TRUE(handled().wait_for(4));
    const auto items = handled().snapshot();
    EXPECT_EQ(items.front(), 1);
    EXPECT_EQ(std::vector<int>(items.end() - 3, items.end()),
              (std::vector<int>{restarted_with, 1000, 1001}));
    EXPECT_EQ(capture.messages(log::Level::Warn, std::string(kTarget)).size(), 1u);
}

TEST_F(DataDispatcher, WorkerRunsOnTheRunTimeOfTheFirstDispatch) {
    // From a thread outside any run time: the shared run time.
    CallbackDispatcher<int> from_plain_thread("plain", &record);
    std::thread([&] { from_plain_thread.dispatch(1); }).join();
    ASSERT_TRUE(handled().wait_for(1));

    // From a task of another run time: that run time, for this and later items.
    auto own = runtime::Runtime::create({.workers = 1});
    CallbackDispatcher<int> from_task("task", &record);
    own->block_on([&]() -> asio::awaitable<void> {
        from_task.dispatch(2);
        co_return;
    }());
    std::thread([&] { from_task.dispatch(3); }).join();
    ASSERT_TRUE(handled().wait_for(3));

    std::lock_guard lock(handled().mutex);
    EXPECT_EQ(handled().items, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(handled().runtimes, (std::vector<runtime::Runtime*>{
                                      runtime::shared_runtime().get(), own.get(), own.get()}));
}

}  // namespace
}  // namespace orvia::data
