#include "ChallengeHistory.h"

#include <algorithm>

namespace korvanel {

ChallengeHistory::ChallengeHistory(double ttlSeconds, int maxCount)
    : ttl_(ttlSeconds), maxCount_(static_cast<std::size_t>(std::max(maxCount, 0))) {}

bool ChallengeHistory::checkFreshAndRecord(std::string_view challenge,
                                           std::chrono::system_clock::time_point now) {
    std::lock_guard guard(lock_);
    pruneUnlocked(now);
    if (seen_.contains(challenge)) {
        return false;
    }
    seen_.emplace(std::string(challenge), now);
    return true;
}

std::size_t ChallengeHistory::size() const {
    std::lock_guard guard(lock_);
    return seen_.size();
}

void ChallengeHistory::pruneUnlocked(std::chrono::system_clock::time_point now) {
    // An entry exactly `ttl` old stays, and so does one recorded after `now`
    // (a clock that went backwards).
    std::erase_if(seen_, [&](const auto& entry) { return now - entry.second > ttl_; });
    while (seen_.size() > maxCount_) {
        const auto oldest =
            std::min_element(seen_.begin(), seen_.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
        seen_.erase(oldest);
    }
}

} // namespace korvanel
