#include "ChildProcess.h"
#include "TempDir.h"
#include "WatcherHarness.h"

#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sys/types.h>
#include <unistd.h>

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

// Unwatching races with deliveries that fall due at that very moment: the
// sessions are written one after another, so their changes fall due in that
// order, and each odd session is dropped as soon as the even one before it
// has reported, just when its own report is due. A report that is under way
// when `unwatch` is called completes before it returns; none starts
// afterwards.
TEST(WatcherPool, AnUnwatchedSessionNeverCallsBackAfterUnwatchReturns) {
    constexpr int count = 8;
    Sessions sessions(count);
    std::mutex mutex;
    std::set<std::string> unwatched;
    int late = 0;
    bool onCallerThread = false;
    const auto caller = std::this_thread::get_id();
    // The pool's own thread; the marker's report comes after every other.
    PoolHarness harness;
    harness.pool.onChange([&](const std::string& id) {
        {
            std::lock_guard lock(mutex);
            late += unwatched.contains(id) ? 1 : 0;
            onCallerThread = onCallerThread || std::this_thread::get_id() == caller;
        }
        harness.reports.add("change", id);
    });

    for (int round = 1; round <= 2; ++round) {
        {
            std::lock_guard lock(mutex);
            unwatched.clear();
        }
        for (int i = 0; i < count; ++i) {
            harness.pool.watch(sessions.dir(i), sessions.file(i), sessions.id(i));
        }
        for (int i = 0; i < count; ++i) {
            writeFile(sessions.file(i), "round " + std::to_string(round));
        }
        auto drop = [&](int i) {
            harness.pool.unwatch(sessions.id(i));
            std::lock_guard lock(mutex);
            unwatched.insert(sessions.id(i));
        };
        for (int i = 0; i < count; i += 2) {
            harness.reports.await("change", sessions.id(i), round);
            drop(i + 1);
        }
        for (int i = 0; i < count; i += 2) {
            drop(i);
        }
        harness.settle();
    }

    std::lock_guard lock(mutex);
    EXPECT_EQ(late, 0);
    EXPECT_FALSE(onCallerThread);
    for (int i = 0; i < count; ++i) {
        EXPECT_LE(harness.reports.about(sessions.id(i)).size(), 2u)
            << sessions.id(i) << " reported more than once a round";
    }
}

// Destroying the pool while reports are due waits for nothing, leaks
// nothing, and calls nothing afterwards.
TEST(WatcherPool, DestroyingThePoolStopsEveryReport) {
    constexpr int count = 4;
    Sessions sessions(count);
    Reports reports;
    std::atomic<bool> destroyed = false;
    std::atomic<int> afterwards = 0;
    {
        WatcherPool pool(testTiming);
        pool.onChange([&](const std::string& id) {
            afterwards += destroyed ? 1 : 0;
            reports.add("change", id);
        });
        for (int i = 0; i < count; ++i) {
            pool.watch(sessions.dir(i), sessions.file(i), sessions.id(i));
            writeFile(sessions.file(i), "edited");
        }
        // The first report: the others are due about now.
        reports.await("change", sessions.id(0));
    }
    destroyed = true;
    EXPECT_EQ(afterwards, 0);
}

namespace {

// Whether the thread `tid` of this process sleeps in the kernel (state "S").
bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto end = text.rfind(')');
    return end != std::string::npos && text.size() > end + 2 && text[end + 2] == 'S';
}

} // namespace

// A report that fell due while the watcher was busy waits on its strand; the
// session is unwatched before the report gets its turn, so it must be dropped.
// The close report keeps the strand busy until the test lets it go; a change
// falls due meanwhile; `unwatch` is called from another thread, which must
// wait for the close report to end.
TEST(WatcherPool, AReportQueuedBehindABusyCallbackIsDroppedByUnwatch) {
    // Two threads: one is kept busy by the close report. A short tick and a
    // long debounce put the close (two ticks after the editor exits) well
    // before the change.
    PoolHarness harness(2, {50ms, 1500ms, 10ms});
    TempDir dir;
    const auto file = dir / "work.txt";
    writeFile(file, "downloaded");

    std::mutex mutex;
    std::condition_variable changed;
    bool closeEntered = false, changeDue = false, release = false, closeEnded = false;
    int changesAtClose = -1;
    std::atomic<int> changes = 0;
    asio::steady_timer probe(harness.context);
    harness.pool.onChange([&](const std::string& id) {
        changes += id == "s1" ? 1 : 0;
        harness.reports.add("change", id);
    });
    harness.pool.onClose([&](const std::string&) {
        std::unique_lock lock(mutex);
        closeEntered = true;
        changesAtClose = changes;
        // Timers fire in the order of their expiry: when this one has, the
        // change's debounce (set before this report began) has fallen due and
        // waits on the strand behind this report.
        probe.expires_after(1500ms);
        probe.async_wait([&](const asio::error_code&) {
            std::lock_guard inner(mutex);
            changeDue = true;
            changed.notify_all();
        });
        changed.notify_all();
        changed.wait_for(lock, failSafe, [&] { return release; });
        closeEnded = true;
    });

    std::optional<ChildProcess> editor(std::in_place, file, ChildProcess::Kind::holdsDescriptor);
    harness.pool.watch(dir.path(), file, "s1");
    writeFile(file, "first save");
    // The first tick comes before the debounce ends and sees the editor.
    harness.reports.await("change", "s1");
    writeFile(file, "second save");
    editor.reset();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, failSafe, [&] { return changeDue; }));
        ASSERT_TRUE(closeEntered);
        ASSERT_EQ(changesAtClose, 1) << "the second change was not still due at the close";
    }

    std::atomic<pid_t> unwatcher = 0;
    bool endedBeforeUnwatchReturned = false;
    std::thread unwatching([&] {
        unwatcher = static_cast<pid_t>(::gettid());
        harness.pool.unwatch("s1");
        std::lock_guard lock(mutex);
        endedBeforeUnwatchReturned = closeEnded;
    });
    // `unwatch` has stopped the reports once it waits for the close report.
    const auto deadline = Clock::now() + failSafe;
    while ((unwatcher == 0 || !sleeping(unwatcher)) && Clock::now() < deadline) {
        std::this_thread::yield();
    }
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    unwatching.join();

    EXPECT_TRUE(endedBeforeUnwatchReturned) << "unwatch waits for the report under way";
    harness.settle(); // on the other thread, after the dropped change's turn
    EXPECT_EQ(changes, 1) << "the change queued behind the close was delivered";
}
