// Run times, tasks and async primitives. Timing is only ever asserted as a lower bound.
#include "runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <asio/use_future.hpp>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/sysinfo.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <optional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "log/targets.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/monitor.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"
#include "support/log_capture.hpp"

namespace orvia::runtime {

// The waits a test holds a worker in, under names that a stall report's stack shows.
namespace held {

struct Release {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;

    void let_go() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

// Holds the calling thread in a plain wait, in no blocking region, until `release` is let go.
__attribute__((noinline)) void wait_outside_any_region(Release& release) {
    std::unique_lock lock(release.mutex);
    release.cv.wait(lock, [&] { return release.open; });
}

// Holds the calling thread with the stack signal blocked, so that a request for its stack goes
// unanswered, until `answer` is let go; it then takes the signal, late, and waits for `release`.
__attribute__((noinline)) void answer_late(Release& answer, Release& answered, Release& release) {
    sigset_t stack;
    sigemptyset(&stack);
    sigaddset(&stack, runtime::detail::stack_signal());
    pthread_sigmask(SIG_BLOCK, &stack, nullptr);
    {
        std::unique_lock lock(answer.mutex);
        answer.cv.wait(lock, [&] { return answer.open; });
    }
    pthread_sigmask(SIG_UNBLOCK, &stack, nullptr);  // the pending signal is handled here
    answered.let_go();
    wait_outside_any_region(release);
}

}  // namespace held

namespace {

using namespace std::chrono_literals;

// Generous bound for waits that must end; a hang fails the test instead of blocking the suite.
constexpr auto kMustEnd = 60s;

// A gate that blocking jobs wait at until the test opens it.
class Gate {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Polls `condition` until it holds or the bound passes.
template <class F>
bool eventually(F condition) {
    auto deadline = std::chrono::steady_clock::now() + kMustEnd;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

asio::awaitable<Runtime*> current_runtime_of_task() {
    co_return Runtime::current();
}

// Returns once every handler queued on `strand` before the call has run.
void drain(const asio::any_io_executor& strand) {
    asio::post(strand, asio::use_future).get();
}

TEST(RuntimeSpawn, PlainThreadSpawnsOnSharedRuntime) {
    ASSERT_EQ(Runtime::current(), nullptr);
    auto handle = spawn_with_handle(current_runtime_of_task());
    auto result = handle.wait();
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(*result, shared_runtime().get());
    EXPECT_GE(shared_runtime()->worker_count(), 1u);
    EXPECT_EQ(shared_runtime()->max_blocking_threads(), 512u);
}

TEST(RuntimeSpawn, TasksStartedInsideARuntimeStayOnIt) {
    auto runtime = Runtime::create({.workers = 2, .max_blocking_threads = 4});
    auto outer = runtime->spawn_with_handle([]() -> asio::awaitable<std::vector<Runtime*>> {
        std::vector<Runtime*> seen;
        seen.push_back(Runtime::current());
        // A task spawned from inside a task, and a blocking job, land on the same run time ...
        seen.push_back(*co_await spawn_with_handle(current_runtime_of_task()).join());
        seen.push_back(co_await spawn_blocking([] { return Runtime::current(); }));
        // ... and so does a task spawned from a blocking-pool thread.
        auto from_pool =
            co_await spawn_blocking([] { return spawn_with_handle(current_runtime_of_task()); });
        seen.push_back(*co_await from_pool.join());
        co_return seen;
    }());
    auto seen = outer.wait_for(kMustEnd);
    ASSERT_TRUE(seen && seen->ok());
    EXPECT_EQ(seen->value(), std::vector<Runtime*>(4, runtime.get()));
}

TEST(RuntimeSpawn, DetachedTaskRunsToItsEnd) {
    auto [tx, rx] = oneshot::channel<int>();
    spawn([](oneshot::Sender<int> tx) -> asio::awaitable<void> {
        co_await sleep(5ms);
        (void)tx.send(7);
    }(std::move(tx)));
    auto value = block_on(rx.recv());
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, 7);
}

TEST(RuntimeJoinHandle, AbortCancelsAtTheNextSuspensionPoint) {
    auto [tx, rx] = oneshot::channel<int>();
    std::atomic<bool> resumed{false};
    auto handle = spawn_with_handle(
        [](oneshot::Receiver<int> rx, std::atomic<bool>& resumed) -> asio::awaitable<int> {
            auto value = co_await rx.recv();  // never sent
            resumed = true;
            co_return value.ok() ? *value : -1;
        }(std::move(rx), resumed));
    auto sleeper = spawn_with_handle(sleep(1h));
    EXPECT_FALSE(handle.wait_for(5ms).has_value());
    handle.abort();
    sleeper.abort_handle().abort();

    auto result = handle.wait();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is_cancelled());
    EXPECT_EQ(result.error().to_string(), "task was cancelled");
    EXPECT_TRUE(handle.is_finished());
    EXPECT_FALSE(resumed);
    auto slept = sleeper.wait();
    ASSERT_FALSE(slept.ok());
    EXPECT_TRUE(slept.error().is_cancelled());
    // The aborted task drops its receiver (its frame may go just after the join resolves).
    EXPECT_TRUE(eventually([&] { return tx.is_closed(); }));

