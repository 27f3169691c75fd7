#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/quiet_thread.hpp"

namespace orvia {
namespace {

bool blocks(int number) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, number) == 1;
}

// Which of a few signals, quiet and not, this thread blocks.
std::vector<int> blocked_now() {
    std::vector<int> blocked;
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGCHLD, SIGPIPE})
        if (blocks(number)) blocked.push_back(number);
    return blocked;
}

TEST(QuietThread, LeavesTheProcesssSignalsToOtherThreadsAndItsCreatorAsItWas) {
    bool interrupt = false, terminate = false, hang_up = false, fault = true;
    quiet_thread([&] {
        interrupt = blocks(SIGINT);
        terminate = blocks(SIGTERM);
        hang_up = blocks(SIGHUP);
        fault = blocks(SIGSEGV);
    }).join();
    EXPECT_TRUE(interrupt);
    EXPECT_TRUE(terminate);
    EXPECT_TRUE(hang_up);
    EXPECT_FALSE(fault);  // a fault still reaches its handler
    EXPECT_FALSE(blocks(SIGINT));
}

// The application's code run on a thread of ours gets the application's mask, and leaves the
// thread quiet whatever it did to the mask meanwhile.
TEST(QuietThread, RunsTheApplicationsCodeWithTheApplicationsMaskAndThenIsQuietAgain) {
    ASSERT_TRUE(blocked_now().empty()) << "the test's main thread must take these signals";
    record_application_signals();
    const std::vector<int> application = blocked_now();
    const std::vector<int> quiet = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGCHLD};
    struct Case {
        std::string name;
        std::function<void()> in_scope;  // what the application's code does to the mask
    };
    const auto change = [](int how, int number) {
        return [=] {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, number);
            pthread_sigmask(how, &set, nullptr);
        };
    };
    const std::vector<Case> cases = {
        {"leaves the mask alone", [] {}},
        {"unblocks SIGCHLD", change(SIG_UNBLOCK, SIGCHLD)},
        {"blocks SIGTERM", change(SIG_BLOCK, SIGTERM)},
        {"blocks SIGPIPE", change(SIG_BLOCK, SIGPIPE)},
    };
    for (const auto& c : cases) {
        std::vector<int> own, inside, nested, after_nested, child, after;
        quiet_thread([&] {
            own = blocked_now();
            {
                ApplicationSignals signals;
                inside = blocked_now();
                quiet_thread([&] { child = blocked_now(); }).join();
                {
                    ApplicationSignals inner;  // a nested scope changes nothing
                    c.in_scope();
                    nested = blocked_now();
                }
                after_nested = blocked_now();
            }
            after = blocked_now();
        }).join();
        EXPECT_EQ(own, quiet) << c.name;
        EXPECT_EQ(inside, application) << c.name;
        EXPECT_EQ(after_nested, nested) << c.name;
        EXPECT_EQ(child, own) << c.name << ": a thread started in the scope starts quiet";
        EXPECT_EQ(after, own) << c.name;
    }
}

// An application's thread (one that calls into the module) keeps its mask as it is.
TEST(QuietThread, LeavesTheMaskOfAnotherThreadAlone) {
    record_application_signals();
    std::vector<int> before, inside;
    std::thread([&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        before = blocked_now();
        ApplicationSignals signals;
        inside = blocked_now();
    }).join();
    EXPECT_EQ(before, std::vector<int>{SIGUSR1});
    EXPECT_EQ(inside, before);
}

// A signal sent to the process while the main thread holds it back (as it does for a moment while
// it starts a thread) waits for the main thread: a scope on a thread of ours does not take it.
TEST(QuietThread, LeavesASignalPendingForTheProcessToTheApplicationsThreads) {
    record_application_signals();
    static std::atomic<int> taken{0};
    struct sigaction action = {}, previous = {};
    action.sa_handler = [](int) { taken.fetch_add(1); };
    sigaction(SIGUSR2, &action, &previous);
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
    kill(getpid(), SIGUSR2);
    bool held = false;
    std::vector<int> inside;
    quiet_thread([&] {
        ApplicationSignals signals;
        held = blocks(SIGUSR2);
        inside = blocked_now();
    }).join();
    EXPECT_TRUE(held);
    EXPECT_TRUE(inside.empty());  // the signals not pending are the application's
    EXPECT_EQ(taken.load(), 0);
    pthread_sigmask(SIG_UNBLOCK, &usr2, nullptr);
    EXPECT_EQ(taken.load(), 1);
    sigaction(SIGUSR2, &previous, nullptr);
}

// A child forked from a thread of ours (a callable that forks) has that thread alone: it takes the
// process's signals with the application's mask, in a scope or out of one. The end of a scope it
// was forked in ends the child (status 0): what follows on that thread is its parent's work.
TEST(QuietThread, AChildForkedFromAThreadOfOursTakesTheApplicationsSignals) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not support fork in a process with threads";
#endif
    ASSERT_TRUE(blocked_now().empty()) << "the test's main thread must take these signals";
    record_application_signals();
    for (const bool in_scope : {false, true}) {
        int status = -1;
        quiet_thread([&] {
            std::optional<ApplicationSignals> scope;
            if (in_scope) scope.emplace();
            const pid_t pid = ::fork();
            if (pid == 0) {
                if (!blocked_now().empty()) _exit(1);
                scope.reset();
                _exit(in_scope ? 2 : 0);
            }
            waitpid(pid, &status, 0);
        }).join();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "in a scope: " << in_scope;
    }
}

// The end of a scope in the child that it forked exits with the status that the layer running the
// application's code gives (what that code's uncaught exit or exception asks for); the scope
// tells the child from the parent.
TEST(QuietThread, AChildForkedInAScopeExitsWithTheStatusItsEndGives) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not support fork in a process with threads";
#endif
    record_application_signals();
    on_forked_child_end([] { return 7; });
    int status = -1;
    bool forked_in_parent = true;
    quiet_thread([&] {
        ApplicationSignals scope;
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!scope.forked()) _exit(1);
            return;
        }
        forked_in_parent = scope.forked();
        waitpid(pid, &status, 0);
    }).join();
    on_forked_child_end(nullptr);
    EXPECT_FALSE(forked_in_parent);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

}  // namespace
}  // namespace orvia
