// One-shot channel: a single value from one sender to one receiver. The receiver learns when
// the sender is gone without sending.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/expected.hpp"
#include "runtime/channel_handle.hpp"
#include "runtime/wait_list.hpp"

namespace orvia::runtime::oneshot {

// The sender is gone without sending (text "channel closed"); or, for `try_recv`, nothing yet.
struct RecvError {
    enum class Kind { Empty, Closed };
    Kind kind = Kind::Closed;
    const char* to_string() const {
        return kind == Kind::Empty ? "channel empty" : "channel closed";
    }
};

namespace detail {

template <class T>
struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    runtime::detail::WaitList waiters;
};

// The receiver's share: once it is given up, a send hands its value back.
struct ReceiverShare {
    template <class T>
    static void release(State<T>& s, runtime::detail::NoCursor) {
        std::lock_guard lock(s.mutex);
        s.receiver_alive = false;
    }
};

}  // namespace detail

template <class T>
class Sender
    : public runtime::detail::ChannelHandle<runtime::detail::SoleSender, detail::State<T>> {
    using Sender::ChannelHandle::state_;

  public:
    using Sender::ChannelHandle::ChannelHandle;

    // Delivers `value` without waiting and uses the sender up; hands the value back when the
    // receiver is gone. Usable from any thread.
    Expected<void, T> send(T value) {
        auto state = std::move(state_);
        std::unique_lock lock(state->mutex);
        state->sender_alive = false;
        if (!state->receiver_alive) return Expected<void, T>(std::move(value));
        state->value.emplace(std::move(value));
        state->waiters.wake_all(lock);
        return {};
    }

    // Whether the receiver is gone.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }
};

template <class T>
class Receiver : public runtime::detail::ChannelHandle<detail::ReceiverShare, detail::State<T>> {
    using Receiver::ChannelHandle::state_;

  public:
    using Receiver::ChannelHandle::ChannelHandle;

    // Waits (suspending the task) for the value, or for the sender to go without sending.
    asio::awaitable<Expected<T, RecvError>> recv() {
        auto& s = *state_;
        co_await runtime::detail::async_park(s.mutex, s.waiters,
                                             [&] { return s.value || !s.sender_alive; });
        co_return try_recv();
    }

    // Takes the value if it has arrived; never waits.
    Expected<T, RecvError> try_recv() {
        auto& s = *state_;
        std::lock_guard lock(s.mutex);
        if (s.value) {
            T value = std::move(*s.value);
            s.value.reset();
            return value;
        }
        return RecvError{s.sender_alive ? RecvError::Kind::Empty : RecvError::Kind::Closed};
    }
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
    auto state = std::make_shared<detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace orvia::runtime::oneshot