    handle.abort();  // aborting an ended task changes nothing
    EXPECT_TRUE(handle.wait().error().is_cancelled());
}

TEST(RuntimeJoinHandle, AbortBeforeTheTaskFirstRuns) {
    auto runtime = Runtime::create({.workers = 1});
    Gate gate;
    // Occupy the only worker so that the next task cannot start before the abort.
    auto blocker = runtime->spawn_with_handle([](Gate& gate) -> asio::awaitable<void> {
        gate.pass();
        co_return;
    }(gate));
    std::atomic<bool> ran{false};
    auto handle = runtime->spawn_with_handle([](std::atomic<bool>& ran) -> asio::awaitable<void> {
        ran = true;
        co_return;
    }(ran));
    handle.abort();
    gate.open();
    auto result = handle.wait_for(kMustEnd);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_TRUE(result->error().is_cancelled());
    EXPECT_FALSE(ran);
    ASSERT_TRUE(blocker.wait_for(kMustEnd).has_value());
}

TEST(RuntimeJoinHandle, AbortDoesNotWaitForABlockingCall) {
    Gate gate;
    std::atomic<bool> call_started{false};
    std::atomic<bool> call_ended{false};
    auto handle = spawn_with_handle(
        [](Gate& gate, std::atomic<bool>& started, std::atomic<bool>& ended) -> asio::awaitable<void> {
            co_await spawn_blocking([&] {
                started = true;
                gate.pass();
                ended = true;
            });
        }(gate, call_started, call_ended));
    // Aborted only once the call runs (a task aborted before it first runs never starts it).
    ASSERT_TRUE(eventually([&] { return call_started.load(); }));
    EXPECT_FALSE(handle.wait_for(5ms).has_value());
    handle.abort();
    auto result = handle.wait_for(kMustEnd);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->error().is_cancelled());
    EXPECT_FALSE(call_ended);  // the blocking call runs on, detached
    gate.open();
    EXPECT_TRUE(eventually([&] { return call_ended.load(); }));
}

TEST(RuntimeJoinHandle, JoinWithTimeOutLeavesTheTaskRunning) {
    auto [tx, rx] = oneshot::channel<int>();
    auto task = spawn_with_handle([](oneshot::Receiver<int> rx) -> asio::awaitable<int> {
        co_return *co_await rx.recv() * 2;
    }(std::move(rx)));

    // Blocking join from a plain thread: times out, the task goes on.
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(task.wait_for(20ms).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);
    EXPECT_FALSE(task.is_finished());

    // Awaitable join from another task: the same.
    auto joiner = spawn_with_handle([](JoinHandle<int>& task) -> asio::awaitable<bool> {
        auto early = co_await task.join_for(10ms);
        co_return early.has_value();
    }(task));
    auto early = joiner.wait();
    ASSERT_TRUE(early.ok());
    EXPECT_FALSE(*early);
    EXPECT_FALSE(task.is_finished());

    ASSERT_TRUE(tx.send(21).ok());
    auto joined =
        block_on([](JoinHandle<int>& task) -> asio::awaitable<std::optional<JoinResult<int>>> {
            co_return co_await task.join_for(kMustEnd);
        }(task));
    ASSERT_TRUE(joined && joined->ok());
    EXPECT_EQ(joined->value(), 42);
    EXPECT_TRUE(task.is_finished());
    EXPECT_EQ(*task.wait(), 42);  // a copyable output can be joined again
}

TEST(RuntimeJoinHandle, FaultEndsOnlyThatTask) {
    auto failing = spawn_with_handle([]() -> asio::awaitable<int> {
        co_await sleep(1ms);
        throw std::runtime_error("boom");
    }());
    auto result = failing.wait();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is_panic());
    EXPECT_EQ(result.error().message, "boom");
    EXPECT_EQ(result.error().to_string(), "task panicked: boom");
    // The run time goes on.
    EXPECT_EQ(*spawn_with_handle([]() -> asio::awaitable<int> { co_return 5; }()).wait(), 5);
}

TEST(RuntimeBlockOn, FromAPlainThreadReturnsTheOutputAndTimersWork) {
    int value = 0;
    std::chrono::steady_clock::duration elapsed{};
    std::thread plain([&] {
        auto started = std::chrono::steady_clock::now();
        value = block_on([]() -> asio::awaitable<int> {
            co_await sleep(10ms);
            co_return 42;
        }());
        elapsed = std::chrono::steady_clock::now() - started;
    });
    plain.join();
    EXPECT_EQ(value, 42);
    EXPECT_GE(elapsed, 10ms);
}

TEST(RuntimeBlockOn, ReportsTheFaultWithItsText) {
    try {
        block_on([]() -> asio::awaitable<void> {
            co_await sleep(1ms);
            throw std::logic_error("inner fault");
        }());
        FAIL() << "expected the fault";
    } catch (const std::runtime_error& fault) {
        EXPECT_STREQ(fault.what(), "inner fault");
    }
}

TEST(RuntimeBlockOn, FromTheOnlyWorkerHandsItsRoleOver) {
    auto runtime = Runtime::create({.workers = 1});
    // The only worker blocks in place on a future that needs another task of the same run
    // time to make progress; that task must still run meanwhile.
    auto outer = runtime->spawn_with_handle([]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> steps;
        auto [tx, rx] = oneshot::channel<int>();
        spawn([](oneshot::Sender<int> tx) -> asio::awaitable<void> {
            co_await sleep(5ms);
            (void)tx.send(2);
        }(std::move(tx)));
        steps.push_back(1);
        auto value = block_on([](oneshot::Receiver<int> rx) -> asio::awaitable<int> {
            auto got = co_await rx.recv();
            co_await sleep(1ms);  // timers work inside the future too
            co_return got.ok() ? *got : -1;
        }(std::move(rx)));
        steps.push_back(value);
        // The worker role is back: later tasks still run.
        auto later = spawn_with_handle([]() -> asio::awaitable<int> { co_return 3; }());
        steps.push_back((co_await later.join()).value());
        co_return steps;
    }());
    auto steps = outer.wait_for(kMustEnd);
    ASSERT_TRUE(steps.has_value()) << "block_on on the only worker deadlocked";
    ASSERT_TRUE(steps->ok());
    EXPECT_EQ(steps->value(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(runtime->worker_count(), 1u);
    // The stand-in gives the role back: one worker thread again.
    EXPECT_TRUE(eventually([&] { return runtime->worker_threads() == 1; }));
}

TEST(RuntimeBlockOn, FromABlockingPoolThread) {
    // A synchronous function called on a blocking-pool thread (as a user callable is) may wait
    // on async work of its own run time.
    auto runtime = Runtime::create({.workers = 1});
    auto value = runtime->block_on([]() -> asio::awaitable<int> {
        co_return co_await spawn_blocking([] {
            return block_on([]() -> asio::awaitable<int> {
                co_await sleep(1ms);
                co_return Runtime::current() != nullptr ? 11 : -1;
            }());
        });
    }());
    EXPECT_EQ(value, 11);
}

// The only worker held in a blocking region (a callable waiting for a lock, say) until another
// task of its run time has run: that task runs on a standby thread. Each round lends the role
// anew; the standby thread that gave it back takes the next one instead of a new thread.
TEST(RuntimeBlockingRegion, TheOnlyWorkerLendsItsRoleToOneStandbyThreadRoundAfterRound) {
    auto runtime = Runtime::create({.workers = 1});
    std::vector<std::thread::id> helpers;
    for (int round = 0; round < 5; ++round) {
        auto held = runtime->spawn_with_handle([](std::vector<std::thread::id>* helpers)
                                                   -> asio::awaitable<bool> {
            auto released = std::make_shared<std::promise<std::thread::id>>();
            auto released_at = released->get_future();
            spawn([](std::shared_ptr<std::promise<std::thread::id>> released)
                      -> asio::awaitable<void> {
                released->set_value(std::this_thread::get_id());
                co_return;
            }(released));
            BlockingRegion region;
            if (released_at.wait_for(kMustEnd) != std::future_status::ready) co_return false;
            helpers->push_back(released_at.get());
            co_return true;
        }(&helpers));
        auto outcome = held.wait_for(kMustEnd);
        ASSERT_TRUE(outcome && outcome->ok() && outcome->value())
            << "round " << round << ": the other task did not run";
        EXPECT_TRUE(eventually([&] { return runtime->worker_threads() == 1; }));
    }
    std::sort(helpers.begin(), helpers.end());
    EXPECT_LE(std::unique(helpers.begin(), helpers.end()) - helpers.begin(), 2);
}

// A worker ended in a handler (pthread_exit, as the finalising interpreter ends a thread that
// wants its lock) hands its role on: the run time's later tasks still run.
TEST(RuntimeBlockingRegion, AWorkerEndedInsideARegionLeavesItsRoleToAnotherThread) {
    auto runtime = Runtime::create({.workers = 1});
    asio::post(runtime->context(), [] {
        BlockingRegion region;
        pthread_exit(nullptr);
    });
    auto later = runtime->spawn_with_handle([]() -> asio::awaitable<int> { co_return 7; }());
    auto value = later.wait_for(kMustEnd);
    ASSERT_TRUE(value && value->ok()) << "no worker left";
    EXPECT_EQ(value->value(), 7);
    EXPECT_TRUE(eventually([&] { return runtime->worker_threads() == 1; }));
}

// A handler that holds the only worker in a plain synchronous wait, in no blocking region: the
// monitor hands its role on, so a socket reader of the same run time (with a timer between its
// reads) goes on meanwhile.
TEST(RuntimeMonitor, AWorkerHeldInAPlainWaitLeavesItsRoleToAnotherThread) {
    const struct {
        const char* name;
        bool by_mutex;
    } holds[] = {{"a condition variable", false}, {"a mutex another thread holds", true}};
    for (const auto& hold : holds) {
        SCOPED_TRACE(hold.name);
        auto runtime = Runtime::create({.workers = 1});
        asio::local::stream_protocol::socket ours(runtime->context()), theirs(runtime->context());
        asio::local::connect_pair(ours, theirs);
        held::Release release;
        std::mutex taken;
        std::unique_lock test_holds(taken, std::defer_lock);
        if (hold.by_mutex) test_holds.lock();
        std::promise<void> holding, held_done;
        asio::post(runtime->context(), [&] {
            holding.set_value();
            if (hold.by_mutex) {
                std::lock_guard lock(taken);
            } else {
                held::wait_outside_any_region(release);
            }
            held_done.set_value();
        });
        holding.get_future().wait();

        constexpr int kChunks = 20;
        auto reader = runtime->spawn_with_handle(
            [](asio::local::stream_protocol::socket* socket) -> asio::awaitable<int> {
                int got = 0;
                char byte = 0;
                while (got < kChunks) {
                    got += static_cast<int>(co_await socket->async_read_some(
                        asio::buffer(&byte, 1), asio::use_awaitable));
                    co_await sleep(1ms);
                }
                co_return got;
            }(&ours));
        for (int i = 0; i < kChunks; ++i)
            asio::write(theirs, asio::buffer("x", 1));
        auto read = reader.wait_for(kMustEnd);
        const bool served = read && read->ok();

        if (hold.by_mutex) test_holds.unlock();
        release.let_go();
        EXPECT_TRUE(served) << "the held worker stopped its run time";
        ASSERT_EQ(held_done.get_future().wait_for(kMustEnd), std::future_status::ready);
        EXPECT_TRUE(eventually([&] { return runtime->worker_threads() == 1; }));
        (void)take_stall_reports();  // held on purpose
    }
}

// Many holds the monitor ends and many regions, round after round: the threads that took the
// roles are reused, not piled up.
TEST(RuntimeMonitor, ChurnOfHoldsAndRegionsKeepsTheThreadsBounded) {
    auto threads_alive = [] {
        auto tasks = std::filesystem::directory_iterator("/proc/self/task");
        return std::distance(begin(tasks), end(tasks));
    };
    auto runtime = Runtime::create({.workers = 1});
    // Holds the worker, in a region or not, until another task of the run time has run.
    auto round = [&](bool in_region) {
        std::promise<void> done;
        asio::post(runtime->context(), [&] {
            auto other_ran = std::make_shared<std::promise<void>>();
            auto ran = other_ran->get_future();
            asio::post(runtime->context(), [other_ran] { other_ran->set_value(); });
            std::optional<BlockingRegion> region;
            if (in_region) region.emplace();
            ran.wait();
            done.set_value();
        });
        return done.get_future().wait_for(kMustEnd) == std::future_status::ready;
    };
    ASSERT_TRUE(round(false) && round(true));
    const auto before = threads_alive();
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(round(i % 2 == 0)) << "round " << i << " did not end";
    EXPECT_LE(threads_alive(), before + 2);
    EXPECT_TRUE(eventually([&] { return runtime->worker_threads() == 1; }));
    (void)take_stall_reports();  // held on purpose
}

// What the only worker of a run time does, one step after the other.
enum class Step {
    Idle,          // nothing for 10 ms: the worker waits idle
    EmptyStretch,  // a busy stretch of empty handlers, each posting the next, for 100 ms
    ShortStretch,  // the same of 200 us handlers
    Slow,          // one handler that sleeps 30 ms, in no region (its role is handed on)
    Region,        // one handler that sleeps 10 ms in a blocking region
    // One handler held in a plain wait until another task of its run time has run; that task
    // lets it go and goes on with the steps, on the thread that took the role.
    Hold,
};

// A run time of one worker that runs `steps`, each posted by the one before (after `Idle`, by a
// timer), so that nothing but the steps comes between them.
class StepRunner {
  public:
    explicit StepRunner(std::vector<Step> steps)
        : steps_(std::move(steps)),
          releases_(static_cast<std::size_t>(std::count(steps_.begin(), steps_.end(), Step::Hold))),
          runtime_(Runtime::create({.workers = 1, .name = "the held run time"})) {}

    // Whether every step ran; on a hold that nothing released, lets every hold go and says false.
    bool run() {
        asio::post(runtime_->context(), [this] { step(0, 0); });
        auto done = done_.get_future();
        if (done.wait_for(kMustEnd) == std::future_status::ready) return true;
        for (auto& release : releases_)
            release.let_go();
        done.wait();
        return false;
    }

  private:
    using Clock = std::chrono::steady_clock;

    void step(std::size_t at, std::size_t holds) {
        if (at == steps_.size()) return done_.set_value();
        auto next = [this, at](std::size_t holds) {
            asio::post(runtime_->context(), [=, this] { step(at + 1, holds); });
        };
        switch (steps_[at]) {
            case Step::Idle: {
                auto timer = std::make_shared<asio::steady_timer>(runtime_->context(), 10ms);
                timer->async_wait([=, this](std::error_code) {
                    (void)timer;  // alive until it rang
                    step(at + 1, holds);
                });
                return;
            }
            case Step::EmptyStretch:
                return stretch(at, holds, Clock::now() + 100ms, 0us);
            case Step::ShortStretch:
                return stretch(at, holds, Clock::now() + 100ms, 200us);
            case Step::Slow:
                std::this_thread::sleep_for(30ms);
                return next(holds);
            case Step::Region: {
                BlockingRegion region;
                std::this_thread::sleep_for(10ms);
                return next(holds);
            }
            case Step::Hold: {
                held::Release& release = releases_[holds];
                asio::post(runtime_->context(), [=, this, &release] {
                    next(holds + 1);
                    release.let_go();
                });
                held::wait_outside_any_region(release);
                return;
            }
        }
    }

    // One handler of a busy stretch: busy for `each`, then posts the next until `until`.
    void stretch(std::size_t at, std::size_t holds, Clock::time_point until,
                 std::chrono::microseconds each) {
        for (const auto end = Clock::now() + each; Clock::now() < end;) {
        }
        asio::post(runtime_->context(), [=, this] {
            if (Clock::now() < until) return stretch(at, holds, until, each);
            step(at + 1, holds);
        });
    }

    std::vector<Step> steps_;
    std::vector<held::Release> releases_;
    std::promise<void> done_;
    std::shared_ptr<Runtime> runtime_;  // last: its threads end before the rest goes
};

// Whatever the only worker did before a handler holds it in a plain wait (waited idle, ran a
// busy stretch of short handlers, had its role handed on or lent, round after round), the
// monitor hands its role on: the run time's other task runs and the held handler goes on.
TEST(RuntimeMonitor, HandsOnAHeldWorkerWhateverCameBefore) {
    using enum Step;
    std::vector<Step> rounds;
    const Step before[] = {Idle, EmptyStretch, ShortStretch, Slow, Region, Hold};
    for (int round = 0; round < 12; ++round)
        rounds.insert(rounds.end(), {before[round % std::size(before)], Hold});
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"idle, then a hold", {Idle, Hold}},
        {"a busy stretch of empty handlers, then a hold", {EmptyStretch, Hold}},
        {"a busy stretch of 200 us handlers, then a hold", {ShortStretch, Hold}},
        {"a slow handler, then two holds in a row", {Slow, Hold, Hold}},
        {"a region, then a hold", {Region, Hold}},
        {"12 rounds of these", rounds},
    };
    for (const auto& sequence : cases) {
        SCOPED_TRACE(sequence.name);
        EXPECT_TRUE(StepRunner(sequence.steps).run()) << "a held worker stopped its run time";
    }
    (void)take_stall_reports();  // held on purpose
}

