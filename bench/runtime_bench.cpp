// Throughput of the run time's building blocks on `shared_runtime`: spawn + join round trips,
// spawn_blocking round trips, contended async-mutex hand-offs, and items per second through the
// broadcast channel and the bounded queue (a plain thread producing, one task consuming).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_mutex.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace orvia::runtime;
using Clock = std::chrono::steady_clock;

// Runs `body` once and prints `count` divided by its duration, with the note it returns.
template <class F>
void report(const char* what, int count, F body) {
    // The clock covers everything in the body: making the channel, starting tasks and threads, and
    // waiting for them to end.
    auto started = Clock::now();
    std::string note = body();
    double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    // Dividing by a double keeps fractions of a second: 20000 round trips in 0.5 s print as 40000
    // /s.
    std::printf("%-34s %10.0f /s  %s\n", what, count / seconds, note.c_str());
}

asio::awaitable<int> nothing() {
    co_return 1;
}

}  // namespace

int main() {
    constexpr int kRounds = 20000;
    constexpr int kItems = 1'000'000;

    report("spawn + join", kRounds, [] {
        // The next task starts only after the last one was joined, so this is the rate of one
        // round trip at a time, not of parallel spawning.
        block_on([]() -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i)
                (void)co_await spawn_with_handle(nothing()).join();
        }());
        return std::string();
    });

    report("spawn_blocking round trip", kRounds, [] {
        block_on([]() -> asio::awaitable<void> {
            for (int i = 0; i < kRounds; ++i)
                (void)co_await spawn_blocking([] { return 1; });
        }());
        return std::string();
    });

    constexpr int kLockers = 8;
    report("async mutex hand-off (8 tasks)", kRounds * kLockers, [] {
        // Each task takes the pointer as a coroutine parameter, which its frame keeps. A capture
        // would die with the temporary lambda while the task still runs.
        auto mutex = std::make_shared<AsyncMutex<long>>(0);
        std::vector<JoinHandle<void>> lockers;
        for (int t = 0; t < kLockers; ++t) {
            lockers.push_back(spawn_with_handle(
                [](std::shared_ptr<AsyncMutex<long>> mutex) -> asio::awaitable<void> {
                    // The guard is a temporary that lives to the end of the statement, so the lock
                    // is released after each increment and the other tasks get their turn.
                    for (int i = 0; i < kRounds; ++i)
                        ++*co_await mutex->lock();
                }(mutex)));
        }
        for (auto& locker : lockers)
            (void)locker.wait();
        return std::string();
    });

    // The rate counts the items sent; the note tells how many of them the consumer got.
    report("broadcast (capacity 16384)", kItems, [] {
        auto [tx, rx] = broadcast::channel<int>(16384);
        auto consumer = spawn_with_handle([](broadcast::Receiver<int> rx) -> asio::awaitable<long> {
            long received = 0;
            while (true) {
                auto value = co_await rx.recv();
                if (value) {
                    // An error other than Closed means lost items, and the loop reads on after it.
                    ++received;
                } else if (value.error().kind == broadcast::RecvError::Kind::Closed) {
                    co_return received;
                }
            }
        }(std::move(rx)));
        // The thread owns the sender, so the channel closes when the thread ends. A sender left in
        // this scope would keep the consumer waiting forever.
        std::thread producer([tx = std::move(tx)]() mutable {
            for (int i = 0; i < kItems; ++i)
                (void)tx.send(i);
        });
        producer.join();
        return "received " + std::to_string(*consumer.wait()) + ", the rest lost to lag";
    });

    report("bounded queue (capacity 1024)", kItems, [] {
        auto [tx, rx] = mpsc::channel<int>(1024);
        auto consumer = spawn_with_handle([](mpsc::Receiver<int> rx) -> asio::awaitable<long> {
            long received = 0;
            while (co_await rx.recv())
                ++received;
            co_return received;
        }(std::move(rx)));
        std::thread producer([tx = std::move(tx)]() mutable {
            for (int i = 0; i < kItems; ++i) {
                // An item is offered until it fits, so none is skipped when the consumer falls
                // behind.
                while (!tx.try_send(i))
                    std::this_thread::yield();  // full: offer again
            }
        });
        producer.join();
        return "received " + std::to_string(*consumer.wait());
    });
}
