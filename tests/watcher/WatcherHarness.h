#pragma once

#include "WatcherPool.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace korvanel::test {

using Clock = std::chrono::steady_clock;

// What the pool reported, and when.
struct Report {
    std::string kind; // "change" or "close"
    std::string sessionId;
    Clock::time_point at;
};

// Collects the pool's reports from whatever thread makes them.
class Reports {
  public:
    void add(std::string kind, const std::string& sessionId) {
        std::lock_guard lock(mutex_);
        reports_.push_back({std::move(kind), sessionId, Clock::now()});
    }

    // Waits until `deadline`, then returns everything reported so far.
    std::vector<Report> at(Clock::time_point deadline) {
        std::this_thread::sleep_until(deadline);
        std::lock_guard lock(mutex_);
        return reports_;
    }

  private:
    std::mutex mutex_;
    std::vector<Report> reports_;
};

// A pool on an io_context of the test's own, run by two threads so that the
// watchers of different sessions really run in parallel.
class PoolHarness {
  public:
    PoolHarness() : start(Clock::now()), pool(context.get_executor()) {
        pool.onChange([this](const std::string& id) { reports.add("change", id); });
        pool.onClose([this](const std::string& id) { reports.add("close", id); });
        for (auto& thread : threads) {
            thread = std::thread([this] { context.run(); });
        }
    }
    ~PoolHarness() {
        work.reset();
        context.stop();
        for (auto& thread : threads) {
            thread.join();
        }
    }
    PoolHarness(const PoolHarness&) = delete;
    PoolHarness& operator=(const PoolHarness&) = delete;

    // The poll ticks fall on whole seconds after the pool was made.
    Clock::time_point second(double seconds) const {
        return start +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    asio::io_context context{2};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    Reports reports;
    const Clock::time_point start;
    WatcherPool pool;
    std::thread threads[2];
};

inline double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The inodes that this process's inotify descriptors watch, as the kernel
// lists them in /proc/self/fdinfo.
inline std::set<unsigned long> watchedInodes() {
    std::set<unsigned long> inodes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) != "anon_inode:inotify") {
            continue;
        }
        // One line per watch: "inotify wd:1 ino:3c51a sdev:fe00000 mask:…".
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            const auto at = line.find(" ino:");
            if (line.starts_with("inotify ") && at != std::string::npos) {
                inodes.insert(std::stoul(line.substr(at + 5), nullptr, 16));
            }
        }
    }
    return inodes;
}

} // namespace korvanel::test
