#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace korvanel::test {

// Waits until `condition` holds, checking it again each time inotify reports
// that something in one of `directories` was created, written, renamed,
// removed or had its attributes changed. The watches are in place before the
// first check, so a change between a check and the wait is never missed.
// `failSafe` only bounds the wait. Returns the condition's last value.
bool untilChanged(const std::vector<std::filesystem::path>& directories,
                  const std::function<bool()>& condition, std::chrono::milliseconds failSafe);

} // namespace korvanel::test
