// A mutex for short critical sections that several threads contend for: a locker first spins a
// little, since the holder is about to leave, and only then sleeps. A plain mutex puts a
// contending thread to sleep at once, and the sleep and wake-up cost far more than the section.
// A spinning locker only reads the lock's word until it looks free, so that it does not take the
// word's cache line from the holder, and an unlock wakes a sleeper only when one may be waiting.
#pragma once

#include <atomic>

namespace orvia {

class AdaptiveMutex {
  public:
    void lock() {
        if (try_lock()) return;
        for (int spin = 0; spin < kSpins; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            if (state_.load(std::memory_order_relaxed) == kFree && try_lock()) return;
        }
        // Sleep, marking the lock as wanted; whoever takes it this way leaves the mark.
        while (state_.exchange(kWanted, std::memory_order_acquire) != kFree)
            state_.wait(kWanted, std::memory_order_relaxed);
    }
    bool try_lock() {
        int expected = kFree;
        return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void unlock() {
        if (state_.exchange(kFree, std::memory_order_release) == kWanted) state_.notify_one();
    }

  private:
    static constexpr int kFree = 0;
    static constexpr int kHeld = 1;    // held, nobody sleeps
    static constexpr int kWanted = 2;  // held, a locker may sleep
    static constexpr int kSpins = 200;
    std::atomic<int> state_{kFree};
};

}  // namespace orvia
