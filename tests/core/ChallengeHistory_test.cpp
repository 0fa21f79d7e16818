#include "ChallengeHistory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using korvanel::ChallengeHistory;
using namespace std::chrono_literals;

namespace {

const auto start = std::chrono::system_clock::time_point{} + 1'700'000'000s;

TEST(ChallengeHistoryTest, AChallengeIsRefusedUntilItIsOlderThanTheTimeToLive) {
    ChallengeHistory history(300, 256);
    EXPECT_TRUE(history.checkFreshAndRecord("challenge-one", start));
    EXPECT_FALSE(history.checkFreshAndRecord("challenge-one", start + 10s));
    // Exactly the time to live old: still remembered.
    EXPECT_FALSE(history.checkFreshAndRecord("challenge-one", start + 300s));
    // One millisecond more: forgotten, and recorded afresh.
    EXPECT_TRUE(history.checkFreshAndRecord("challenge-one", start + 300s + 1ms));
    EXPECT_FALSE(history.checkFreshAndRecord("challenge-one", start + 300s + 2ms));
}

TEST(ChallengeHistoryTest, ChallengesAreComparedExactly) {
    ChallengeHistory history(300, 256);
    EXPECT_TRUE(history.checkFreshAndRecord("AbCdEf", start));
    EXPECT_TRUE(history.checkFreshAndRecord("abcdef", start));
    EXPECT_TRUE(history.checkFreshAndRecord("AbCdEf ", start));
    EXPECT_FALSE(history.checkFreshAndRecord("AbCdEf", start));
}

TEST(ChallengeHistoryTest, AnEntryFromTheFutureStaysAndIsStillARepeat) {
    ChallengeHistory history(300, 256);
    EXPECT_TRUE(history.checkFreshAndRecord("later", start + 1h));
    EXPECT_FALSE(history.checkFreshAndRecord("later", start));
    EXPECT_EQ(history.size(), 1u);
}

TEST(ChallengeHistoryTest, TheHistoryHoldsOneMoreThanMaxCountAndEvictsTheOldest) {
    ChallengeHistory history(300, 256);
    for (int i = 0; i < 257; ++i) {
        EXPECT_TRUE(history.checkFreshAndRecord("c" + std::to_string(i), start + i * 1ms));
    }
    EXPECT_EQ(history.size(), 257u);
    // Pruning runs first and brings the map back to 256, which forgets "c0";
    // the replay of "c0" therefore counts as fresh.
    EXPECT_TRUE(history.checkFreshAndRecord("c0", start + 300ms));
    EXPECT_EQ(history.size(), 257u);
    // "c1" was the oldest then and goes next, while "c2" is still there.
    EXPECT_FALSE(history.checkFreshAndRecord("c2", start + 301ms));
    EXPECT_TRUE(history.checkFreshAndRecord("c1", start + 302ms));
}

TEST(ChallengeHistoryTest, ExpiredEntriesGoBeforeTheCountIsConsidered) {
    ChallengeHistory history(1.5, 2);
    EXPECT_TRUE(history.checkFreshAndRecord("a", start));
    EXPECT_TRUE(history.checkFreshAndRecord("b", start + 1s));
    EXPECT_TRUE(history.checkFreshAndRecord("c", start + 1s));
    EXPECT_EQ(history.size(), 3u);
    // At +2s "a" is 2 s old and expires; "b" and "c" are 1 s old and stay.
    EXPECT_FALSE(history.checkFreshAndRecord("b", start + 2s));
    EXPECT_EQ(history.size(), 2u);
    EXPECT_TRUE(history.checkFreshAndRecord("a", start + 2s));
}

} // namespace
