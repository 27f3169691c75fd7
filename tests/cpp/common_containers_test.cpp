#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "common/adaptive_mutex.hpp"
#include "common/ring_queue.hpp"
#include "proto/wire_table.hpp"

namespace orvia {
namespace {

// Random pushes and pops against std::deque, through many wraps and growths of the ring.
TEST(RingQueue, BehavesAsADequeAcrossWrapsAndGrowth) {
    RingQueue<int> ring;
    std::deque<int> reference;
    std::mt19937 rng(7);
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
        if (rng() % 3 != 0) {
            ring.push_back(next);
            reference.push_back(next++);
        } else {
            const std::size_t n = rng() % (reference.size() + 1);
            ring.pop_front(n);
            reference.erase(reference.begin(), reference.begin() + static_cast<std::ptrdiff_t>(n));
        }
        ASSERT_EQ(ring.size(), reference.size());
        if (!reference.empty()) {
            ASSERT_EQ(ring[0], reference.front());
            ASSERT_EQ(ring[ring.size() - 1], reference.back());
        }
    }
    for (std::size_t i = 0; i < reference.size(); ++i)
        EXPECT_EQ(ring[i], reference[i]);
    ring.clear();
    EXPECT_TRUE(ring.empty());
}

TEST(RingQueue, PoppedElementsReleaseWhatTheyHeld) {
    RingQueue<std::shared_ptr<int>> ring;
    auto held = std::make_shared<int>(1);
    for (int i = 0; i < 3; ++i)
        ring.push_back(held);
    ring.pop_front(2);
    EXPECT_EQ(held.use_count(), 2);
    ring.clear();
    EXPECT_EQ(held.use_count(), 1);
}

// Values up to the inline size and beyond it, in every order of assignment.
TEST(InlineBytes, HoldsShortAndLongValuesExactly) {
    using Bytes4 = proto::InlineBytes<4>;
    const std::vector<std::vector<std::uint8_t>> values = {
        {}, {1}, {1, 2, 3, 4}, {1, 2, 3, 4, 5}, std::vector<std::uint8_t>(300, 9), {7, 7}};
    Bytes4 held;
    for (const auto& value : values) {
        held = value;
        ASSERT_EQ(held.size(), value.size());
        EXPECT_EQ(held.empty(), value.empty());
        EXPECT_TRUE(std::ranges::equal(held, value));
        const Bytes4 copy = held;
        EXPECT_EQ(copy, held);
        EXPECT_TRUE(std::ranges::equal(std::span<const std::uint8_t>(copy), value));
    }
    EXPECT_NE(Bytes4({1, 2}), Bytes4({1, 3}));
    EXPECT_NE(Bytes4({1, 2}), Bytes4({1, 2, 3, 4, 5}));
}

// Threads that spin and threads that sleep (a holder that stays long sends the others past their
// spins) all exclude each other, and every unlock that leaves a sleeper wakes one.
TEST(AdaptiveMutex, ExcludesAndWakesSleepers) {
    AdaptiveMutex mutex;
    std::uint64_t counter = 0;  // guarded by `mutex`
    constexpr int kThreads = 4;
    constexpr int kIterations = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kIterations; ++i) {
                std::lock_guard lock(mutex);
                ++counter;
                if (t == 0 && i % 1000 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, std::uint64_t{kThreads} * kIterations);
    EXPECT_TRUE(mutex.try_lock());
    EXPECT_FALSE(mutex.try_lock());
    mutex.unlock();
}

}  // namespace
}  // namespace orvia
