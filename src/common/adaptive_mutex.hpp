// A mutex for short critical sections that several threads contend for: a locker first spins a
// little, since the holder is about to leave, and only then sleeps. A plain mutex puts a
// contending thread to sleep at once, and the sleep and wake-up cost far more than the section.
#pragma once

#include <mutex>

namespace orvia {

class AdaptiveMutex {
  public:
    void lock() {
        for (int attempt = 0; attempt < kSpins; ++attempt) {
            if (mutex_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

  private:
    static constexpr int kSpins = 200;
    std::mutex mutex_;
};

}  // namespace orvia
