#include "ChildProcess.h"
#include "TempDir.h"
#include "WatcherHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>

using namespace korvanel;
using namespace korvanel::test;
using namespace std::chrono_literals;

namespace {

// Sessions with a working file each, in directories of their own.
struct Sessions {
    explicit Sessions(int count) {
        for (int i = 0; i < count; ++i) {
            dirs.push_back(std::make_unique<TempDir>());
            writeFile(file(i), "downloaded");
        }
    }
    std::string id(int i) const { return "session-" + std::to_string(i); }
    std::filesystem::path dir(int i) const { return dirs[i]->path(); }
    std::filesystem::path file(int i) const { return dirs[i]->path() / "work.txt"; }

    std::vector<std::unique_ptr<TempDir>> dirs;
};

} // namespace

// Unwatching races with deliveries that fall due at that very moment: each
// session is dropped at another point around its debounce expiry. A report
// that is under way when `unwatch` is called completes before it returns;
// none starts afterwards.
TEST(WatcherPool, AnUnwatchedSessionNeverCallsBackAfterUnwatchReturns) {
    constexpr int count = 8;
    Sessions sessions(count);
    std::mutex mutex;
    std::set<std::string> unwatched;
    std::map<std::string, int> reports;
    int late = 0;
    bool onCallerThread = false;
    const auto caller = std::this_thread::get_id();

    WatcherPool pool;
    pool.onChange([&](const std::string& id) {
        std::lock_guard lock(mutex);
        late += unwatched.contains(id) ? 1 : 0;
        onCallerThread = onCallerThread || std::this_thread::get_id() == caller;
        ++reports[id];
    });

    for (int round = 0; round < 2; ++round) {
        {
            std::lock_guard lock(mutex);
            unwatched.clear();
        }
        for (int i = 0; i < count; ++i) {
            pool.watch(sessions.dir(i), sessions.file(i), sessions.id(i));
        }
        for (int i = 0; i < count; ++i) {
            writeFile(sessions.file(i), "round " + std::to_string(round));
        }
        const auto written = Clock::now();
        for (int i = 0; i < count; ++i) {
            std::this_thread::sleep_until(written + 1420ms + i * 25ms);
            pool.unwatch(sessions.id(i));
            std::lock_guard lock(mutex);
            unwatched.insert(sessions.id(i));
        }
        std::this_thread::sleep_for(1s);
    }

    std::lock_guard lock(mutex);
    EXPECT_EQ(late, 0);
    EXPECT_FALSE(onCallerThread);
    for (const auto& [id, n] : reports) {
        EXPECT_LE(n, 2) << id << " reported more than once a round";
    }
}

// Destroying the pool while watches are busy and reports are due waits for
// nothing, leaks nothing, and calls nothing afterwards.
TEST(WatcherPool, DestroyingThePoolStopsEveryReport) {
    constexpr int count = 4;
    Sessions sessions(count);
    auto reports = std::make_shared<std::atomic<int>>(0);
    {
        WatcherPool pool;
        pool.onChange([reports](const std::string&) { ++*reports; });
        for (int i = 0; i < count; ++i) {
            pool.watch(sessions.dir(i), sessions.file(i), sessions.id(i));
            writeFile(sessions.file(i), "edited");
        }
        std::this_thread::sleep_for(1450ms);
    }
    const int atDestruction = *reports;
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(*reports, atDestruction);
}

// A report that fell due while the watcher was busy waits on its strand; the
// session is unwatched before the report gets its turn, so it must be dropped.
// Timeline in seconds after the pool was made: the editor is seen at the
// ticks 1 and 2 and exits at 2.5; the save at 2.6 (seen again by the tick at
// 3) makes a change due at 4.5; the ticks at 3 and 4 find no holder, and the
// close report at 4 keeps the strand busy until 4.7; unwatch comes at 4.55.
TEST(WatcherPool, AReportQueuedBehindABusyCallbackIsDroppedByUnwatch) {
    PoolHarness harness;
    TempDir dir;
    const auto file = dir / "work.txt";
    writeFile(file, "downloaded");
    std::atomic<int> changes = 0;
    std::atomic<Clock::time_point> closeEnded{};
    harness.pool.onChange([&](const std::string&) { ++changes; });
    harness.pool.onClose([&](const std::string&) {
        std::this_thread::sleep_until(harness.second(4.7));
        closeEnded = Clock::now();
    });

    ChildProcess editor(file, ChildProcess::Kind::holdsDescriptor);
    harness.pool.watch(dir.path(), file, "s1");
    std::this_thread::sleep_until(harness.second(2.5));
    editor.reap();
    std::this_thread::sleep_until(harness.second(2.6));
    writeFile(file, "saved");

    std::this_thread::sleep_until(harness.second(4.55));
    harness.pool.unwatch("s1");
    const auto unwatched = Clock::now();
    ASSERT_NE(closeEnded.load(), Clock::time_point{}) << "the close report was not under way";
    EXPECT_GE(unwatched, closeEnded.load()) << "unwatch waits for the report under way";

    std::this_thread::sleep_until(harness.second(5.5));
    EXPECT_EQ(changes, 0);
}
