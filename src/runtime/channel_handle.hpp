// One end of a channel: its share of the channel's state, and for a receiver its cursor (how far
// it has read). `Share` says what holding a share means: `Share::acquire(State&, Cursor&)`, where
// present, takes one when an end is made from the state or copied; `Share::release(State&,
// Cursor)` gives it up, once, when the end is destroyed or assigned over. Moving an end hands its
// share and cursor over and leaves the source holding nothing.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace orvia::runtime::detail {

// The cursor of an end that does not read.
struct NoCursor {};

template <class Share, class State, class Cursor = NoCursor, bool copyable = false>
class ChannelHandle {
  public:
    // Takes a share of `state`; none when it is empty (a copy of a moved-from end).
    explicit ChannelHandle(std::shared_ptr<State> state) : state_(std::move(state)) {
        if constexpr (requires { Share::acquire(*state_, cursor_); }) {
            if (state_) Share::acquire(*state_, cursor_);
        }
    }
    // A new share that reads on from where `other` is.
    ChannelHandle(const ChannelHandle& other)
        requires copyable
        : ChannelHandle(other.state_) {
        cursor_ = other.cursor_;
    }
    ChannelHandle(ChannelHandle&& other) noexcept
        : state_(std::move(other.state_)), cursor_(other.cursor_) {}
    ChannelHandle& operator=(ChannelHandle other) noexcept {
        std::swap(state_, other.state_);
        std::swap(cursor_, other.cursor_);
        return *this;
    }
    ~ChannelHandle() {
        if (state_) Share::release(*state_, cursor_);
    }

  protected:
    std::shared_ptr<State> state_;
    Cursor cursor_{};
};

// The share of a sending end where copies count as senders: the last one gone wakes the waiting
// receivers so that they see the channel closed.
struct CountedSender {
    template <class State>
    static void acquire(State& s, NoCursor&) {
        std::lock_guard lock(s.mutex);
        ++s.senders;
    }
    template <class State>
    static void release(State& s, NoCursor) {
        std::unique_lock lock(s.mutex);
        if (--s.senders > 0) return;
        s.waiters.wake_all(lock);
    }
};

// The share of the one sending end of a channel: giving it up marks the sender gone and wakes
// the waiting receivers so that they see it.
struct SoleSender {
    template <class State>
    static void release(State& s, NoCursor) {
        std::unique_lock lock(s.mutex);
        s.sender_alive = false;
        s.waiters.wake_all(lock);
    }
};

}  // namespace orvia::runtime::detail
