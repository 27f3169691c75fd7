// The asyncio bridge: a Python function that returns an awaitable hands its work (a coroutine) to
// `make_awaitable`, which returns a future of the caller's running asyncio loop at once. The work
// runs as a task on `awaitable_runtime`; its result reaches the future through the loop's
// `call_soon_threadsafe`:
//   - no value (`void`, `Unit`) gives (), `None` gives None, integers give int, any other value
//     converts as a return value does (convert.hpp);
//   - `Result<T>` holding an error gives RuntimeError with exactly the error's text;
//   - a fault (an exception) inside the work gives the bridge's AwaitableFault.
// Without a running loop the call raises RuntimeError. Cancelling the future aborts the work at
// its next suspension point (tasks that the work started are not stopped).
//
//     Ref mdns_stop_scan() {
//         return make_awaitable([]() -> asio::awaitable<Unit> { ...; co_return Unit{}; }());
//     }
//
// Take the arguments by value into the coroutine: the Python objects may go away meanwhile.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include "python/convert.hpp"
#include "python/py.hpp"
#include "runtime/runtime.hpp"

namespace orvia::python {

namespace detail {

// What the work produced, turned into a Python object under the interpreter lock: a value, or an
// exception to set on the future.
struct AwaitOutcome {
    std::function<Ref()> value;  // may raise (RuntimeError for an error result)
    std::string fault;           // set when the work faulted
};

// The loop and the future of one awaitable, and the way to complete the future from any thread.
class AwaitTarget : public std::enable_shared_from_this<AwaitTarget> {
  public:
    AwaitTarget(SharedRef loop, SharedRef future)
        : loop_(std::move(loop)), future_(std::move(future)) {}
    // Any thread, without waiting: one thread of the bridge's own takes the interpreter lock for
    // the completions in the order they came (nothing once the interpreter is finalising), so no
    // worker of a run time waits for the lock and a burst of completions takes it once.
    void complete(AwaitOutcome outcome);
    // Needs the interpreter lock.
    void complete_now(AwaitOutcome& outcome);

  private:
    SharedRef loop_;
    SharedRef future_;
};

// The text of a fault ("internal fault" when it carries none).
std::string describe_fault(std::exception_ptr error);

// Creates the future on the running loop (RuntimeError without one).
std::shared_ptr<AwaitTarget> new_await_target(Ref& future);
// Cancelling `future` aborts `task`.
void abort_on_cancel(PyObject* future, runtime::AbortHandle task);

template <class T>
asio::awaitable<void> run_awaitable(asio::awaitable<T> work, std::shared_ptr<AwaitTarget> target) {
    AwaitOutcome outcome;
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            outcome.value = [] { return to_python(Unit{}); };
        } else {
            auto value = std::make_shared<T>(co_await std::move(work));
            outcome.value = [value] { return to_python(std::move(*value)); };
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        const auto state = co_await asio::this_coro::cancellation_state;
        // Aborted because the future was cancelled: nothing to complete.
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        outcome.fault = describe_fault(error);
    }
    target->complete(std::move(outcome));
}

}  // namespace detail

// An awaitable whose future exists before its work: a function whose work has side effects at
// the call makes this first, so that without a running loop it raises before any of them.
class PendingAwaitable {
  public:
    // Needs the interpreter lock; RuntimeError without a running loop.
    PendingAwaitable() : target_(detail::new_await_target(future_)) {}

    // Starts `work` and returns the future.
    template <class T>
    Ref start(asio::awaitable<T> work) && {
        auto& runtime = *runtime::awaitable_runtime();
        auto handle =
            runtime.spawn_with_handle(detail::run_awaitable<T>(std::move(work), target_));
        detail::abort_on_cancel(future_.get(), handle.abort_handle());
        return std::move(future_);
    }

  private:
    Ref future_;
    std::shared_ptr<detail::AwaitTarget> target_;
};

// Needs the interpreter lock; returns the future.
template <class T>
Ref make_awaitable(asio::awaitable<T> work) {
    return PendingAwaitable().start(std::move(work));
}

// `runtime::block_on` for Python-facing functions: the interpreter lock is released while the
// calling thread waits, so workers that need it (log records, user callables) go on.
template <class T>
T block_on(asio::awaitable<T> future) {
    return without_gil([&]() -> T { return runtime::block_on(std::move(future)); });
}

}  // namespace orvia::python
