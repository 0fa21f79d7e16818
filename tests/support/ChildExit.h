#pragma once

#include <chrono>
#include <optional>
#include <sys/types.h>

namespace korvanel::test {

// Waits for the child `pid` to exit, woken by the kernel through a pidfd
// rather than by polling; `failSafe` only bounds the wait. Returns the
// wait status once the child is reaped, or nothing when it is still running.
std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds failSafe);

} // namespace korvanel::test
