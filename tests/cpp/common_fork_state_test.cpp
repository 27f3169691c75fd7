#include "common/fork_state.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsp/channel_filters.hpp"
#include "dsp/fft.hpp"
#include "log/log.hpp"
#include "support/log_capture.hpp"

namespace orvia {
namespace {

// A sink that accepts everything and keeps nothing.
class NullSink final : public log::Sink {
  public:
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Record&) override {}
};

std::vector<double> sine(std::size_t n) {
    std::vector<double> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = std::sin(0.1 * static_cast<double>(i));
    return samples;
}

// How a child forked from `pid`'s process ended: its exit status, or -1 once it took longer
// than the bound that turns a hang into a failure (it is killed then).
int wait_bounded(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct BusyLockCase {
    std::string name;
    std::function<void()> hammer;  // run in a loop by the parent's threads
    std::function<void()> child;   // what a forked child runs at once
};

// Threads of the parent take a process-wide lock over and over while the test forks; each child
// takes the same lock at once. A lock held at the fork by a thread the child does not have would
// hang the child.
TEST(ForkState, AChildForkedWhileOtherThreadsHoldALockTakesItAtOnce) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not support fork in a process with threads";
#elif defined(__SANITIZE_ADDRESS__)
    // Its allocator's locks are not held across forks: a child may find one taken by a thread
    // that allocated at the fork, where the C library's allocator would be free.
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe in a process with threads";
#endif
    const std::vector<double> samples = sine(4000);
    const std::vector<BusyLockCase> cases = {
        {"the log's sink registry",
         [] {
             auto sink = std::make_shared<NullSink>();
             log::add_sink(sink);
             (void)log::enabled(log::Level::Info, "orvia_sdk::test");
             log::remove_sink(sink.get());
         },
         [] {
             testing::LogCapture capture(log::Level::Info);
             log::info("orvia_sdk::test", "from the child");
             if (capture.messages(log::Level::Info) != std::vector<std::string>{"from the child"})
                 _exit(2);
         }},
        {"the channel filters' tables",
         [&] {
             std::vector<double> copy = samples;
             (void)dsp::remove_env_noise(copy, 3);
             (void)dsp::apply_eeg_filter(copy, 3);
             (void)dsp::set_env_noise_cfg(dsp::NoiseTypes::FIFTY_AND_SIXTY, 250.0);
         },
         [&] {
             std::vector<double> copy = samples;
             if (!dsp::remove_env_noise(copy, 3) || !dsp::apply_eeg_filter(copy, 3) ||
                 !dsp::remove_env_noise_sosfiltfilt(samples, 3))
                 _exit(2);
         }},
        {"the transforms' kept tables",
         [&] {
             for (std::size_t n : {1000, 960, 1024, 750, 600})
                 (void)dsp::calculate_fft_data(std::span(samples).first(n), 250.0);
         },
         [&] { (void)dsp::calculate_fft_data(std::span(samples).first(900), 250.0); }},
    };
    for (const auto& c : cases) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&] {
                while (!stop.load()) c.hammer();
            });
        }
        std::vector<int> ends;  // until the first child that fails
        for (int fork_number = 0; fork_number < 40 && (ends.empty() || ends.back() == 0);
             ++fork_number) {
            std::this_thread::sleep_for(std::chrono::microseconds(500 + 97 * fork_number % 700));
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                c.child();
                _exit(0);
            }
            ends.push_back(wait_bounded(pid));
        }
        stop = true;
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(ends, std::vector<int>(40, 0)) << c.name;
    }
}

}  // namespace
}  // namespace orvia
