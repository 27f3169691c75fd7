#include <gtest/gtest.h>

#include <csignal>

#include "common/quiet_thread.hpp"

namespace orvia {
namespace {

bool blocks(int number) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, number) == 1;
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

}  // namespace
}  // namespace orvia
