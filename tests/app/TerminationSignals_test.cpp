/*
 * Checks that TerminationSignals delivers SIGTERM and SIGINT to its callback through the Qt event
 * loop while it lives, and puts back the earlier dispositions when it is destroyed.
 */
#include "TerminationSignals.h"

#include "QtTestApp.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace korvanel::test {
namespace {

TEST(TerminationSignals, termAndIntReachTheEventLoopAndTheOldHandlersComeBack) {
    qtApp();
    // Ignoring SIGTERM first gives a known earlier disposition to check after the handler is gone.
    ASSERT_NE(std::signal(SIGTERM, SIG_IGN), SIG_ERR);
    int received = 0;
    {
        TerminationSignals handler([&] { ++received; });
        ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
        // The callback runs from the event loop, so the loop has to be spun until the count rises.
        ASSERT_TRUE(runUntil([&] { return received == 1; }));
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        ASSERT_TRUE(runUntil([&] { return received == 2; }));
    }
    // Ignored again, as before: this signal must not end the test program.
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    // std::signal returns the disposition it replaces, which proves SIG_IGN came back.
    EXPECT_EQ(std::signal(SIGTERM, SIG_DFL), SIG_IGN);
    EXPECT_EQ(received, 2);
}

} // namespace
} // namespace korvanel::test