// A worker whose alarm cannot be made (no file descriptor left, say) says so once and is polled
// instead: a hold of it is still handed on.
TEST(RuntimeMonitor, AWorkerWithoutAnAlarmIsPolled) {
    testing::LogCapture log(log::Level::Warn);
    detail::refuse_alarms = true;
    StepRunner runner({Step::Hold});
    const auto warnings = [&] {
        return log.messages(log::Level::Warn, std::string(log::target::runtime));
    };
    const bool warned = eventually([&] { return !warnings().empty(); });
    detail::refuse_alarms = false;  // the threads that take its role have alarms
    ASSERT_TRUE(warned);
    EXPECT_TRUE(runner.run()) << "the worker without an alarm stopped its run time";
    EXPECT_EQ(warnings(), std::vector<std::string>{
                              "a worker of the held run time has no alarm (Too many open files): "
                              "the monitor polls it every 5 ms instead"});
    (void)take_stall_reports();  // held on purpose
}

// Workers that wait for a lock every worker queues for (the interpreter lock): one worker of
// each run time lends its role for the wait; a second worker of the same run time queues with
// its own.
TEST(RuntimeBlockingRegion, OneWorkerOfEachRunTimeLendsItsRoleForAQueuedWait) {
    auto first = Runtime::create({.workers = 1});
    auto second = Runtime::create({.workers = 1});
    held::Release release;
    struct Waiter {
        std::promise<bool> entered;  // whether it lent its role
        std::promise<void> done;
    };
    auto wait_queued = [&](Runtime& runtime, Waiter& waiter) {
        asio::post(runtime.context(), [&] {
            BlockingRegion region(BlockingRegion::deferred);
            waiter.entered.set_value(region.enter_queued());
            {
                std::unique_lock lock(release.mutex);
                release.cv.wait(lock, [&] { return release.open; });
            }
            region.end_queued();
            waiter.done.set_value();
        });
        return waiter.entered.get_future().get();
    };
    Waiter first_a, second_a, first_b;
    const bool first_a_lent = wait_queued(*first, first_a);
    const bool second_a_lent = wait_queued(*second, second_a);
    const bool first_b_lent = wait_queued(*first, first_b);
    release.let_go();
    for (auto* waiter : {&first_a, &second_a, &first_b})
        waiter->done.get_future().wait();
    EXPECT_TRUE(first_a_lent);
    EXPECT_TRUE(second_a_lent) << "the other run time's wait lent no role";
    EXPECT_FALSE(first_b_lent);
    // The next queued wait of each run time lends again.
    Waiter first_c;
    EXPECT_TRUE(wait_queued(*first, first_c));
    first_c.done.get_future().wait();
    (void)take_stall_reports();  // the queued waiter was held on purpose
}

