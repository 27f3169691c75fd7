// Run times and tasks: two process-wide multi-thread run times (`shared_runtime`, and
// `awaitable_runtime` for the asyncio bridge), each a pool of worker threads around one
// io_context plus a capped, on-demand pool of blocking threads. Every thread of a run time has it
// as its "current run time"; `spawn`, `spawn_with_handle`, `spawn_blocking` and `block_on` use the
// calling thread's current run time, else `shared_runtime`. Every task runs on its own strand, so
// aborting it (a terminal cancellation emitted on that strand) is safe from any thread. A task
// may outlive its starter: give coroutines their arguments by value (or by shared ownership).
#pragma once

#include <cxxabi.h>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/expected.hpp"
#include "runtime/blocking_region.hpp"
#include "runtime/handler_hooks.hpp"
#include "runtime/wait_list.hpp"

namespace orvia::runtime {

class Runtime;
template <class T>
class JoinHandle;

// Why a task produced no output: it was aborted, or it ended with an exception (a fault). Only
// the fault's text travels: the exception object itself stays on the thread that caught it.
struct JoinError {
    enum class Kind { Cancelled, Panicked };
    Kind kind = Kind::Cancelled;
    std::string message;  // the fault's text; empty for a cancelled task

    bool is_cancelled() const { return kind == Kind::Cancelled; }
    bool is_panic() const { return kind == Kind::Panicked; }
    // "task was cancelled" or "task panicked: <fault text>".
    std::string to_string() const;
};

template <class T>
using JoinResult = Expected<T, JoinError>;

namespace detail {

class Monitor;

// A job of a blocking pool: `run` on a pool thread, then `complete` once that thread counts as
// idle again; a job destroyed without running was cancelled by the pool's shut-down.
class BlockingJob {
  public:
    virtual ~BlockingJob() = default;
    virtual void run() = 0;
    virtual void complete() = 0;
};

// State shared by a task and its handles: completion, waiters, abort signal.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
  public:
    explicit TaskCore(asio::any_io_executor strand) : strand_(std::move(strand)) {}
    virtual ~TaskCore() = default;

    // Requests cancellation at the task's next suspension point.
    void abort();
    bool is_finished() const;
    bool abort_requested() const { return abort_requested_.load(std::memory_order_acquire); }
    asio::cancellation_slot slot() { return signal_.slot(); }

    // Blocks the calling thread until the task has ended, at most until `deadline` when given,
    // in a blocking region.
    bool wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);

    // Parks the awaiting coroutine until the task has ended.
    asio::awaitable<void> wait_async();

  protected:
    // Marks the task ended (its result already stored) and wakes every waiter.
    void mark_finished();

  private:
    asio::any_io_executor strand_;
    asio::cancellation_signal signal_;  // touched only on `strand_`
    std::atomic<bool> abort_requested_{false};
    mutable std::mutex mutex_;
    std::condition_variable finished_cv_;
    WaitList waiters_;
    bool finished_ = false;
};

template <class T>
class TaskState final : public TaskCore {
  public:
    using TaskCore::TaskCore;

    void finish(JoinResult<T> result) {
        {
            std::lock_guard lock(result_mutex_);
            if (result_) return;
            result_.emplace(std::move(result));
        }
        mark_finished();
    }

    // The task's result; copied when it can be, else moved out (a second take then reports
    // the task as cancelled).
    JoinResult<T> take() {
        std::lock_guard lock(result_mutex_);
        if constexpr (std::is_void_v<T> || std::is_copy_constructible_v<T>) {
            return *result_;
        } else {
            if (!result_) return JoinError{};
            JoinResult<T> out = std::move(*result_);
            result_ = JoinResult<T>(JoinError{});
            return out;
        }
    }

  private:
    std::mutex result_mutex_;
    std::optional<JoinResult<T>> result_;
};

// The text of a caught fault: what() of a std::exception, else "unknown fault".
std::string describe_fault(std::exception_ptr error);
JoinError join_error_from(std::exception_ptr error, bool abort_requested);

// Finishes the task as cancelled when its frame is destroyed before it produced a result.
template <class T>
struct TaskFinisher {
    std::shared_ptr<TaskState<T>> state;
    ~TaskFinisher() { state->finish(JoinError{}); }
};

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, asio::awaitable<T> body) {
    TaskFinisher<T> finisher{state};
    if (state->abort_requested()) co_return;  // aborted before it first ran
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            state->finish(JoinResult<void>{});
        } else {
            state->finish(JoinResult<T>(co_await std::move(body)));
        }
    } catch (...) {
        state->finish(join_error_from(std::current_exception(), state->abort_requested()));
    }
}

}  // namespace detail

