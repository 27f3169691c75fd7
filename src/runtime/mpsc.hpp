// Bounded multi-producer, single-consumer queue. Producers offer without waiting (`try_send`),
// from tasks or plain threads; a full or closed queue refuses the item and hands it back. The
// consumer waits for items in the order they were accepted; an item frees its place when taken.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/expected.hpp"
#include "runtime/channel_handle.hpp"
#include "runtime/wait_list.hpp"

namespace orvia::runtime::mpsc {

// Why an offer was refused; carries the refused item back.
template <class T>
struct TrySendError {
    enum class Kind {
        Full,    // the queue already holds `capacity` items
        Closed,  // the receiver is gone
    };
    Kind kind;
    T value;

    bool is_full() const { return kind == Kind::Full; }
    bool is_closed() const { return kind == Kind::Closed; }
    // "no available capacity" or "channel closed".
    std::string_view to_string() const {
        return kind == Kind::Full ? "no available capacity" : "channel closed";
    }
};

namespace detail {

template <class T>
struct State {
    explicit State(std::size_t capacity) : capacity(capacity) {}

    const std::size_t capacity;
    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    runtime::detail::WaitList waiters;  // the receiver, while it waits
};

// The receiver's share: giving it up closes the queue and drops the waiting items.
struct ReceiverShare {
    template <class T>
    static void release(State<T>& s, runtime::detail::NoCursor) {
        std::deque<T> dropped;  // destroyed after the lock is released
        std::lock_guard lock(s.mutex);
        s.receiver_alive = false;
        dropped.swap(s.items);
    }
};

}  // namespace detail

// Producing end; copies share the queue. The queue ends for the receiver once the last sender
// is gone and every item was taken.
template <class T>
class Sender : public runtime::detail::ChannelHandle<runtime::detail::CountedSender,
                                                    detail::State<T>, runtime::detail::NoCursor,
                                                    true> {
    using Sender::ChannelHandle::state_;

  public:
    using Sender::ChannelHandle::ChannelHandle;

    // Offers `value` without waiting: accepted, or refused as full or closed (item handed back).
    Expected<void, TrySendError<T>> try_send(T value) {
        auto& s = *state_;
        std::unique_lock lock(s.mutex);
        if (!s.receiver_alive)
            return TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)};
        if (s.items.size() >= s.capacity) {
            return TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)};
        }
        s.items.push_back(std::move(value));
        s.waiters.wake_all(lock);
        return {};
    }

    // Whether the receiver is gone (every later offer is refused as closed).
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }
};

// Consuming end (one per queue); dropping it closes the queue and drops the waiting items.
template <class T>
class Receiver : public runtime::detail::ChannelHandle<detail::ReceiverShare, detail::State<T>> {
    using Receiver::ChannelHandle::state_;

  public:
    using Receiver::ChannelHandle::ChannelHandle;

    // Waits (suspending the task) for the next item; empty once every sender is gone and the
    // queue is drained.
    asio::awaitable<std::optional<T>> recv() {
        auto& s = *state_;
        for (;;) {
            if (auto item = try_recv()) co_return item;
            {
                std::lock_guard lock(s.mutex);
                if (s.items.empty() && s.senders == 0) co_return std::nullopt;
            }
            co_await runtime::detail::async_park(
                s.mutex, s.waiters, [&] { return !s.items.empty() || s.senders == 0; });
        }
    }

    // Takes the next item if one is waiting; never waits.
    std::optional<T> try_recv() {
        auto& s = *state_;
        std::lock_guard lock(s.mutex);
        if (s.items.empty()) return std::nullopt;
        std::optional<T> item(std::move(s.items.front()));
        s.items.pop_front();
        return item;
    }

    // Refuses every later offer as closed; items already queued can still be taken.
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
    }
};

// A queue of at most `capacity` (at least 1) items, with its first sender and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) throw std::invalid_argument("queue capacity must be positive");
    auto state = std::make_shared<detail::State<T>>(capacity);
    Receiver<T> receiver(state);
    return {Sender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace orvia::runtime::mpsc