// The stall detector reports a worker held in a plain wait, naming the run time and the waiting
// function; a handler busy on a processor, or waiting inside a region, is no stall.
TEST(RuntimeStallDetector, ReportsAPlainWaitWithItsStackButNotWorkOrARegion) {
    if (!stall_detector_enabled()) GTEST_SKIP() << "the stall detector is off";
    (void)take_stall_reports();
    auto runtime = Runtime::create({.workers = 1, .name = "the held run time"});

    held::Release release;
    asio::post(runtime->context(), [&] { held::wait_outside_any_region(release); });
    std::vector<std::string> reports;
    const bool reported = eventually([&] {
        for (auto& report : take_stall_reports())
            reports.push_back(std::move(report));
        return !reports.empty();
    });
    release.let_go();
    ASSERT_TRUE(reported);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("the held run time"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("wait_outside_any_region"), std::string::npos) << reports[0];

    const struct {
        const char* name;
        std::function<void()> body;
    } not_stalls[] = {
        {"busy on a processor",
         [] {
             timespec start{}, now{};
             clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
             do {
                 clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
             } while ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 <
                      3 * kStallAfter.count());
         }},
        {"waiting inside a blocking region",
         [] {
             BlockingRegion region;
             std::this_thread::sleep_for(3 * kStallAfter);
         }},
        {"waiting inside a region entered after the monitor handed the role on",
         [] {
             // On a processor until the monitor lends the role on the handler's behalf.
             using detail::WorkerTrack;
             const auto lent = [] {
                 return (detail::tracked_worker->word.load() & WorkerTrack::kLentByMonitor) != 0;
             };
             const auto deadline = std::chrono::steady_clock::now() + kMustEnd;
             while (!lent() && std::chrono::steady_clock::now() < deadline)
                 std::this_thread::yield();
             BlockingRegion region;
             std::this_thread::sleep_for(3 * kStallAfter);
         }},
    };
    for (const auto& handler : not_stalls) {
        SCOPED_TRACE(handler.name);
        std::promise<void> done;
        asio::post(runtime->context(), [&] {
            handler.body();
            done.set_value();
        });
        done.get_future().wait();
        EXPECT_EQ(take_stall_reports(), std::vector<std::string>{});
        // Every role lent came back: one worker again.
        EXPECT_TRUE(eventually([&] { return runtime->worker_threads() == 1; }));
    }
}

// A steal source fed by the test: from `epoch` on, the host takes `thirds`/3 of the time of
// processor `pinned` (or, if not `its_own`, of every other processor). Only the monitor's
// thread reads it; what it served only grows, as /proc/stat's does.
namespace fed_steal {
std::atomic<std::int64_t> epoch{0};  // steady clock, nanoseconds; 0: nothing taken now
std::atomic<int> pinned{-1};
std::atomic<bool> its_own{true};
std::atomic<int> thirds{3};
std::atomic<std::int64_t> last_read{0};  // when the monitor last read it

detail::StealTimes read() {
    static detail::StealTimes taken;
    const std::chrono::nanoseconds now = std::chrono::steady_clock::now().time_since_epoch();
    taken.resize(static_cast<std::size_t>(get_nprocs_conf()));
    const auto from = std::max(std::chrono::nanoseconds(last_read.load()),
                               std::chrono::nanoseconds(epoch.load()));
    if (epoch.load() != 0 && now > from) {
        for (std::size_t processor = 0; processor < taken.size(); ++processor)
            if ((static_cast<int>(processor) == pinned.load()) == its_own.load())
                taken[processor] += (now - from) * thirds.load() / 3;
    }
    last_read = now.count();
    return taken;
}
}  // namespace fed_steal

