// Watch channel: one sender publishes the latest value; receivers read it at any time and can
// wait until a value newer than the last one they saw arrives.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/wait_list.hpp"

namespace orvia::runtime::watch {

namespace detail {

template <class T>
struct State {
    template <class U>
    explicit State(U&& initial) : value(std::forward<U>(initial)) {}

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::size_t receivers = 0;
    runtime::detail::WaitList waiters;
};

}  // namespace detail

template <class T>
class Receiver;

// Publishing end (one per channel); dropping it closes the channel.
template <class T>
class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Replaces the value and wakes every waiting receiver, without waiting; returns whether any
    // receiver exists. Usable from any thread.
    bool send(T value) {
        auto& s = *state_;
        std::unique_lock lock(s.mutex);
        s.value = std::move(value);
        ++s.version;
        bool any = s.receivers > 0;
        auto waiters = s.waiters.take_all();
        lock.unlock();
        waiters.resume_all({});
        return any;
    }

    // A copy of the current value.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A new receiver that counts the current value as seen.
    Receiver<T> subscribe() const { return Receiver<T>(state_); }

  private:
    void release() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        state_->sender_alive = false;
        auto waiters = state_->waiters.take_all();
        lock.unlock();
        waiters.resume_all({});
        state_.reset();
    }

    std::shared_ptr<detail::State<T>> state_;
};

// Reading end; copies keep their own record of the last value seen.
template <class T>
class Receiver {
  public:
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        seen_ = state_->version;
    }
    Receiver(const Receiver& other) : Receiver(other.state_) { seen_ = other.seen_; }
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~Receiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }

    // A copy of the current value; does not mark it seen.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A copy of the current value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    // Whether a value newer than the last one seen is there.
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }

    // Waits (suspending the task) for a value newer than the last one seen and marks it seen:
    // true; false when the sender is gone and nothing newer came.
    asio::awaitable<bool> changed() {
        auto& s = *state_;
        co_await runtime::detail::async_park(s.mutex, s.waiters,
                                             [&] { return s.version != seen_ || !s.sender_alive; });
        std::lock_guard lock(s.mutex);
        if (s.version == seen_) co_return false;
        seen_ = s.version;
        co_return true;
    }

  private:
    std::shared_ptr<detail::State<T>> state_;
    std::uint64_t seen_ = 0;
};

// A channel holding `initial`, with its sender and a first receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
    auto state = std::make_shared<detail::State<T>>(std::move(initial));
    Receiver<T> receiver(state);
    return {Sender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace orvia::runtime::watch
