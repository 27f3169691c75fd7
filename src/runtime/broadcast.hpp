// Broadcast channel: every receiver gets its own copy of every value sent after it subscribed.
// The channel retains the last `capacity` values; a receiver that falls further behind loses the
// oldest ones, learns how many on its next receive ("lagged by n"), and then goes on with the
// oldest value still retained. A value is released once every receiver has taken it.
#pragma once

#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "runtime/channel_handle.hpp"
#include "runtime/wait_list.hpp"

namespace orvia::runtime::broadcast {

struct RecvError {
    enum class Kind {
        Empty,   // nothing new yet (non-waiting receive, or a blocking one that was stopped)
        Lagged,  // `skipped` values were lost for this receiver
        Closed,  // every sender is gone and every value was taken
    };
    Kind kind;
    std::uint64_t skipped = 0;

    // "channel empty", "channel lagged by {skipped}" or "channel closed".
    std::string to_string() const {
        switch (kind) {
            case Kind::Empty:
                return "channel empty";
            case Kind::Lagged:
                return fmt::format("channel lagged by {}", skipped);
            case Kind::Closed:
                break;
        }
        return "channel closed";
    }
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct State {
    struct Slot {
        std::uint64_t position = 0;
        std::size_t unread = 0;  // receivers that still have to take the value
        std::optional<T> value;
    };

    explicit State(std::size_t capacity) : capacity(capacity) {}

    const std::size_t capacity;
    std::mutex mutex;
    std::vector<Slot> ring;  // grows up to `capacity` slots, then wraps
    std::uint64_t tail = 0;  // position of the next value sent
    std::size_t senders = 0;
    std::size_t receivers = 0;
    runtime::detail::WaitList waiters;
};

// A receiver's share, with its cursor: the position of the next value it takes.
struct ReceiverShare {
    template <class T>
    static void acquire(State<T>& s, std::uint64_t& next) {
        std::lock_guard lock(s.mutex);
        ++s.receivers;
        next = s.tail;
    }
    // Gives up the receiver's share of every value it has not taken.
    template <class T>
    static void release(State<T>& s, std::uint64_t next) {
        std::lock_guard lock(s.mutex);
        std::uint64_t first = s.tail > s.capacity ? std::max(next, s.tail - s.capacity) : next;
        for (std::uint64_t position = first; position < s.tail; ++position) {
            auto& slot = s.ring[position % s.capacity];
            if (slot.position == position && --slot.unread == 0) slot.value.reset();
        }
        --s.receivers;
    }
};

}  // namespace detail

// Sending end; copies share the channel. The channel closes when the last sender is gone.
template <class T>
class Sender : public runtime::detail::ChannelHandle<runtime::detail::CountedSender,
                                                    detail::State<T>, runtime::detail::NoCursor,
                                                    true> {
    using Sender::ChannelHandle::state_;

  public:
    using Sender::ChannelHandle::ChannelHandle;

    // Publishes `value` without waiting; returns how many receivers will see it. With no
    // receiver the value is dropped and 0 returned. Usable from any thread.
    std::size_t send(T value) {
        auto& s = *state_;
        std::unique_lock lock(s.mutex);
        if (s.receivers == 0) return 0;
        std::size_t index = s.tail % s.capacity;
        if (s.ring.size() <= index) s.ring.resize(index + 1);
        auto& slot = s.ring[index];
        slot.position = s.tail;
        slot.unread = s.receivers;
        slot.value.emplace(std::move(value));
        ++s.tail;
        std::size_t receivers = s.receivers;
        s.waiters.wake_all(lock);
        return receivers;
    }

    // A new receiver that sees every value sent from now on.
    Receiver<T> subscribe() const { return Receiver<T>(state_); }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

    // The position the next value sent will have (values are numbered from 0 in sending order).
    std::uint64_t position() const {
        std::lock_guard lock(state_->mutex);
        return state_->tail;
    }
};

// Receiving end: one cursor into the channel; move-only (use `resubscribe` for another).
template <class T>
class Receiver : public runtime::detail::ChannelHandle<detail::ReceiverShare, detail::State<T>,
                                                      std::uint64_t> {
    using Receiver::ChannelHandle::state_;
    // The position of the next value this receiver takes.
    using Receiver::ChannelHandle::cursor_;

  public:
    using Receiver::ChannelHandle::ChannelHandle;

    // Waits (suspending the task) for the next value; reports a lag or the closed channel.
    asio::awaitable<Expected<T, RecvError>> recv() {
        for (;;) {
            auto result = try_recv();
            if (result.ok() || result.error().kind != RecvError::Kind::Empty) co_return result;
            auto& s = *state_;
            co_await runtime::detail::async_park(
                s.mutex, s.waiters, [&] { return cursor_ != s.tail || s.senders == 0; });
        }
    }

    // Waits (blocking the calling thread) for the next value; reports a lag or the closed
    // channel. Once `stop` is requested it returns Empty at once, taking nothing. Async and
    // blocking receivers of one channel are woken by the same sends.
    Expected<T, RecvError> blocking_recv(const std::stop_token& stop) {
        for (;;) {
            if (stop.stop_requested()) return RecvError{RecvError::Kind::Empty};
            auto result = try_recv();
            if (result.ok() || result.error().kind != RecvError::Kind::Empty) return result;
            auto& s = *state_;
            runtime::detail::park_blocking(
                s.mutex, s.waiters, [&] { return cursor_ != s.tail || s.senders == 0; }, stop);
        }
    }

    // Waits (suspending the task) for the next value, like `recv`, until `stop` is requested:
    // from then on it returns Empty at once, taking nothing (the async twin of `blocking_recv`).
    asio::awaitable<Expected<T, RecvError>> recv(std::stop_token stop) {
        auto& s = *state_;
        // A stop wakes every waiting receiver of the channel; the others look again and wait on.
        std::stop_callback wake(stop, [&s] {
            std::unique_lock lock(s.mutex);
            s.waiters.wake_all(lock);
        });
        for (;;) {
            // Looked at under the channel's lock: a value sent after the stop was requested is
            // never taken.
            auto result = [&]() -> Expected<T, RecvError> {
                std::lock_guard lock(s.mutex);
                if (stop.stop_requested()) return RecvError{RecvError::Kind::Empty};
                return take_locked();
            }();
            if (result.ok() || result.error().kind != RecvError::Kind::Empty) co_return result;
            if (stop.stop_requested()) co_return result;
            co_await runtime::detail::async_park(s.mutex, s.waiters, [&] {
                return cursor_ != s.tail || s.senders == 0 || stop.stop_requested();
            });
        }
    }

    // Takes the next value if there is one; never waits.
    Expected<T, RecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    // The position of the next value this receiver takes (see `Sender::position`).
    std::uint64_t position() const { return cursor_; }

    // A new receiver of the same channel that sees every value sent from now on.
    Receiver resubscribe() const { return Receiver(state_); }

  private:
    // `try_recv` with the channel's lock held.
    Expected<T, RecvError> take_locked() {
        auto& s = *state_;
        if (cursor_ == s.tail) {
            return RecvError{s.senders == 0 ? RecvError::Kind::Closed : RecvError::Kind::Empty};
        }
        auto& slot = s.ring[cursor_ % s.capacity];
        if (slot.position != cursor_) {
            // Overwritten: skip to the oldest value still retained.
            std::uint64_t oldest = s.tail - s.capacity;
            std::uint64_t skipped = oldest - cursor_;
            cursor_ = oldest;
            return RecvError{RecvError::Kind::Lagged, skipped};
        }
        ++cursor_;
        if (--slot.unread == 0) {
            T value = std::move(*slot.value);
            slot.value.reset();
            return value;
        }
        return T(*slot.value);
    }
};

// A channel retaining `capacity` (at least 1) values, with its first sender and receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("broadcast channel capacity must be positive");
    auto state = std::make_shared<detail::State<T>>(capacity);
    Receiver<T> receiver(state);
    return {Sender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace orvia::runtime::broadcast
