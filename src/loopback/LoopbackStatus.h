#pragma once

#include <cstdint>
#include <string>

namespace korvanel {

// What `GET /status` tells a trusted page about the running agent.
struct LoopbackStatus {
    bool ok = true;
    std::string name;
    std::string version;
    std::int64_t open = 0;
    std::int64_t recovery = 0;

    bool operator==(const LoopbackStatus&) const = default;
};

} // namespace korvanel
