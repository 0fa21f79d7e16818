#pragma once

#include <cstdint>
#include <mutex>

namespace korvanel {

// The session counts that the loopback status reports, as the last menu
// rebuild computed them. The main thread stores them; loopback worker threads
// read them. Both numbers always change together.
class LiveStatus {
  public:
    struct Counts {
        std::int64_t open = 0;
        std::int64_t recovery = 0;
        bool operator==(const Counts&) const = default;
    };

    Counts counts() const {
        std::lock_guard guard(lock_);
        return counts_;
    }
    void store(std::int64_t open, std::int64_t recovery) {
        std::lock_guard guard(lock_);
        counts_ = {open, recovery};
    }

  private:
    mutable std::mutex lock_;
    Counts counts_;
};

} // namespace korvanel
