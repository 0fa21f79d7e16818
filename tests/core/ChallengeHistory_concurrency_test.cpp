#include "ChallengeHistory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using korvanel::ChallengeHistory;

namespace {

// Many rounds of two threads presenting the same new challenge at once:
// exactly one of them may be answered true each time.
TEST(ChallengeHistoryConcurrencyTest, TwoThreadsWithTheSameChallengeGetExactlyOneTrue) {
    constexpr int rounds = 2000;
    // Room for every round, so that no challenge is evicted while the slower
    // thread still has to present it.
    ChallengeHistory history(300, rounds);
    const auto now = std::chrono::system_clock::now();
    std::vector<std::atomic<int>> accepted(rounds);
    std::atomic<int> ready{0};
    auto present = [&] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        for (int i = 0; i < rounds; ++i) {
            if (history.checkFreshAndRecord("challenge-" + std::to_string(i), now)) {
                accepted[i].fetch_add(1);
            }
        }
    };
    std::thread first(present);
    std::thread second(present);
    first.join();
    second.join();
    int wrong = 0;
    for (const auto& count : accepted) {
        wrong += count.load() == 1 ? 0 : 1;
    }
    EXPECT_EQ(wrong, 0);
}

} // namespace
