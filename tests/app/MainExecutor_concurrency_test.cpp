#include "MainExecutor.h"
#include "QtTestApp.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace korvanel {
namespace {

using test::qtApp;
using test::runUntil;

TEST(MainExecutor, taskResumesOnTheMainThreadAfterAwaitingAnotherThread) {
    qtApp();
    MainQueue queue;
    const MainExecutor main = queue.executor();

    asio::io_context worker;
    auto guard = asio::make_work_guard(worker);
    std::thread workerThread([&] { worker.run(); });
    auto strand = asio::make_strand(worker);

    const auto mainThread = std::this_thread::get_id();
    std::vector<std::thread::id> seen;
    int counter = 0; // touched only on the main thread and, in order, on the strand
    bool done = false;

    auto onStrand = [&]() -> asio::awaitable<int> {
        seen.push_back(std::this_thread::get_id());
        co_return ++counter;
    };
    asio::co_spawn(
        main,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                const int value = co_await asio::co_spawn(strand, onStrand, asio::use_awaitable);
                EXPECT_EQ(value, i + 1);
                seen.push_back(std::this_thread::get_id());
            }
            done = true;
        },
        asio::detached);
    EXPECT_TRUE(runUntil([&] { return done; })) << "the task did not finish";

    guard.reset();
    workerThread.join();
    ASSERT_EQ(seen.size(), 6u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        if (i % 2 == 0) {
            EXPECT_NE(seen[i], mainThread);
        } else {
            EXPECT_EQ(seen[i], mainThread);
        }
    }
}

// Plain, unsynchronised state written by the work on the main thread: only
// the queue's hand-over orders it with the posting threads' writes.
TEST(MainExecutor, workFromSeveralThreadsRunsOnTheMainThreadInEachThreadsOrder) {
    qtApp();
    MainQueue queue;
    const MainExecutor main = queue.executor();
    constexpr int threads = 4;
    constexpr int perThread = 2000;

    const auto mainThread = std::this_thread::get_id();
    std::vector<std::vector<int>> received(threads);
    std::vector<int> payload(threads * perThread, 0);
    int offMainThread = 0;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                payload[t * perThread + i] = i + 1; // written here, read on the main thread
                asio::post(main, [&, t, i] {
                    offMainThread += std::this_thread::get_id() == mainThread ? 0 : 1;
                    received[t].push_back(payload[t * perThread + i]);
                });
            }
        });
    }
    auto all = [&] {
        for (const auto& one : received) {
            if (one.size() < perThread)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(runUntil(all));
    for (auto& poster : posters)
        poster.join();

    EXPECT_EQ(offMainThread, 0);
    for (int t = 0; t < threads; ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(received[t].size(), std::size_t{perThread});
        for (int i = 0; i < perThread; ++i)
            ASSERT_EQ(received[t][i], i + 1);
    }
}

// Counts what became of each piece of work.
struct Fate {
    std::atomic<int> ran = 0;
    std::atomic<int> destroyed = 0;
};

struct Tracked {
    explicit Tracked(Fate& fate) : fate(&fate) {}
    Tracked(Tracked&& other) noexcept : fate(std::exchange(other.fate, nullptr)) {}
    ~Tracked() {
        if (fate)
            ++fate->destroyed;
    }
    void operator()() && { ++fate->ran; }
    Fate* fate;
};

// Work that outlives its owner's parts must never run: work still queued at
// close, work posted by a thread after the close and after the queue itself
// is gone is destroyed instead, each exactly once.
TEST(MainExecutor, workQueuedAtCloseOrPostedAfterItIsDestroyedWithoutRunning) {
    qtApp();
    Fate fate;
    auto queue = std::make_unique<MainQueue>();
    const MainExecutor main = queue->executor();
    constexpr int each = 500;

    std::thread before([&] {
        for (int i = 0; i < each; ++i)
            main.execute(Tracked(fate));
    });
    before.join();
    queue->close();
    EXPECT_EQ(fate.destroyed, each);

    for (int i = 0; i < each; ++i)
        main.execute(Tracked(fate));
    queue.reset();
    std::thread after([&] {
        for (int i = 0; i < each; ++i)
            main.execute(Tracked(fate));
    });
    after.join();
    // Nothing is left to run, even when the event loop turns again.
    bool turned = false;
    QTimer::singleShot(0, [&] { turned = true; });
    EXPECT_TRUE(runUntil([&] { return turned; }));

    EXPECT_EQ(fate.ran, 0);
    EXPECT_EQ(fate.destroyed, 3 * each);
}

} // namespace
} // namespace korvanel
