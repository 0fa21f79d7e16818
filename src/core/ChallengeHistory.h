#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace korvanel {

// The challenges that the loopback server has accepted recently, so that a
// captured open request cannot be replayed. Entries older than the time to
// live are forgotten, and when more than `maxCount` remain the oldest go
// first, which bounds memory under a flood of fresh challenges. Nothing is
// written to disk: after a restart the history starts empty.
class ChallengeHistory {
  public:
    ChallengeHistory(double ttlSeconds, int maxCount);

    ChallengeHistory(const ChallengeHistory&) = delete;
    ChallengeHistory& operator=(const ChallengeHistory&) = delete;

    // True when the challenge was not remembered and is now recorded at
    // `now`; false for a replay. Pruning, look-up and record happen under one
    // lock, so two callers with the same new challenge never both get true.
    // The caller passes the time; the history never reads a clock.
    bool checkFreshAndRecord(std::string_view challenge, std::chrono::system_clock::time_point now);

    // How many challenges are remembered right now.
    std::size_t size() const;

  private:
    void pruneUnlocked(std::chrono::system_clock::time_point now);

    const std::chrono::duration<double> ttl_;
    const std::size_t maxCount_;
    std::map<std::string, std::chrono::system_clock::time_point, std::less<>> seen_;
    mutable std::mutex lock_;
};

} // namespace korvanel
