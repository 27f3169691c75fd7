// Watch channel: one sender publishes the latest value; receivers read it at any time and can
// wait until a value newer than the last one they saw arrives.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/channel_handle.hpp"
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

// A receiver's share, with its cursor: the version of the last value it saw.
struct ReceiverShare {
    template <class T>
    static void acquire(State<T>& s, std::uint64_t& seen) {
        std::lock_guard lock(s.mutex);
        ++s.receivers;
        seen = s.version;
    }
    template <class T>
    static void release(State<T>& s, std::uint64_t) {
        std::lock_guard lock(s.mutex);
        --s.receivers;
    }
};

}  // namespace detail

template <class T>
class Receiver;

// Publishing end (one per channel); dropping it closes the channel.
template <class T>
class Sender
    : public runtime::detail::ChannelHandle<runtime::detail::SoleSender, detail::State<T>> {
    using Sender::ChannelHandle::state_;

  public:
    using Sender::ChannelHandle::ChannelHandle;

    // Replaces the value and wakes every waiting receiver, without waiting; returns whether any
    // receiver exists. Usable from any thread.
    bool send(T value) {
        auto& s = *state_;
        std::unique_lock lock(s.mutex);
        s.value = std::move(value);
        ++s.version;
        bool any = s.receivers > 0;
        s.waiters.wake_all(lock);
        return any;
    }

    // A copy of the current value.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A new receiver that counts the current value as seen.
    Receiver<T> subscribe() const { return Receiver<T>(state_); }
};

// Reading end; copies keep their own record of the last value seen.
template <class T>
class Receiver : public runtime::detail::ChannelHandle<detail::ReceiverShare, detail::State<T>,
                                                      std::uint64_t, true> {
    using Receiver::ChannelHandle::state_;
    // The version of the last value seen.
    using Receiver::ChannelHandle::cursor_;

  public:
    using Receiver::ChannelHandle::ChannelHandle;

    // A copy of the current value; does not mark it seen.
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // A copy of the current value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        cursor_ = state_->version;
        return state_->value;
    }

    // Whether a value newer than the last one seen is there.
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != cursor_;
    }

    // Waits (suspending the task) for a value newer than the last one seen and marks it seen:
    // true; false when the sender is gone and nothing newer came.
    asio::awaitable<bool> changed() {
        auto& s = *state_;
        co_await runtime::detail::async_park(
            s.mutex, s.waiters, [&] { return s.version != cursor_ || !s.sender_alive; });
        std::lock_guard lock(s.mutex);
        if (s.version == cursor_) co_return false;
        cursor_ = s.version;
        co_return true;
    }
};

// A channel holding `initial`, with its sender and a first receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
    auto state = std::make_shared<detail::State<T>>(std::move(initial));
    Receiver<T> receiver(state);
    return {Sender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace orvia::runtime::watch