// Copyable handle that can only abort a task and ask whether it has ended.
class AbortHandle {
  public:
    AbortHandle() = default;
    explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
    // Cancels the task at its next suspension point; no effect on an ended task.
    void abort() const {
        if (core_) core_->abort();
    }
    // Whether the task has ended (normally, by a fault or by an abort).
    bool is_finished() const { return !core_ || core_->is_finished(); }

  private:
    std::shared_ptr<detail::TaskCore> core_;
};

// Handle of one spawned task. Dropping it detaches the task, which runs on.
template <class T>
class JoinHandle {
  public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&&) noexcept = default;
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;

    // Whether the handle refers to a task (false for a default-constructed or moved-from one).
    bool valid() const { return state_ != nullptr; }
    // Cancels the task at its next suspension point; it then ends with a cancelled join error.
    void abort() const {
        if (state_) state_->abort();
    }
    // Whether the task has ended (true for a handle without a task).
    bool is_finished() const { return !state_ || state_->is_finished(); }
    // A copyable handle that can abort the task and ask whether it has ended.
    AbortHandle abort_handle() const { return AbortHandle(state_); }

    // Waits (suspending the awaiting task) for the task's output or its join error.
    asio::awaitable<JoinResult<T>> join() const { return join_state(state_); }
    // Like `join`, but gives up after `limit` (empty result); the task itself runs on.
    template <class Rep, class Period>
    asio::awaitable<std::optional<JoinResult<T>>> join_for(
        std::chrono::duration<Rep, Period> limit) const;

    // Blocks the calling thread until the task has ended; for plain threads (not inside a task).
    JoinResult<T> wait() const {
        state_->wait_until(std::nullopt);
        return state_->take();
    }
    // Like `wait`, but gives up after `timeout` (empty result); the task itself runs on.
    template <class Rep, class Period>
    std::optional<JoinResult<T>> wait_for(std::chrono::duration<Rep, Period> timeout) const {
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::ceil<std::chrono::steady_clock::duration>(timeout);
        if (!state_->wait_until(deadline)) return std::nullopt;
        return state_->take();
    }

  private:
    static asio::awaitable<JoinResult<T>> join_state(std::shared_ptr<detail::TaskState<T>> state) {
        co_await state->wait_async();
        co_return state->take();
    }

    std::shared_ptr<detail::TaskState<T>> state_;
};

// A multi-thread run time: worker threads running one io_context, and a blocking pool.
class Runtime {
  public:
    struct Options {
        std::size_t workers = 0;  // 0: one per available processor
        std::size_t max_blocking_threads = 512;
        // Idle time before a blocking-pool thread, or a standby worker thread, ends.
        std::chrono::milliseconds blocking_keep_alive{10'000};
        std::string name = "a run time";  // how stall reports name it
    };

    // Builds a run time and starts its workers; throws std::system_error when threads cannot start.
    static std::shared_ptr<Runtime> create(Options options);
    static std::shared_ptr<Runtime> create() { return create(Options{}); }
    // Stops the io_context and joins every thread; blocking jobs are waited for, queued ones
    // dropped.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The run time of the calling thread (a worker or blocking-pool thread), else null.
    static Runtime* current();

    asio::io_context& context() { return context_; }
    const std::string& name() const { return name_; }
    // A new strand on this run time: the executor of one task.
    asio::any_io_executor make_strand() { return asio::make_strand(context_); }

    // Number of worker roles (the run time keeps them all while a worker is in a blocking region).
    std::size_t worker_count() const { return workers_; }
    std::size_t max_blocking_threads() const { return max_blocking_threads_; }
    // Blocking-pool threads alive now (busy or idle).
    std::size_t blocking_threads() const;
    // Threads running worker loops now: `worker_count`, plus one for a short while after each
    // blocked worker has taken its role back.
    std::size_t worker_threads() const;