// Time the host of a virtual machine took from a held worker's processor is not counted as
// blocked; time it took from other processors, or only part of the time, leaves a stall. (A
// worker in a plain wait stands in for one the host stopped: the scheduler's statistics count
// both as blocked.)
TEST(RuntimeStallDetector, DoesNotCountTimeTheHostTookFromTheWorkersProcessor) {
    if (!stall_detector_enabled()) GTEST_SKIP() << "the stall detector is off";
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const struct {
        const char* name;
        bool its_own;
        int thirds;
        bool stall;
    } cases[] = {
        {"the host took its processor all the time it was held", true, 3, false},
        {"the host took a third of its processor's time", true, 1, true},
        {"the host took every other processor all the time", false, 3, true},
    };
    detail::steal_source = fed_steal::read;
    struct Unfeed {
        ~Unfeed() { detail::steal_source = nullptr; }
    } unfeed;
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        if (!row.its_own && CPU_COUNT(&allowed) < 2) continue;  // no other processor to take
        (void)take_stall_reports();
        fed_steal::epoch = 0;
        fed_steal::its_own = row.its_own;
        fed_steal::thirds = row.thirds;
        auto runtime = Runtime::create({.workers = 1, .name = "the held run time"});
        // Its only worker on one processor from before the held handler, so that the monitor
        // sees it there throughout.
        asio::post(runtime->context(), [] {
            const int processor = sched_getcpu();
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(processor, &one);
            pthread_setaffinity_np(pthread_self(), sizeof one, &one);
            fed_steal::pinned = processor;
        });
        held::Release release;
        std::promise<void> done;
        asio::post(runtime->context(), [&] {
            fed_steal::epoch = std::chrono::steady_clock::now().time_since_epoch().count();
            held::wait_outside_any_region(release);
            done.set_value();
        });
        std::vector<std::string> reports;
        const bool decided = eventually([&] {
            for (auto& report : take_stall_reports())
                reports.push_back(std::move(report));
            if (!reports.empty() || row.stall) return !reports.empty();
            // Else until weighed as a stall, more than once, well past the threshold.
            const auto epoch = fed_steal::epoch.load();
            return epoch != 0 && fed_steal::last_read.load() >
                                     epoch + std::chrono::nanoseconds(3 * kStallAfter).count();
        });
        release.let_go();
        done.get_future().wait();
        for (auto& report : take_stall_reports())
            reports.push_back(std::move(report));
        EXPECT_TRUE(decided);
        ASSERT_EQ(reports.size(), row.stall ? 1u : 0u) << (reports.empty() ? "" : reports[0]);
        if (row.stall) {
            EXPECT_NE(reports[0].find("wait_outside_any_region"), std::string::npos) << reports[0];
            // Only a host that took the worker's own processor is named.
            EXPECT_EQ(reports[0].find("the virtual machine's host took") != std::string::npos,
                      row.its_own)
                << reports[0];
        }
    }
}

// The hook that lets the first held thread answer only once the next stack was asked for.
namespace late_answer {
std::atomic<int> asked{0};
std::atomic<held::Release*> answer{nullptr}, answered{nullptr};

void on_asked() {
    if (++asked != 2) return;
    answer.load()->let_go();
    held::Release& done = *answered.load();
    std::unique_lock lock(done.mutex);
    done.cv.wait(lock, [&] { return done.open; });
}
}  // namespace late_answer

// A held thread that takes the stack signal only after the reporter gave its request up and
// asked another thread for its stack: that late answer is not taken for the other's stack.
TEST(RuntimeStallDetector, ALateStackAnswerIsNotTakenForALaterRequest) {
    if (!stall_detector_enabled()) GTEST_SKIP() << "the stall detector is off";
    (void)take_stall_reports();
    held::Release answer, answered, release;
    late_answer::asked = 0;
    late_answer::answer = &answer;
    late_answer::answered = &answered;
    detail::stack_asked = late_answer::on_asked;
    auto late = Runtime::create({.workers = 1, .name = "the late run time"});
    auto held_runtime = Runtime::create({.workers = 1, .name = "the held run time"});
    struct LetGo {
        held::Release& answer;
        held::Release& release;
        ~LetGo() {
            answer.let_go();
            release.let_go();
            detail::stack_asked = nullptr;
        }
    } let_go{answer, release};

    asio::post(late->context(), [&] { held::answer_late(answer, answered, release); });
    ASSERT_TRUE(eventually([] { return late_answer::asked.load() == 1; }));
    asio::post(held_runtime->context(), [&] { held::wait_outside_any_region(release); });
    std::vector<std::string> reports;
    ASSERT_TRUE(eventually([&] {
        for (auto& report : take_stall_reports())
            reports.push_back(std::move(report));
        return reports.size() >= 2;
    }));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].find("the late run time"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("(the stack could not be taken)"), std::string::npos) << reports[0];
    EXPECT_NE(reports[1].find("the held run time"), std::string::npos) << reports[1];
    EXPECT_NE(reports[1].find("wait_outside_any_region"), std::string::npos) << reports[1];
    EXPECT_EQ(reports[1].find("answer_late"), std::string::npos) << reports[1];
}

TEST(RuntimeBlockingPool, GrowsOnDemandUpToItsCap) {
    constexpr std::size_t cap = 3;
    constexpr int jobs = 7;
    auto runtime = Runtime::create({.workers = 2, .max_blocking_threads = cap});
    EXPECT_EQ(runtime->blocking_threads(), 0u);  // no thread before the first job
    Gate gate;
    std::atomic<int> running{0}, peak{0}, done{0};
    std::vector<JoinHandle<void>> handles;
    for (int i = 0; i < jobs; ++i) {
        handles.push_back(runtime->spawn_with_handle(spawn_blocking([&] {
            int now = ++running;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            gate.pass();
            --running;
            ++done;
        })));
    }
    ASSERT_TRUE(eventually([&] { return running.load() == static_cast<int>(cap); }));
    EXPECT_EQ(runtime->blocking_threads(), cap);
    EXPECT_EQ(done.load(), 0);
    gate.open();
    for (auto& handle : handles)
        ASSERT_TRUE(handle.wait_for(kMustEnd).has_value());
    EXPECT_EQ(done.load(), jobs);
    EXPECT_EQ(peak.load(), static_cast<int>(cap));
    EXPECT_LE(runtime->blocking_threads(), cap);
}

TEST(RuntimeBlockingPool, ReusesAnIdleThread) {
    auto runtime = Runtime::create({.workers = 2});
    auto ids = runtime->block_on([]() -> asio::awaitable<std::vector<std::thread::id>> {
        std::vector<std::thread::id> ids;
        for (int i = 0; i < 5; ++i) {
            ids.push_back(co_await spawn_blocking([] { return std::this_thread::get_id(); }));
        }
        co_return ids;
    }());
    EXPECT_EQ(runtime->blocking_threads(), 1u);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), ids.front()), 5);
}

