// A process-wide place for one optional callable (or any value) behind a reader-writer lock. The
// lock is held only while the value is stored or copied out, never while it is called, so a
// callable may replace or clear its own slot, and a setter never waits for a running call.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/leaked.hpp"

namespace orvia {

template <class F>
class Slot {
  public:
    // An empty `value` clears the slot. The previous value is released after the lock.
    void set(F value) {
        auto next = value ? std::make_shared<const F>(std::move(value)) : nullptr;
        std::unique_lock lock(mutex_);
        next.swap(value_);
        lock.unlock();
    }
    void clear() { set(F{}); }
    // The value, or null; the caller calls it with no lock held.
    std::shared_ptr<const F> get() const {
        std::shared_lock lock(mutex_);
        return value_;
    }
    // Copies nothing out, so it never releases the value (which may need a lock of its own).
    bool empty() const {
        std::shared_lock lock(mutex_);
        return value_ == nullptr;
    }
    // Calls the stored callable, if any, outside the lock.
    template <class... A>
    void operator()(A&&... args) const {
        if (auto callable = get()) (*callable)(std::forward<A>(args)...);
    }

  private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<const F> value_;
};

}  // namespace orvia

// Defines `Slot<F>& name()`: a slot created empty on first use and never destroyed.
#define ORVIA_DEFINE_SLOT(F, name)                                 \
    ::orvia::Slot<F>& name() {                                     \
        static auto& slot = ::orvia::leaked<::orvia::Slot<F>>();   \
        return slot;                                               \
    }
