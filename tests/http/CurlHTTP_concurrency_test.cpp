#include "AwaitFor.h"
#include "CurlHTTP.h"
#include "DevServer.h"
#include "LocalEditClient.h"
#include "TempDir.h"
#include "TransportError.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

// g++ 12 under ThreadSanitizer pairs the coroutine frames here with the global
// operator new after inlining and warns that Asio's own operator delete frees
// them; both come from Asio's frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

using namespace korvanel;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string objectId(int n) {
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// A whole edit round of one file; parameters, unlike a lambda's captures,
// are copied into the coroutine frame.
asio::awaitable<void> lockGetPutUnlock(const LocalEditClient& client, std::string url,
                                       std::string ticket, fs::path file) {
    const LockInfo lock = co_await client.lock(url, ticket);
    co_await client.get(url, ticket, file);
    co_await client.put(url, ticket, *lock.lock, file);
    co_await client.unlock(url, ticket, *lock.lock);
}

class ConcurrencyTest : public ::testing::Test {
  protected:
    test::DevServer server;
    test::TempDir tmp;
    std::shared_ptr<CurlHTTP> http = std::make_shared<CurlHTTP>();
    LocalEditClient client{http};
    std::string ticket = server.issueTicket("alice");
};

} // namespace

// One request hangs on the server; the same single-threaded loop still runs a
// whole lock, download, upload and unlock of another file meanwhile.
TEST_F(ConcurrencyTest, HangingAnswerDoesNotHoldUpOtherTransfers) {
    server.createFile(objectId(1), "stuck");
    server.createFile(objectId(2), "free");
    server.addFault({{"path", "/local-edit/files/" + objectId(1)}, {"kind", "hang"}});
    asio::io_context io;
    bool hungFinished = false;
    bool hungFailed = false;
    bool othersDone = false;

    asio::steady_timer failSafe(io, std::chrono::seconds(30));
    failSafe.async_wait([&](std::error_code ec) {
        if (!ec) {
            io.stop();
        }
    });
    // The loop ends by itself once both have ended and the timer is cancelled.
    int running = 2;
    auto ended = [&] {
        if (--running == 0) {
            failSafe.cancel();
        }
    };
    asio::co_spawn(io, client.get(server.fileURL(objectId(1)), ticket, tmp / "stuck"),
                   [&](std::exception_ptr error, GetResult) {
                       hungFinished = true;
                       hungFailed = error != nullptr;
                       ended();
                   });
    asio::co_spawn(io, lockGetPutUnlock(client, server.fileURL(objectId(2)), ticket, tmp / "free"),
                   [&](std::exception_ptr error) {
                       othersDone = error == nullptr;
                       EXPECT_FALSE(hungFinished) << "the hanging request ended early";
                       // Let the server drop the hanging connection so the loop can end.
                       server.control("POST", "reset");
                       ended();
                   });
    io.run();
    EXPECT_TRUE(othersDone);
    EXPECT_TRUE(hungFinished);
    EXPECT_TRUE(hungFailed);
    EXPECT_FALSE(fs::exists(tmp / "stuck"));
    EXPECT_EQ(test::readFile(tmp / "free"), "free");
}

// Eight downloads started from eight strands of a two-thread pool are all in
// flight at the server at the same moment, and each resumes on its strand.
TEST_F(ConcurrencyTest, ManyTransfersRunAtOnceAndResumeOnTheirStrands) {
    constexpr int count = 8;
    for (int i = 0; i < count; ++i) {
        server.createFile(objectId(i), "content " + std::to_string(i));
        server.addFault({{"path", "/local-edit/files/" + objectId(i)}, {"kind", "hold"}});
    }
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::mutex mutex;
    std::condition_variable ended;
    int finished = 0;
    std::atomic<int> onStrand{0};
    std::vector<std::exception_ptr> errors(count);
    // Parameters, unlike captures, are copied into the coroutine frame.
    auto task = [&](int i,
                    asio::strand<asio::io_context::executor_type> strand) -> asio::awaitable<void> {
        co_await client.get(server.fileURL(objectId(i)), ticket, tmp / ("f" + std::to_string(i)));
        if (strand.running_in_this_thread()) {
            ++onStrand;
        }
    };
    for (int i = 0; i < count; ++i) {
        auto strand = asio::make_strand(io);
        asio::co_spawn(strand, task(i, strand), [&, i](std::exception_ptr error) {
            std::lock_guard lock(mutex);
            errors[i] = error;
            ++finished;
            ended.notify_all();
        });
    }
    std::thread a([&] { io.run(); });
    std::thread b([&] { io.run(); });

    // The server holds every answer: once all eight requests have arrived,
    // all eight are in flight together.
    for (int i = 0; i < count; ++i) {
        server.awaitRequests("GET", "/local-edit/files/" + objectId(i));
    }
    int finishedBeforeRelease = 0;
    {
        std::lock_guard lock(mutex);
        finishedBeforeRelease = finished;
    }
    EXPECT_EQ(server.releaseHeld(), count);
    bool allFinished = false;
    {
        std::unique_lock lock(mutex);
        allFinished =
            ended.wait_for(lock, std::chrono::seconds(30), [&] { return finished == count; });
    }
    guard.reset();
    if (!allFinished) {
        io.stop();
    }
    a.join();
    b.join();

    ASSERT_TRUE(allFinished) << "fail-safe timer: transfers did not finish";
    EXPECT_EQ(finishedBeforeRelease, 0);
    EXPECT_EQ(onStrand, count);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(errors[i], nullptr) << i;
        EXPECT_EQ(test::readFile(tmp / ("f" + std::to_string(i))), "content " + std::to_string(i));
    }
}
