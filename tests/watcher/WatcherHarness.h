#pragma once

// The watcher tests wait for the reports themselves, never for the clock:
// each wait is bounded only by a fail-safe timer. Two helpers make absence
// and tick counts testable without time windows:
// - a marker session in a pool on one thread: its change, made due after
//   whatever the test did, is reported after every report that this made due
//   (the debounce timers fire in the order they were set, on one thread);
// - a stepped pool whose handlers run on the test's thread only when the test
//   lets them, one poll tick at a time.

#include "TempDir.h"
#include "WatcherPool.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace korvanel::test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline constexpr auto failSafe = 30s;

// Short enough for quick tests, long enough that the few events of one write
// never straddle a debounce on a loaded machine. The proportions are the
// agent's: the debounce is longer than 1.4 ticks.
inline const DirectoryWatcher::Timing testTiming{250ms, 500ms, 50ms};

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
        arrived_.notify_all();
    }

    // Waits for the `nth` (from 1) report of `kind` about `sessionId`.
    Report await(const std::string& kind, const std::string& sessionId, size_t nth = 1) {
        std::unique_lock lock(mutex_);
        std::vector<Report> found;
        const bool arrived = arrived_.wait_for(lock, failSafe, [&] {
            found = matching(kind, sessionId);
            return found.size() >= nth;
        });
        if (!arrived) {
            throw std::runtime_error("fail-safe timer: no " + kind + " report for " + sessionId);
        }
        return found[nth - 1];
    }

    // Everything reported about `sessionId` so far, in order.
    std::vector<Report> about(const std::string& sessionId) {
        std::lock_guard lock(mutex_);
        return matching("", sessionId);
    }

  private:
    std::vector<Report> matching(const std::string& kind, const std::string& sessionId) const {
        std::vector<Report> found;
        std::copy_if(reports_.begin(), reports_.end(), std::back_inserter(found),
                     [&](const Report& r) {
                         return r.sessionId == sessionId && (kind.empty() || r.kind == kind);
                     });
        return found;
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Report> reports_;
};

inline std::vector<std::string> kinds(const std::vector<Report>& reports) {
    std::vector<std::string> list;
    for (const auto& report : reports) {
        list.push_back(report.kind);
    }
    return list;
}

// A pool on an io_context of the test's own, run by `threads` threads, with a
// marker session in a directory of its own.
class PoolHarness {
  public:
    explicit PoolHarness(int threads = 1, DirectoryWatcher::Timing timing = testTiming)
        : pool(context.get_executor(), timing) {
        pool.onChange([this](const std::string& id) { reports.add("change", id); });
        pool.onClose([this](const std::string& id) { reports.add("close", id); });
        for (int i = 0; i < threads; ++i) {
            threads_.emplace_back([this] { context.run(); });
        }
        writeFile(marker_, "0");
        pool.watch(markerDir_.path(), marker_, markerId);
    }
    ~PoolHarness() {
        work.reset();
        context.stop();
        for (auto& thread : threads_) {
            thread.join();
        }
    }
    PoolHarness(const PoolHarness&) = delete;
    PoolHarness& operator=(const PoolHarness&) = delete;

    // Returns once every report that the test's earlier actions made due has
    // come: the marker's change is due later and, on one thread, comes after
    // them. Only for a pool on one thread.
    void settle() {
        writeFile(marker_, std::to_string(++markerRound_));
        reports.await("change", markerId, markerRound_);
    }

    static constexpr const char* markerId = "marker";
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    Reports reports;
    WatcherPool pool;

  private:
    TempDir markerDir_;
    std::filesystem::path marker_ = markerDir_ / "marker.txt";
    size_t markerRound_ = 0;
    std::vector<std::thread> threads_;
};

// A pool whose handlers run on the test's thread, only inside `drain` and
// `tick`, so that the test decides what each poll tick sees. It keeps the
// agent's one-second tick and knows, from the pool's clock, the earliest time
// at which the next tick can fall due: a step of the test that lasts past it
// (a tick may have run where the test did not expect one) voids the run with
// `SlowStep` instead of giving a wrong count. Use it through `withSteppedPool`.
class SteppedPool {
  public:
    struct SlowStep : std::runtime_error {
        SlowStep() : std::runtime_error("a step outlasted the poll tick") {}
    };

    SteppedPool() : pool(context.get_executor(), timing_) {
        epochAtMost_ = Clock::now();
        pool.onChange([this](const std::string& id) { reports.add("change", id); });
        pool.onClose([this](const std::string& id) { reports.add("close", id); });
    }

    // Starts the watch; its first tick falls due one tick after this.
    void watch(const std::filesystem::path& directory, const std::filesystem::path& file,
               const std::string& sessionId) {
        pool.watch(directory, file, sessionId);
        const auto before = Clock::now();
        drain(); // starts the poll
        nextAtLeast_ = before + timing_.tick;
    }

    // Runs what is ready now: the inotify events already queued (an opened
    // or ended holder's are queued when its open or its exit returns) and
    // what they lead to.
    void drain() {
        context.restart();
        context.poll();
    }

    // Runs the pending events, then the next poll tick and what it leads to.
    void tick() {
        drain();
        const auto ready = Clock::now();
        if (ready >= nextAtLeast_) {
            throw SlowStep();
        }
        if (context.run_one_for(failSafe) == 0) {
            throw std::runtime_error("fail-safe timer: no poll tick");
        }
        // The tick that ran fell due at or after `nextAtLeast_` and ran after
        // `ready`; the next one is at least 0.4 ticks later and after that
        // run, on the pool's grid of whole ticks.
        nextAtLeast_ = onGridAtLeast(std::max(nextAtLeast_ + timing_.tick * 2 / 5, ready));
        drain();
        if (Clock::now() >= nextAtLeast_) {
            throw SlowStep();
        }
    }

    asio::io_context context{1};
    Reports reports;

  private:
    // The earliest whole tick at or after `at`, whatever instant between
    // `epochAtLeast_` and `epochAtMost_` the pool took as its epoch.
    Clock::time_point onGridAtLeast(Clock::time_point at) const {
        const auto ticks = (at - epochAtMost_ + timing_.tick - Clock::duration(1)) / timing_.tick;
        return epochAtLeast_ + std::max<Clock::rep>(ticks, 0) * timing_.tick;
    }

    const DirectoryWatcher::Timing timing_{};
    const Clock::time_point epochAtLeast_ = Clock::now();

  public:
    WatcherPool pool;

  private:
    Clock::time_point epochAtMost_;
    Clock::time_point nextAtLeast_ = Clock::time_point::max();
};

// Runs `scenario(SteppedPool&)` on a fresh stepped pool; a run voided by a
// slow step is started afresh, at most three times in all.
template <typename Scenario> void withSteppedPool(Scenario scenario) {
    for (int attempt = 1;; ++attempt) {
        try {
            SteppedPool stepped;
            scenario(stepped);
            return;
        } catch (const SteppedPool::SlowStep&) {
            if (attempt == 3) {
                throw;
            }
        }
    }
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
