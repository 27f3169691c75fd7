// A fair async mutex around a value: one holder at a time, waiters served in arrival order (a
// released lock passes straight to the longest waiter). Waiting suspends the task, never blocks
// its thread; a waiting task that is aborted or timed out leaves the queue.
#pragma once

#include <asio/awaitable.hpp>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/wait_list.hpp"

namespace orvia::runtime {

template <class T>
class AsyncMutex {
  public:
    // Exclusive access to the value; releases the lock when destroyed.
    class Guard {
      public:
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        // Releases the lock before the guard goes out of scope.
        void release() {
            if (owner_) std::exchange(owner_, nullptr)->unlock();
        }

      private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        AsyncMutex* owner_;
    };

    template <class... Args>
    explicit AsyncMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits (suspending the task) until the lock is granted, after every earlier waiter.
    asio::awaitable<Guard> lock() {
        if (auto guard = try_lock()) co_return std::move(*guard);
        co_await detail::async_park(mutex_, waiters_,
                                    [this] { return !std::exchange(locked_, true); });
        co_return Guard(this);
    }

    // Takes the lock when it is free (nobody holds or waits for it); never waits.
    std::optional<Guard> try_lock() {
        std::lock_guard lock(mutex_);
        if (locked_) return std::nullopt;
        locked_ = true;
        return Guard(this);
    }

    // Whether someone holds the lock now (a snapshot, for diagnostics and tests).
    bool is_locked() const {
        std::lock_guard lock(mutex_);
        return locked_;
    }

  private:
    // Hands the lock to the longest waiter, or frees it when nobody waits.
    void unlock() {
        std::unique_lock lock(mutex_);
        detail::Waiter* next = waiters_.pop_front();
        if (!next) {
            locked_ = false;
            return;
        }
        lock.unlock();
        next->resume({});
    }

    mutable std::mutex mutex_;
    detail::WaitList waiters_;
    bool locked_ = false;
    T value_;
};

}  // namespace orvia::runtime
