#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

namespace korvanel {

// Answers, for every file of a watcher pool, whether another process holds it
// open, with one pass over the process table per poll tick however many files
// are watched: the first question about a tick scans for all registered
// files, later questions about the same tick reuse that pass. May be used
// from any thread.
class OpenerScanner {
  public:
    using Tick = std::chrono::steady_clock::time_point;

    void add(std::uint64_t token, const std::filesystem::path& file);
    void remove(std::uint64_t token);

    // Whether another process holds the file registered under `token`, as of
    // the scan for `tick`. False for an unknown token.
    bool held(std::uint64_t token, Tick tick);

  private:
    void scan();

    std::mutex mutex_;
    std::map<std::uint64_t, std::filesystem::path> files_;
    std::map<std::uint64_t, bool> held_; // result of the last scan
    std::optional<Tick> scannedFor_;
};

} // namespace korvanel
