// The parking place shared by the async primitives: a coroutine that cannot go on parks a waiter
// in its primitive's list; whoever changes the primitive's state (under its mutex) unlinks
// waiters and resumes them. Cancellation through the awaiting operation's cancellation slot
// unlinks the waiter and resumes it with `operation_aborted`, so time-outs and aborts compose with
// Asio's awaitable operators. Each waiter is resumed exactly once, on its own executor. A plain
// thread may park in the same list (`park_blocking`): it sleeps on a condition variable, and a
// stop request unlinks and resumes it the way a cancellation does for a coroutine.
#pragma once

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <utility>

namespace orvia::runtime::detail {

class Waiter {
  public:
    virtual ~Waiter() = default;
    // Resumes the parked party with `ec`. Called once, after the waiter has left its list.
    virtual void resume(std::error_code ec) = 0;

  private:
    friend class WaitList;
    Waiter* prev_ = nullptr;
    Waiter* next_ = nullptr;
    bool linked_ = false;
};

// An intrusive FIFO of parked waiters; guarded by the owning primitive's mutex.
class WaitList {
  public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    bool empty() const { return head_ == nullptr; }
    static bool linked(const Waiter& waiter) { return waiter.linked_; }

    void push_back(Waiter* waiter) {
        waiter->prev_ = tail_;
        waiter->next_ = nullptr;
        waiter->linked_ = true;
        (tail_ ? tail_->next_ : head_) = waiter;
        tail_ = waiter;
    }

    Waiter* pop_front() {
        Waiter* waiter = head_;
        if (waiter) remove(waiter);
        return waiter;
    }

    void remove(Waiter* waiter) {
        (waiter->prev_ ? waiter->prev_->next_ : head_) = waiter->next_;
        (waiter->next_ ? waiter->next_->prev_ : tail_) = waiter->prev_;
        waiter->prev_ = waiter->next_ = nullptr;
        waiter->linked_ = false;
    }

    // Unlinks every waiter into a detached chain, to be resumed after the lock is released.
    // Each waiter counts as unlinked from here on, so that a cancellation racing with the
    // resumption (it checks under the same lock) leaves the waiter to the chain.
    WaitList take_all() {
        WaitList all;
        all.head_ = std::exchange(head_, nullptr);
        all.tail_ = std::exchange(tail_, nullptr);
        for (Waiter* waiter = all.head_; waiter != nullptr; waiter = waiter->next_)
            waiter->linked_ = false;
        return all;
    }

    // Takes every waiter, releases `lock` (the lock that guards this list) and resumes them.
    template <class Lock>
    void wake_all(Lock& lock) {
        WaitList all = take_all();
        lock.unlock();
        all.resume_all({});
    }

    // Resumes every waiter of a detached chain (see `take_all`) with `ec`. A resumed waiter may
    // be freed at once on another thread: its successor is read first.
    void resume_all(std::error_code ec) {
        Waiter* waiter = std::exchange(head_, nullptr);
        tail_ = nullptr;
        while (waiter != nullptr) {
            Waiter* next = std::exchange(waiter->next_, nullptr);
            waiter->prev_ = nullptr;
            waiter->resume(ec);
            waiter = next;
        }
    }

    WaitList(WaitList&& other) noexcept
        : head_(std::exchange(other.head_, nullptr)), tail_(std::exchange(other.tail_, nullptr)) {}

  private:
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

// A parked completion handler: resumed on its associated executor, after its cancellation slot
// has been cleared, so that a late cancellation never reaches a finished waiter.
template <class Handler>
class AsyncWaiter final : public Waiter {
  public:
    explicit AsyncWaiter(Handler handler)
        : handler_(std::move(handler)),
          work_(asio::prefer(asio::get_associated_executor(handler_),
                             asio::execution::outstanding_work.tracked)),
          slot_(asio::get_associated_cancellation_slot(handler_)) {}

    // Lets a cancellation of the awaiting operation unlink this waiter from `list`.
    void arm_cancellation(std::mutex& mutex, WaitList& list) {
        if (!slot_.is_connected()) return;
        slot_.assign([this, &mutex, &list](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            std::unique_lock lock(mutex);
            if (!WaitList::linked(*this)) return;  // already being resumed
            list.remove(this);
            lock.unlock();
            resume(asio::error::operation_aborted);
        });
    }

    void resume(std::error_code ec) override {
        auto executor = work_;
        asio::post(executor, [self = std::unique_ptr<AsyncWaiter>(this), ec]() mutable {
            if (self->slot_.is_connected()) self->slot_.clear();
            Handler handler = std::move(self->handler_);
            self.reset();
            std::move(handler)(ec);
        });
    }

  private:
    Handler handler_;
    std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                       asio::execution::outstanding_work.tracked))>
        work_;
    asio::cancellation_slot slot_;
};

// Completes at once when `ready()` (called under `mutex`) holds; otherwise parks the caller in
// `list` until a state change resumes it (success) or its operation is cancelled
// (`operation_aborted`). A success means "look again", or, for hand-off primitives, "granted".
template <class Ready, class Token = asio::use_awaitable_t<>>
auto async_park(std::mutex& mutex, WaitList& list, Ready ready, Token&& token = {}) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [&mutex, &list](auto handler, Ready ready) {
            std::unique_lock lock(mutex);
            if (ready()) {
                lock.unlock();
                auto executor = asio::get_associated_executor(handler);
                asio::post(executor, [handler = std::move(handler)]() mutable {
                    std::move(handler)(std::error_code{});
                });
                return;
            }
            auto* waiter = new AsyncWaiter<decltype(handler)>(std::move(handler));
            waiter->arm_cancellation(mutex, list);
            list.push_back(waiter);
        },
        token, std::move(ready));
}

// A parked thread: sleeps until resumed. It lives on that thread's stack, so it is left alone
// once `resume` has released its mutex.
class BlockingWaiter final : public Waiter {
  public:
    void resume(std::error_code) override {
        std::lock_guard lock(mutex_);
        resumed_ = true;
        resumed_cv_.notify_one();
    }

    void wait() {
        std::unique_lock lock(mutex_);
        resumed_cv_.wait(lock, [this] { return resumed_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable resumed_cv_;
    bool resumed_ = false;
};

// The blocking twin of `async_park`: returns at once when `ready()` (called under `mutex`) holds;
// otherwise blocks the calling thread in `list` until a state change resumes it or `stop` is
// requested (also when it was requested before the call). Either way the caller looks again.
template <class Ready>
void park_blocking(std::mutex& mutex, WaitList& list, Ready ready, const std::stop_token& stop) {
    BlockingWaiter waiter;
    {
        std::lock_guard lock(mutex);
        if (ready()) return;
        list.push_back(&waiter);
    }
    // Runs at once, on this thread, when the stop was already requested. Its destructor waits
    // for a callback running on another thread, so `waiter` outlives every use of it.
    std::stop_callback on_stop(stop, [&] {
        std::unique_lock lock(mutex);
        if (!WaitList::linked(waiter)) return;  // already being resumed
        list.remove(&waiter);
        lock.unlock();
        waiter.resume(asio::error::operation_aborted);
    });
    waiter.wait();
}

}  // namespace orvia::runtime::detail
