#include "ChildProcess.h"
#include "TempDir.h"
#include "VimProcess.h"
#include "WatcherPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

using namespace korvanel;
using test::ChildProcess;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto failSafe = std::chrono::seconds(30);

// The pool's close reports, waited for as events.
class Closes {
  public:
    void add() {
        std::lock_guard lock(mutex_);
        times_.push_back(Clock::now());
        arrived_.notify_all();
    }
    // The reports so far once there is at least one, or none after the
    // fail-safe bound.
    std::vector<Clock::time_point> waitForOne() {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, failSafe, [&] { return !times_.empty(); });
        return times_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Clock::time_point> times_;
};

// A pool on two threads of the test's own, which also say when they have run
// one of the pool's handlers, so that a test can wait for what a poll found.
class Pool {
  public:
    Pool() {
        pool.onClose([this](const std::string&) { closes.add(); });
        for (auto& thread : threads) {
            thread = std::thread([this] {
                while (context.run_one() > 0) {
                    std::lock_guard lock(ranMutex_);
                    ran_.notify_all();
                }
            });
        }
    }
    ~Pool() {
        work.reset();
        context.stop();
        for (auto& thread : threads) {
            thread.join();
        }
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Waits until the watcher has found the file held, looking again after
    // each handler the pool runs; a fail-safe bound ends the wait.
    bool seenHeld(const std::string& id) {
        std::unique_lock lock(ranMutex_);
        return ran_.wait_for(lock, failSafe, [&] { return pool.everHeld(id); });
    }

    asio::io_context context{2};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    Closes closes;
    // Ticks of a tenth of a second keep the test short; the close rule counts
    // ticks, not seconds.
    WatcherPool pool{context.get_executor(),
                     {std::chrono::milliseconds(100), std::chrono::milliseconds(200),
                      std::chrono::milliseconds(25)}};

  private:
    std::mutex ranMutex_;
    std::condition_variable ran_;
    std::thread threads[2];
};

// Something that holds the working file the way one kind of editor does, and
// lets go of it when released.
class Holder {
  public:
    virtual ~Holder() = default;
    virtual void release() = 0;
};

class ProcessHolder : public Holder {
  public:
    ProcessHolder(const std::filesystem::path& file, ChildProcess::Kind kind)
        : child_(file, kind) {}
    void release() override { child_.reap(); }

  private:
    ChildProcess child_;
};

// The office suite reads the document, keeps no descriptor we rely on, and
// keeps ".~lock.NAME#" beside it until the document is closed. This stands in
// for it (the suite is too large to install for a test) by doing exactly
// that: the lock file is created and later removed, and nothing else holds
// the document.
class OfficeLockHolder : public Holder {
  public:
    explicit OfficeLockHolder(const std::filesystem::path& file)
        : lock_(file.parent_path() / (".~lock." + file.filename().string() + "#")) {
        test::writeFile(lock_, ",user,host,13.12.2026 05:00,file:///home/user/.config/suite;\n");
    }
    void release() override { std::filesystem::remove(lock_); }

  private:
    std::filesystem::path lock_;
};

class VimHolder : public Holder {
  public:
    explicit VimHolder(const std::filesystem::path& file) : vim_(file) {}
    void release() override { vim_.quit(); }

  private:
    test::VimProcess vim_;
};

} // namespace

// Editors that read the document and let go of it are still seen as holding
// it, through a memory mapping or a lock or swap file, and their closing is
// reported once, after they let go and not before.
TEST(EditorClose, EachKindOfHoldEndsInOneCloseAfterTheEditorLetsGo) {
    struct Case {
        const char* what;
        std::function<std::unique_ptr<Holder>(const std::filesystem::path&)> make;
    };
    const std::vector<Case> cases = {
        {"memory mapping",
         [](const auto& file) {
             return std::make_unique<ProcessHolder>(file, ChildProcess::Kind::holdsMapping);
         }},
        {"office lock file",
         [](const auto& file) { return std::make_unique<OfficeLockHolder>(file); }},
        {"real vim swap file",
         [](const auto& file) -> std::unique_ptr<Holder> {
             if (!test::VimProcess::installed()) {
                 return nullptr;
             }
             return std::make_unique<VimHolder>(file);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir session;
        const auto file = session / "report.odt";
        test::writeFile(file, "working copy");
        auto holder = c.make(file);
        if (!holder) {
            continue; // the editor is not installed
        }
        Pool pool;
        pool.pool.watch(session.path(), file, "s1");
        ASSERT_TRUE(pool.seenHeld("s1"));

        const auto released = Clock::now();
        holder->release();
        const auto closes = pool.closes.waitForOne();
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_GT(closes.front(), released);
        pool.pool.unwatch("s1");
    }
}

// A swap file whose owner has crashed says nothing about the document: once
// the owner is gone the session closes, although the swap file stays.
TEST(EditorClose, ASwapFileOutlivingItsOwnerDoesNotKeepTheSessionOpen) {
    test::TempDir session;
    const auto file = session / "report.odt";
    test::writeFile(file, "working copy");
    test::writeFile(session / "unrelated", "");
    ChildProcess owner(session / "unrelated", ChildProcess::Kind::holdsDescriptor);
    test::writeFile(session / ".report.odt.swp",
                    test::vimSwapBlock(static_cast<std::uint32_t>(owner.pid())));

    Pool pool;
    pool.pool.watch(session.path(), file, "s1");
    ASSERT_TRUE(pool.seenHeld("s1"));
    const auto crashed = Clock::now();
    owner.reap();
    const auto closes = pool.closes.waitForOne();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_GT(closes.front(), crashed);
    EXPECT_TRUE(std::filesystem::exists(session / ".report.odt.swp"));
}
