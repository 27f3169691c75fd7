// The C++ tests' main: every test runs with the run times' stall detector on (unless switched
// off), and a stall reported while a test runs fails that test.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/monitor.hpp"

namespace {

class FailOnStall : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        (void)orvia::runtime::take_stall_reports();  // an earlier test's, reported already
    }
    void OnTestEnd(const testing::TestInfo&) override {
        for (const auto& report : orvia::runtime::take_stall_reports())
            ADD_FAILURE() << "a run time's worker was held outside a blocking region:\n" << report;
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Reports go to standard error unless the caller names a file; an empty name switches the
    // detector off, as in a user's process.
    setenv("ORVIA_STALL_REPORT", "-", 0);
    testing::InitGoogleTest(&argc, argv);
    // Appended last, it hears of a test's end first: the failure is counted before it is printed.
    testing::UnitTest::GetInstance()->listeners().Append(new FailOnStall);
    return RUN_ALL_TESTS();
}