// Threads of this process now.
std::size_t process_threads() {
    return static_cast<std::size_t>(std::distance(
        std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// A pool thread that idles out while its run time goes on (as the process-wide ones always do)
// is left to nobody to join: it must not stay unjoined at exit, which ThreadSanitizer reports.
TEST(RuntimeBlockingPool, AThreadThatIdlesOutIsNotLeftUnjoinedAtExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto* runtime = new std::shared_ptr<Runtime>(
                Runtime::create({.workers = 1, .blocking_keep_alive = 1ms}));
            const std::size_t threads = process_threads();
            (*runtime)->block_on(spawn_blocking([] {}));
            if (!eventually([&] { return process_threads() == threads; })) std::_Exit(4);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeSpawnBlocking, FaultOfTheFunctionFaultsTheAwaitingTask) {
    auto task = spawn_with_handle([]() -> asio::awaitable<int> {
        co_return co_await spawn_blocking(
            []() -> int { throw std::runtime_error("disk on fire"); });
    }());
    auto result = task.wait();
    ASSERT_FALSE(result.ok());
    ASSERT_TRUE(result.error().is_panic());
    EXPECT_EQ(result.error().message.rfind("spawn_blocking failed", 0), 0u)
        << result.error().message;
    EXPECT_NE(result.error().message.find("disk on fire"), std::string::npos);
}

TEST(RuntimeAsyncMutex, WaitersAreServedInArrivalOrder) {
    auto runtime = Runtime::create({.workers = 4});
    AsyncMutex<std::vector<int>> mutex;
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder.has_value());
    EXPECT_FALSE(mutex.try_lock().has_value());

    // Lockers start one after another on one strand, so each has queued before the next starts.
    constexpr int lockers = 8;
    auto strand = runtime->make_strand();
    std::vector<std::future<void>> ends;
    for (int i = 0; i < lockers; ++i) {
        ends.push_back(asio::co_spawn(
            strand,
            [](AsyncMutex<std::vector<int>>& mutex, int i) -> asio::awaitable<void> {
                auto guard = co_await mutex.lock();
                guard->push_back(i);
                co_await sleep(std::chrono::microseconds(100 * (i % 3)));  // hold it a while
            }(mutex, i),
            asio::use_future));
    }
    drain(strand);  // every locker has run up to its first suspension: all are queued
    holder->release();
    for (auto& end : ends)
        ASSERT_EQ(end.wait_for(kMustEnd), std::future_status::ready);
    auto order = mutex.try_lock();
    ASSERT_TRUE(order.has_value());
    std::vector<int> expected(lockers);
    for (int i = 0; i < lockers; ++i)
        expected[i] = i;
    EXPECT_EQ(**order, expected);
}

TEST(RuntimeAsyncMutex, ReleasedLockPassesToTheWaiterNotToABargingTryLock) {
    AsyncMutex<int> mutex(0);
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder.has_value());
    Gate release;
    auto strand = shared_runtime()->make_strand();
    auto waiter = asio::co_spawn(
        strand,
        [](AsyncMutex<int>& mutex, Gate& release) -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            *guard = 1;
            co_await spawn_blocking([&] { release.pass(); });  // hold it until the test says
        }(mutex, release),
        asio::use_future);
    drain(strand);  // the waiter has run up to its first suspension: it is queued
    holder->release();
    // The lock was handed to the queued waiter at once; a newcomer cannot take it.
    EXPECT_TRUE(mutex.is_locked());
    EXPECT_FALSE(mutex.try_lock().has_value());
    release.open();
    ASSERT_EQ(waiter.wait_for(kMustEnd), std::future_status::ready);
    auto after = mutex.try_lock();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(**after, 1);
}

TEST(RuntimeAsyncMutex, TimedOutWaiterLeavesTheQueue) {
    AsyncMutex<int> mutex(0);
    auto holder = mutex.try_lock();
    auto got = block_on([](AsyncMutex<int>& mutex) -> asio::awaitable<bool> {
        auto guard = co_await timeout(10ms, mutex.lock());
        co_return guard.has_value();
    }(mutex));
    EXPECT_FALSE(got);
    holder->release();
    // The timed-out waiter did not take the lock with it.
    EXPECT_FALSE(mutex.is_locked());
    EXPECT_TRUE(mutex.try_lock().has_value());
}

// Which channel ends copy: senders of the many-sender channels and watch receivers; every end moves.
static_assert(std::is_copy_constructible_v<mpsc::Sender<int>> &&
              std::is_copy_constructible_v<broadcast::Sender<int>> &&
              std::is_copy_constructible_v<watch::Receiver<int>>);
static_assert(!std::is_copy_constructible_v<mpsc::Receiver<int>> &&
              !std::is_copy_constructible_v<broadcast::Receiver<int>> &&
              !std::is_copy_constructible_v<oneshot::Sender<int>> &&
              !std::is_copy_constructible_v<oneshot::Receiver<int>> &&
              !std::is_copy_constructible_v<watch::Sender<int>>);
static_assert(std::is_nothrow_move_constructible_v<broadcast::Receiver<int>> &&
              std::is_nothrow_move_assignable_v<oneshot::Sender<int>> &&
              std::is_nothrow_move_assignable_v<mpsc::Sender<int>>);

TEST(RuntimeBroadcast, LaggingReceiverLearnsHowManyItLostThenGetsTheOldest) {
    auto [tx, rx] = broadcast::channel<int>(4);
    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(tx.send(i), 1u);
    auto late = tx.subscribe();  // sees only what is sent from now on

    auto lagged = rx.try_recv();
    ASSERT_FALSE(lagged.ok());
    EXPECT_EQ(lagged.error().kind, broadcast::RecvError::Kind::Lagged);
    EXPECT_EQ(lagged.error().skipped, 6u);
    EXPECT_EQ(lagged.error().to_string(), "channel lagged by 6");
    for (int expected = 7; expected <= 10; ++expected) {
        auto value = rx.try_recv();
        ASSERT_TRUE(value.ok());
        EXPECT_EQ(*value, expected);
    }
    EXPECT_EQ(rx.try_recv().error().kind, broadcast::RecvError::Kind::Empty);
    EXPECT_EQ(late.try_recv().error().kind, broadcast::RecvError::Kind::Empty);

    EXPECT_EQ(tx.send(11), 2u);
    EXPECT_EQ(*late.try_recv(), 11);
    EXPECT_EQ(*rx.try_recv(), 11);
}

TEST(RuntimeBroadcast, AwaitingReceiversGetEveryValueThenClosed) {
    auto [tx, rx] = broadcast::channel<std::string>(16);
    auto collect =
        [](broadcast::Receiver<std::string> rx) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        for (;;) {
            auto value = co_await rx.recv();
            if (!value) {
                got.push_back(value.error().to_string());
                co_return got;
            }
            got.push_back(*value);
        }
    };
    auto first = spawn_with_handle(collect(std::move(rx)));
    auto second = spawn_with_handle(collect(tx.subscribe()));
    // Sends from a plain thread, without waiting.
    std::thread producer([tx = std::move(tx)]() mutable {
        (void)tx.send("a");
        (void)tx.send("b");
    });
    producer.join();  // the last sender is gone with the thread's copy
    std::vector<std::string> expected{"a", "b", "channel closed"};
    EXPECT_EQ(*first.wait(), expected);
    EXPECT_EQ(*second.wait(), expected);
}

TEST(RuntimeBroadcast, ValuesAreReleasedOnceEveryReceiverHasThem) {
    auto [tx, rx] = broadcast::channel<std::shared_ptr<int>>(8);
    auto dropper = tx.subscribe();
    auto payload = std::make_shared<int>(1);
    EXPECT_EQ(tx.send(payload), 2u);
    EXPECT_EQ(payload.use_count(), 2);
    EXPECT_TRUE(rx.try_recv().ok());
    EXPECT_EQ(payload.use_count(), 2);  // `dropper` has not taken it yet
    { auto gone = std::move(dropper); }
    EXPECT_EQ(payload.use_count(), 1);
    // Without receivers a send is dropped, not an error.
    { auto gone = std::move(rx); }
    EXPECT_EQ(tx.send(payload), 0u);
    EXPECT_EQ(payload.use_count(), 1);
}