    // Starts `task` on this run time and returns its join handle.
    template <class T>
    JoinHandle<T> spawn_with_handle(asio::awaitable<T> task) {
        auto strand = make_strand();
        auto state = std::make_shared<detail::TaskState<T>>(strand);
        asio::co_spawn(strand, detail::run_task<T>(state, std::move(task)),
                       asio::bind_cancellation_slot(state->slot(), asio::detached));
        return JoinHandle<T>(std::move(state));
    }
    // Starts `task` on this run time, detached.
    template <class T>
    void spawn(asio::awaitable<T> task) {
        (void)spawn_with_handle(std::move(task));
    }
    // Runs `future` on this run time and blocks the calling thread until it is done; returns its
    // output, or throws std::runtime_error with its fault's text. A worker of this run time hands
    // its role over meanwhile.
    template <class T>
    T block_on(asio::awaitable<T> future) {
        JoinResult<T> result = spawn_with_handle(std::move(future)).wait();
        if (!result) {
            const JoinError& error = result.error();
            throw std::runtime_error(error.is_panic() ? error.message : error.to_string());
        }
        if constexpr (!std::is_void_v<T>) return std::move(result).value();
    }
    // Queues `job` on the blocking pool, starting a new pool thread when none is idle and the cap
    // allows; otherwise the job waits for a free thread.
    void submit_blocking(std::unique_ptr<detail::BlockingJob> job);

  private:
    friend class BlockingRegion;
    friend class detail::Monitor;
    struct Threads;

    Runtime(Options options, std::size_t workers);
    // Starts a worker thread; false once the run time is being destroyed.
    bool start_worker();
    void worker_thread();
    // Runs handlers until the context stops (false) or this thread gives a surplus role back.
    bool worker_loop();
    void blocking_loop();
    // Lets a standby thread, else a new one, take the calling worker's role (false elsewhere, and
    // when an outer region lent it already); a role the monitor lent is taken over as it is.
    bool lend_worker_role() noexcept;
    void take_back_worker_role();
    // The monitor's lending on behalf of a worker that `handler` holds: false once that handler
    // has ended, the role is lent already, or no thread can take it.
    bool hand_on_role(detail::WorkerTrack& track, std::uint64_t handler) noexcept;
    // Hands the role to a standby thread, a thread about to give a role back, or a new thread.
    bool hand_role_locked() noexcept;
    // After a handler: takes back the role that the monitor handed on while it ran.
    void settle_after_handler(detail::WorkerTrack& track);

    std::size_t workers_;
    std::size_t max_blocking_threads_;
    std::chrono::milliseconds blocking_keep_alive_;
    std::string name_;
    // Workers that wait for a shared lock with their role lent (see `BlockingRegion::enter_queued`).
    std::atomic<int> queue_lenders_{0};
    asio::io_context context_;
    std::unique_ptr<Threads> threads_;
};

// Worker threads of each process-wide run time: one. A socket read, the parsing task it feeds
// and whatever that task hands on then run on the thread that the read woke, one wake-up per
// arriving chunk; with idle workers around, every hand-off would wake one, and waking an idle
// processor costs more than the work handed over. Code that may hold its thread for long (a
// user's callable, the interpreter lock) runs in a `BlockingRegion`, which lends the role to a
// standby thread meanwhile; blocking calls have the blocking pool.
inline constexpr std::size_t PROCESS_RUNTIME_WORKERS = 1;

// The process-wide run time for background work, built on first use and never shut down.
// Throws the build error on the first use that failed and on every later use.
const std::shared_ptr<Runtime>& shared_runtime();
// The run time of the asyncio bridge's awaitables, built on first use and never shut down.
const std::shared_ptr<Runtime>& awaitable_runtime();
// The calling thread's current run time, else `shared_runtime` (built if needed).
Runtime& current_or_shared();

// Starts `task` on the calling thread's run time (else `shared_runtime`), detached.
template <class T>
void spawn(asio::awaitable<T> task) {
    current_or_shared().spawn(std::move(task));
}

// Starts `task` on the calling thread's run time (else `shared_runtime`); returns its handle.
template <class T>
JoinHandle<T> spawn_with_handle(asio::awaitable<T> task) {
    return current_or_shared().spawn_with_handle(std::move(task));
}

// Blocks the calling thread until `future` is done on the calling thread's run time (else
// `shared_runtime`); returns its output or rethrows its fault. Never touches the interpreter lock.
template <class T>
T block_on(asio::awaitable<T> future) {
    return current_or_shared().block_on(std::move(future));
}

namespace detail {

// What a blocking call hands back to the task that awaits it.
template <class R>
struct BlockingOutcome {
    std::mutex mutex;
    WaitList waiters;
    bool done = false;
    std::optional<std::string> fault;
    std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
};

template <class R, class F>
class BlockingCall final : public BlockingJob {
  public:
    using Shared = BlockingOutcome<R>;

