// The hang watch of the tests: an expired watch names its work and ends the process; a stopped
// one does nothing.

#include "support/hangwatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qm::test {
namespace {

TEST(HangWatchDeathTest, AnExpiredWatchNamesTheWorkAndAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            setenv("PATH", "/nonexistent", 1); // no gdb: the watch says so and still aborts
            HangWatch watch;
            watch.start(std::chrono::seconds(1), "the stuck work");
            std::this_thread::sleep_for(std::chrono::seconds(60));
        },
        "hang watch: the stuck work still running after 1 s(.|\n)*gdb could not be started");
}

TEST(HangWatchDeathTest, AStoppedOrRestartedWatchNeverFires) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            HangWatch watch;
            watch.start(std::chrono::seconds(1), "short work");
            watch.stop();
            watch.start(std::chrono::seconds(1), "restarted work");
            watch.start(std::chrono::seconds(60), "restarted work");
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            watch.stop();
            watch.stop();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace qm::test