// A stoppable receive takes what is there like `recv`; a stop wakes it where it waits and ends
// it without a value, and a value sent after the stop is never taken by it. Another receiver of
// the channel keeps waiting for its value.
TEST(RuntimeBroadcast, AStopEndsAWaitingReceiveWhichTakesNothingSentAfterIt) {
    using Item = Expected<int, broadcast::RecvError>;
    auto [tx, rx] = broadcast::channel<int>(8);
    std::stop_source stop;
    auto stoppable = [](broadcast::Receiver<int>& rx, std::stop_token stop) -> asio::awaitable<Item> {
        co_return co_await rx.recv(std::move(stop));
    };
    auto plain = [](broadcast::Receiver<int> rx) -> asio::awaitable<Item> { co_return co_await rx.recv(); };
    EXPECT_EQ(tx.send(1), 1u);
    EXPECT_EQ(*block_on(stoppable(rx, stop.get_token())), 1);

    auto stopped = spawn_with_handle(stoppable(rx, stop.get_token()));
    auto waiting = spawn_with_handle(plain(tx.subscribe()));
    stop.request_stop();
    auto result = stopped.wait();
    ASSERT_TRUE(result.ok() && !result->ok());
    EXPECT_EQ(result->error().kind, broadcast::RecvError::Kind::Empty);
    EXPECT_FALSE(waiting.is_finished());

    EXPECT_EQ(tx.send(2), 2u);
    EXPECT_EQ(*waiting.wait().value(), 2);
    EXPECT_EQ(block_on(stoppable(rx, stop.get_token())).error().kind, broadcast::RecvError::Kind::Empty);
    EXPECT_EQ(rx.position(), 1u);
    EXPECT_EQ(tx.position(), 2u);
}

// Receivers parked in `recv` are aborted while a plain thread sends as fast as it can: each
// abort races with a send that resumes every parked receiver, and each waiter must be resumed,
// and freed, exactly once.
TEST(RuntimeBroadcast, ReceiversAbortedWhileValuesFlow) {
    auto [tx, rx] = broadcast::channel<int>(8);
    auto forever = [](broadcast::Receiver<int> rx) -> asio::awaitable<void> {
        for (;;)
            (void)co_await rx.recv();
    };
    std::atomic<bool> stop{false};
    std::thread producer([&stop, tx = tx]() mutable {
        for (int i = 0; !stop.load(); ++i)
            (void)tx.send(i);
    });
    std::vector<std::thread> togglers;
    for (int t = 0; t < 3; ++t) {
        togglers.emplace_back([&tx = tx, &forever] {
            for (int round = 0; round < 400; ++round) {
                auto handle = spawn_with_handle(forever(tx.subscribe()));
                std::this_thread::yield();
                handle.abort();
                ASSERT_TRUE(handle.wait_for(kMustEnd).has_value());
            }
        });
    }
    for (auto& toggler : togglers)
        toggler.join();
    stop.store(true);
    producer.join();
    EXPECT_EQ(tx.receiver_count(), 1u);  // only `rx` is left
}

// What a receive gave: the value, or the error's text.
std::string received_text(const Expected<int, broadcast::RecvError>& received) {
    return received.ok() ? std::to_string(*received) : received.error().to_string();
}

TEST(RuntimeBroadcastBlocking, ReceiverGetsTheLagTheValuesAndTheCloseWhileParked) {
    auto [tx, rx] = broadcast::channel<int>(4);
    std::stop_source stop;
    for (int i = 1; i <= 6; ++i)
        (void)tx.send(i);
    std::vector<std::string> seen;
    for (int k = 0; k < 5; ++k)
        seen.push_back(received_text(rx.blocking_recv(stop.get_token())));
    EXPECT_EQ(seen, (std::vector<std::string>{"channel lagged by 2", "3", "4", "5", "6"}));

    // Parked before the next value and before the close: woken by each.
    auto receive = [&rx = rx, &stop] { return received_text(rx.blocking_recv(stop.get_token())); };
    auto next = std::async(std::launch::async, receive);
    EXPECT_EQ(next.wait_for(5ms), std::future_status::timeout);
    (void)tx.send(7);
    EXPECT_EQ(next.get(), "7");
    auto last = std::async(std::launch::async, receive);
    EXPECT_EQ(last.wait_for(5ms), std::future_status::timeout);
    { auto gone = std::move(tx); }
    EXPECT_EQ(last.get(), "channel closed");
}

TEST(RuntimeBroadcastBlocking, StopWakesAParkedReceiverAndAnEarlierStopTakesNothing) {
    auto [tx, rx] = broadcast::channel<int>(4);
    std::stop_source stop;
    auto parked = std::async(std::launch::async, [&rx = rx, token = stop.get_token()] {
        return received_text(rx.blocking_recv(token));
    });
    EXPECT_EQ(parked.wait_for(5ms), std::future_status::timeout);
    stop.request_stop();
    EXPECT_EQ(parked.get(), "channel empty");

    (void)tx.send(1);
    EXPECT_EQ(received_text(rx.blocking_recv(stop.get_token())), "channel empty");
    EXPECT_EQ(received_text(rx.try_recv()), "1");  // still there for the next receive
}

TEST(RuntimeBroadcastBlocking, AsyncAndBlockingReceiversOfOneChannelGetEveryValue) {
    constexpr int kValues = 2000;
    auto [tx, rx] = broadcast::channel<int>(kValues);  // no lag: every value is retained
    auto collect_async = [](broadcast::Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        for (;;) {
            auto value = co_await rx.recv();
            if (!value) co_return got;
            got.push_back(*value);
        }
    };
    auto collect_blocking = [](broadcast::Receiver<int> rx) {
        std::stop_source never;
        std::vector<int> got;
        for (auto value = rx.blocking_recv(never.get_token()); value;
             value = rx.blocking_recv(never.get_token()))
            got.push_back(*value);
        return got;
    };
    auto first_async = spawn_with_handle(collect_async(std::move(rx)));
    auto second_async = spawn_with_handle(collect_async(tx.subscribe()));
    auto first_blocking = std::async(std::launch::async, collect_blocking, tx.subscribe());
    auto second_blocking = std::async(std::launch::async, collect_blocking, tx.subscribe());
    std::thread producer([tx = std::move(tx)]() mutable {
        for (int i = 0; i < kValues; ++i) {
            (void)tx.send(i);
            if (i % 16 == 0) std::this_thread::yield();  // let receivers park now and then
        }
    });
    producer.join();  // the last sender is gone with the thread's copy

    std::vector<int> expected(kValues);
    for (int i = 0; i < kValues; ++i)
        expected[i] = i;
    EXPECT_EQ(*first_async.wait(), expected);
    EXPECT_EQ(*second_async.wait(), expected);
    EXPECT_EQ(first_blocking.get(), expected);
    EXPECT_EQ(second_blocking.get(), expected);
}

