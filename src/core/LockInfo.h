#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvanel {

// The server's lock document: the lock identifier it issued, who holds the
// lock and its lifetime. Each member may be missing from an answer.
struct LockInfo {
    std::optional<std::string> lock;
    std::optional<std::string> owner;
    std::optional<std::int64_t> timeoutSeconds;

    bool operator==(const LockInfo&) const = default;
};

} // namespace korvanel