    BlockingCall(std::shared_ptr<Shared> shared, F function)
        : shared_(std::move(shared)), function_(std::move(function)) {}
    ~BlockingCall() override {
        if (!ran_) finish("task was cancelled");
    }

    void run() override {
        ran_ = true;
        try {
            if constexpr (std::is_void_v<R>) {
                function_();
                shared_->value.emplace();
            } else {
                shared_->value.emplace(function_());
            }
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended (pthread_exit): let it end
        } catch (...) {
            shared_->fault = describe_fault(std::current_exception());
        }
    }
    void complete() override { finish(std::nullopt); }

  private:
    void finish(std::optional<std::string> fault) {
        std::unique_lock lock(shared_->mutex);
        if (fault) shared_->fault = std::move(fault);
        shared_->done = true;
        shared_->waiters.wake_all(lock);
    }

    std::shared_ptr<Shared> shared_;
    F function_;
    bool ran_ = false;
};

}  // namespace detail

// Runs `function` on a blocking-pool thread of the calling thread's run time (else
// `shared_runtime`) and resumes with its result; the awaiting task is suspended, not blocked.
// A fault of `function` resurfaces as std::runtime_error "spawn_blocking failed: ...".
template <class F>
auto spawn_blocking(F function) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Call = detail::BlockingCall<R, F>;
    auto shared = std::make_shared<detail::BlockingOutcome<R>>();
    current_or_shared().submit_blocking(std::make_unique<Call>(shared, std::move(function)));
    co_await detail::async_park(shared->mutex, shared->waiters, [&s = *shared] { return s.done; });
    if (shared->fault) throw std::runtime_error("spawn_blocking failed: " + *shared->fault);
    if constexpr (!std::is_void_v<R>) co_return std::move(*shared->value);
}

// Suspends the awaiting task for `duration` (a timer of the task's run time).
template <class Rep, class Period>
asio::awaitable<void> sleep(std::chrono::duration<Rep, Period> duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> wrap_optional(asio::awaitable<T> operation) {
    co_return std::optional<T>(co_await std::move(operation));
}

// Races `operation` against a timer; the first to finish, by success or by a fault, wins and the
// other is cancelled. Returns the operation's outcome, or nothing when the time ran out first.
// An operation that completed anyway while the timer won still delivers its output (bytes read
// are never dropped).
template <class T, class Rep, class Period>
asio::awaitable<std::optional<T>> race_timer(std::chrono::duration<Rep, Period> limit,
                                             asio::awaitable<T> operation) {
    namespace ex = asio::experimental;
    auto executor = co_await asio::this_coro::executor;
    auto [order, operation_fault, value, timer_fault] =
        co_await ex::make_parallel_group(
            asio::co_spawn(executor, std::move(operation), ex::deferred),
            asio::co_spawn(executor, sleep(limit), ex::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    if (order[0] == 0 && operation_fault) std::rethrow_exception(operation_fault);
    if (!operation_fault) co_return std::move(value);
    if (timer_fault) std::rethrow_exception(timer_fault);  // cancelled from outside
    co_return std::nullopt;
}

}  // namespace detail

// Runs `operation` for at most `limit`: its output, or nothing when the time ran out first (the
// operation is then cancelled). A fault of the operation before the deadline is rethrown.
template <class T, class Rep, class Period>
asio::awaitable<std::optional<T>> timeout(std::chrono::duration<Rep, Period> limit,
                                          asio::awaitable<T> operation) {
    auto outcome = co_await detail::race_timer(limit, detail::wrap_optional(std::move(operation)));
    if (outcome) co_return std::move(*outcome);
    co_return std::nullopt;
}

// Like `timeout` for an operation without output: true when it finished in time.
template <class Rep, class Period>
asio::awaitable<bool> timeout(std::chrono::duration<Rep, Period> limit,
                              asio::awaitable<void> operation) {
    auto finished = [](asio::awaitable<void> operation) -> asio::awaitable<bool> {
        co_await std::move(operation);
        co_return true;
    };
    auto outcome = co_await detail::race_timer(limit, finished(std::move(operation)));
    co_return outcome.has_value();
}

template <class T>
template <class Rep, class Period>
asio::awaitable<std::optional<JoinResult<T>>> JoinHandle<T>::join_for(
    std::chrono::duration<Rep, Period> limit) const {
    return timeout(limit, join());
}

}  // namespace orvia::runtime