// Blocking receivers are stopped while a plain thread sends as fast as it can: each stop races
// with a send that resumes every parked receiver; each waiter must be resumed exactly once and
// never touched after its thread has left.
TEST(RuntimeBroadcastBlocking, ReceiversStoppedWhileValuesFlow) {
    auto [tx, rx] = broadcast::channel<int>(8);
    std::atomic<bool> stop_sending{false};
    std::thread producer([&stop_sending, tx = tx]() mutable {
        for (int i = 0; !stop_sending.load(); ++i)
            (void)tx.send(i);
    });
    std::vector<std::thread> togglers;
    for (int t = 0; t < 3; ++t) {
        togglers.emplace_back([&tx = tx] {
            for (int round = 0; round < 300; ++round) {
                std::stop_source stop;
                std::thread receiver([rx = tx.subscribe(), token = stop.get_token()]() mutable {
                    while (rx.blocking_recv(token) || !token.stop_requested()) {
                    }
                });
                if (round % 2 == 0) std::this_thread::yield();
                stop.request_stop();
                receiver.join();
            }
        });
    }
    for (auto& toggler : togglers)
        toggler.join();
    stop_sending.store(true);
    producer.join();
    EXPECT_EQ(tx.receiver_count(), 1u);  // only `rx` is left
}

TEST(RuntimeMpsc, RefusalsSayWhyAndHandTheItemBack) {
    auto [tx, rx] = mpsc::channel<std::string>(2);
    EXPECT_TRUE(tx.try_send("one").ok());
    EXPECT_TRUE(tx.try_send("two").ok());
    auto full = tx.try_send("three");
    ASSERT_FALSE(full.ok());
    EXPECT_TRUE(full.error().is_full());
    EXPECT_EQ(full.error().to_string(), "no available capacity");
    EXPECT_EQ(full.error().value, "three");

    EXPECT_EQ(rx.try_recv(), "one");  // taking an item frees its place
    EXPECT_TRUE(tx.try_send("three").ok());

    { auto gone = std::move(rx); }
    auto closed = tx.try_send("four");
    ASSERT_FALSE(closed.ok());
    EXPECT_TRUE(closed.error().is_closed());
    EXPECT_EQ(closed.error().to_string(), "channel closed");
    EXPECT_EQ(closed.error().value, "four");
    EXPECT_TRUE(tx.is_closed());
}

TEST(RuntimeMpsc, ReceiverGetsItemsInOrderThenTheEnd) {
    auto [tx, rx] = mpsc::channel<int>(1024);
    auto consumer =
        spawn_with_handle([](mpsc::Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
            std::vector<int> got;
            while (auto item = co_await rx.recv())
                got.push_back(*item);
            co_return got;
        }(std::move(rx)));
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([tx, p]() mutable {
            for (int i = 0; i < 100; ++i)
                ASSERT_TRUE(tx.try_send(p * 1000 + i).ok());
        });
    }
    { auto gone = std::move(tx); }
    for (auto& producer : producers)
        producer.join();
    auto got = consumer.wait();
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 400u);
    // Each producer's items keep their order.
    for (int p = 0; p < 4; ++p) {
        std::vector<int> mine;
        for (int item : *got) {
            if (item / 1000 == p) mine.push_back(item % 1000);
        }
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        EXPECT_EQ(mine.size(), 100u);
    }
}

TEST(RuntimeWatch, ReceiversSeeTheLatestValueAndTheEnd) {
    auto [tx, rx] = watch::channel<int>(1);
    EXPECT_EQ(rx.borrow(), 1);
    EXPECT_FALSE(rx.has_changed());
    auto waiter =
        spawn_with_handle([](watch::Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
            std::vector<int> seen;
            while (co_await rx.changed())
                seen.push_back(rx.borrow());
            co_return seen;
        }(rx));
    EXPECT_TRUE(tx.send(2));
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow_and_update(), 2);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_EQ(tx.borrow(), 2);
    { auto gone = std::move(tx); }
    auto seen = waiter.wait();
    ASSERT_TRUE(seen.ok());
    // The waiter saw the newest value (it may have been woken once or not at all before the end).
    ASSERT_LE(seen->size(), 1u);
    if (!seen->empty()) {
        EXPECT_EQ(seen->front(), 2);
    }
}

TEST(RuntimeOneshot, DeliversOnceOrReportsTheMissingValue) {
    {
        auto [tx, rx] = oneshot::channel<std::string>();
        EXPECT_EQ(rx.try_recv().error().kind, oneshot::RecvError::Kind::Empty);
        EXPECT_TRUE(tx.send("done").ok());
        auto value = block_on(rx.recv());
        ASSERT_TRUE(value.ok());
        EXPECT_EQ(*value, "done");
    }
    {
        auto [tx, rx] = oneshot::channel<std::string>();
        auto waiting = spawn_with_handle(rx.recv());
        { auto gone = std::move(tx); }
        auto value = waiting.wait();
        ASSERT_TRUE(value.ok());
        ASSERT_FALSE(value->ok());
        EXPECT_EQ(value->error().kind, oneshot::RecvError::Kind::Closed);
    }
    {
        auto [tx, rx] = oneshot::channel<std::string>();
        { auto gone = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        auto refused = tx.send("late");
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), "late");
    }
}

TEST(RuntimeOneshot, WakeUpRacingACancellationResumesTheWaiterOnce) {
    // A send from another thread meets the waiter's time-out: the waiter is resumed exactly once,
    // whichever comes first, and the channel's list is never touched twice.
    auto runtime = Runtime::create({.workers = 2});
    for (int round = 0; round < 500; ++round) {
        auto [tx, rx] = oneshot::channel<int>();
        auto waiter = runtime->spawn_with_handle(
            [](oneshot::Receiver<int> rx) -> asio::awaitable<bool> {
                co_return (co_await timeout(std::chrono::microseconds(20),
                                            rx.recv()))
                    .has_value();
            }(std::move(rx)));
        std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
        (void)tx.send(round);
        ASSERT_TRUE(waiter.wait().ok());
    }
}

TEST(RuntimeTimeout, CancelsTheSlowOperationAndKeepsTheQuickOne) {
    auto outcome = block_on([]() -> asio::awaitable<std::pair<bool, std::optional<int>>> {
        bool slow_finished = co_await timeout(5ms, sleep(1h));
        auto quick = co_await timeout(kMustEnd, []() -> asio::awaitable<int> { co_return 9; }());
        co_return std::pair{slow_finished, quick};
    }());
    EXPECT_FALSE(outcome.first);
    EXPECT_EQ(outcome.second, 9);
}

TEST(RuntimeTimeout, OutputOfAnOperationThatFinishedAnywayIsKept) {
    // An operation that ignores cancellation ends after the deadline: its output is not lost.
    auto stubborn = []() -> asio::awaitable<int> {
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        co_await sleep(20ms);
        co_return 5;
    };
    EXPECT_EQ(block_on(timeout(1ms, stubborn())), 5);
}

TEST(RuntimeTimeout, AFaultBeforeTheDeadlineIsNotATimeOut) {
    auto failing = []() -> asio::awaitable<int> {
        co_await sleep(1ms);
        throw std::runtime_error("connection reset");
    };
    try {
        block_on(timeout(kMustEnd, failing()));
        FAIL() << "expected the fault";
    } catch (const std::runtime_error& fault) {
        EXPECT_STREQ(fault.what(), "connection reset");
    }
}

}  // namespace
}  // namespace orvia::runtime
