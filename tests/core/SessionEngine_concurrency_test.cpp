#include "SessionEngineHarness.h"

#include "FileHash.h"
#include "HelperError.h"

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>
#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace fs = std::filesystem;
using nlohmann::json;

namespace korvanel {
namespace {

using test::finish;
using test::readFile;
using test::SessionEngineFixture;
using test::writeFile;

// Saves the way many editors do: a new file renamed over the old one, so
// that an upload already reading the old file keeps reading the old bytes.
void saveByRename(const fs::path& file, const std::string& content) {
    const fs::path fresh = file.parent_path() / (".editor-" + file.filename().string());
    writeFile(fresh, content);
    fs::rename(fresh, file);
}

template <typename T> bool pending(std::future<T>& future) {
    return future.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// The real transport, with a count of the downloads that have ended in it.
// Each download runs on `side`, off the engine's strand, so the count moves
// while the strand is busy, before the operation that awaits the download
// resumes there.
class CountingTransport : public HTTPPerforming {
  public:
    CountingTransport(std::shared_ptr<HTTPPerforming> inner, asio::any_io_executor side)
        : inner_(std::move(inner)), side_(std::move(side)) {}

    asio::awaitable<std::pair<std::string, Response>>
    perform(Request request, std::optional<std::string> body) override {
        return inner_->perform(std::move(request), std::move(body));
    }

    asio::awaitable<std::pair<std::string, Response>> upload(Request request,
                                                             fs::path source) override {
        return inner_->upload(std::move(request), std::move(source));
    }

    asio::awaitable<Response> download(Request request, fs::path destination) override {
        co_return co_await asio::co_spawn(
            side_, counted(inner_, this, std::move(request), std::move(destination)),
            asio::use_awaitable);
    }

    // Waits until `count` downloads have ended; false after the fail-safe
    // time-out.
    bool awaitDownloads(int count) {
        std::unique_lock lock(mutex_);
        return ended_.wait_for(lock, test::failSafe, [&] { return downloads_ >= count; });
    }

  private:
    static asio::awaitable<Response> counted(std::shared_ptr<HTTPPerforming> inner,
                                             CountingTransport* self, Request request,
                                             fs::path destination) {
        std::exception_ptr failure;
        Response response;
        try {
            response = co_await inner->download(std::move(request), std::move(destination));
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(self->mutex_);
            ++self->downloads_;
            self->ended_.notify_all();
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
        co_return response;
    }

    std::shared_ptr<HTTPPerforming> inner_;
    asio::any_io_executor side_;
    std::mutex mutex_;
    std::condition_variable ended_;
    int downloads_ = 0;
};

class SessionEngineConcurrencyTest : public SessionEngineFixture {
  public:
    // Restarts the engine over a transport that counts ended downloads.
    void countDownloads() {
        transport = std::make_shared<CountingTransport>(http, io.get_executor());
        engine.reset();
        engine = std::make_unique<SessionEngine>(SessionStore(), LocalEditClient(transport),
                                                 io.get_executor());
    }

    std::shared_ptr<CountingTransport> transport;

    // The server keeps the next such request unanswered until `release`.
    void holdBack(const std::string& path, const std::string& method) {
        server().addFault({{"path", path}, {"method", method}, {"kind", "hold"}});
    }

    // Lets every held request go on and returns how many there were.
    int release() { return server().releaseHeld(); }

    void refuse(const std::string& path, const std::string& method, int status) {
        server().addFault({{"path", path},
                           {"method", method},
                           {"kind", "status"},
                           {"status", status},
                           {"body", "refused"}});
    }

    SessionState current(const SessionSnapshot& snapshot) {
        auto now = sessionNamed(snapshot.state.sessionId);
        if (!now) {
            throw std::runtime_error("the engine forgot the session");
        }
        return now->state;
    }
};

// While one open request waits for its download, another file opens, the
// counts answer and the heartbeat runs.
TEST_F(SessionEngineConcurrencyTest, ASlowAnswerHoldsUpNoOtherOperation) {
    const std::string slowId = newFile("slow");
    const std::string quickId = newFile("quick");
    holdBack(serverPath(slowId), "GET");

    auto slow = start(engine->handleLaunch(request(slowId, "slow.txt")));
    awaitRequest("GET " + serverPath(slowId));
    const SessionSnapshot quick = open(quickId, "quick.txt");
    writeFile(quick.fileURL(), "quick change");
    run(engine->maybePut(quick.state.sessionId));
    run(engine->heartbeat());
    EXPECT_EQ(run(engine->openCount()), 2);
    EXPECT_TRUE(pending(slow));

    EXPECT_EQ(release(), 1);
    const SessionSnapshot opened = finish(slow);
    EXPECT_EQ(readFile(opened.fileURL()), "slow");
    EXPECT_EQ(serverContent(quickId), "quick change");
    EXPECT_FALSE(current(quick).dirty);
}

// Two open requests for one file at once (a double click on the page): one
// session, both downloads land, and neither is reported as failed.
TEST_F(SessionEngineConcurrencyTest, TwoOpenRequestsForOneFileMakeOneSession) {
    countDownloads();
    const std::string id = newFile("shared");
    holdBack(serverPath(id), "GET");
    holdBack(serverPath(id), "GET");
    auto first = start(engine->handleLaunch(request(id, "shared.txt")));
    auto second = start(engine->handleLaunch(request(id, "shared.txt")));
    awaitRequest("GET " + serverPath(id), 2);
    // Keep the strand busy (as hashing a large file would) until both
    // downloads have arrived, so that both are moved into place afterwards.
    asio::post(engine->executor(), [this] {
        EXPECT_EQ(release(), 2);
        EXPECT_TRUE(transport->awaitDownloads(2)) << "fail-safe timer: the downloads did not end";
    });
    const SessionSnapshot one = finish(first);
    const SessionSnapshot two = finish(second);

    EXPECT_EQ(one.state.sessionId, two.state.sessionId);
    EXPECT_EQ(run(engine->all()).size(), 1u);
    EXPECT_EQ(readFile(one.fileURL()), "shared");
    EXPECT_EQ(current(one).status, SessionStatus::open);
    EXPECT_THAT(strayFiles(one), testing::IsEmpty());
}

// An upload's answer writes back what the upload changed and nothing else:
// the lock identifier that a heartbeat renewed meanwhile stays.
TEST_F(SessionEngineConcurrencyTest, AnUploadAnswerKeepsALockRenewedMeanwhile) {
    const SessionSnapshot snapshot = open(newFile("base"), "notes.txt");
    const std::string id = snapshot.state.objectId;
    writeFile(snapshot.fileURL(), "edited");
    holdBack(serverPath(id), "PUT");
    server().addFault({{"path", serverPath(id, "/lock/refresh")},
                       {"kind", "status"},
                       {"status", 200},
                       {"body", "{\"lock\":\"renewed\"}"}});

    auto upload = start(engine->maybePut(snapshot.state.sessionId));
    awaitRequest("PUT " + serverPath(id));
    run(engine->heartbeat());
    ASSERT_TRUE(pending(upload));
    release();
    finish(upload);

    const SessionState state = current(snapshot);
    EXPECT_EQ(state.lockId, "renewed");
    EXPECT_EQ(state.lastHash, FileHash::sha256(snapshot.fileURL()));
    EXPECT_FALSE(state.dirty);
    EXPECT_EQ(onDisk(snapshot).lockId, "renewed");
    EXPECT_EQ(onDisk(snapshot).lastHash, state.lastHash);
}

// A refresh's answer does not put back the digest and revision that an
// upload recorded meanwhile.
TEST_F(SessionEngineConcurrencyTest, ARefreshAnswerKeepsAnUploadRecordedMeanwhile) {
    const SessionSnapshot snapshot = open(newFile("base"), "notes.txt");
    const std::string id = snapshot.state.objectId;
    holdBack(serverPath(id, "/lock/refresh"), "POST");

    auto beat = start(engine->heartbeat());
    awaitRequest("POST " + serverPath(id, "/lock/refresh"));
    writeFile(snapshot.fileURL(), "edited");
    run(engine->maybePut(snapshot.state.sessionId));
    ASSERT_TRUE(pending(beat));
    release();
    finish(beat);

    const json file = server().control("GET", "files/" + id);
    const SessionState saved = onDisk(snapshot);
    EXPECT_EQ(saved.lastHash, file.at("sha256").get<std::string>());
    EXPECT_EQ(saved.lastEtag, file.at("etag").get<std::string>());
    EXPECT_FALSE(saved.dirty);
    EXPECT_EQ(current(snapshot).lastHash, saved.lastHash);
}

// An answer that arrives after the session ended, successful or not, writes
// nothing: the session stays gone from the engine and from the disk.
TEST_F(SessionEngineConcurrencyTest, LateAnswersNeverBringAnEndedSessionBack) {
    enum class End { closed, discarded, discardedLockKept };
    struct Case {
        const char* name;
        std::string heldMethod; // "POST" holds the refresh back, "PUT" the upload
        End end;
    };
    const std::vector<Case> cases = {
        {"refresh, then closed (the refresh fails)", "POST", End::closed},
        {"refresh, then discarded keeping the lock (the refresh succeeds)", "POST",
         End::discardedLockKept},
        {"upload, then discarded (the upload is refused)", "PUT", End::discarded},
        {"upload, then discarded keeping the lock (the upload is accepted)", "PUT",
         End::discardedLockKept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SessionSnapshot snapshot = open(newFile("base"), "notes.txt");
        const std::string id = snapshot.state.objectId;
        const std::string held =
            c.heldMethod == "PUT" ? serverPath(id) : serverPath(id, "/lock/refresh");
        holdBack(held, c.heldMethod);
        std::future<void> late;
        if (c.heldMethod == "PUT") {
            writeFile(snapshot.fileURL(), "edited");
            late = start(engine->maybePut(snapshot.state.sessionId));
        } else {
            late = start(engine->heartbeat());
        }
        awaitRequest(c.heldMethod + " " + held);

        if (c.end == End::closed) {
            // The close releases the lock while the refresh is out.
            EXPECT_EQ(run(engine->editorClosed(snapshot.state.sessionId)), "notes.txt");
        } else {
            if (c.end == End::discardedLockKept) {
                refuse(serverPath(id, "/unlock"), "POST", 500);
            }
            run(engine->discard(snapshot.state.sessionId));
        }
        ASSERT_TRUE(pending(late));
        ASSERT_FALSE(fs::exists(snapshot.directory));
        release();
        finish(late);

        EXPECT_FALSE(fs::exists(snapshot.directory));
        EXPECT_FALSE(sessionNamed(snapshot.state.sessionId));
    }
    EXPECT_EQ(run(engine->recoveryCount()), 0);
}

// The server refuses the old ticket after an open request has brought a new
// one: the new ticket stays and the session stays open.
TEST_F(SessionEngineConcurrencyTest, ARefusalOfAnOldTicketKeepsTheNewOne) {
    const std::string id = newFile("base");
    const std::string oldTicket = server().issueTicket("alice");
    const SessionSnapshot snapshot =
        run(engine->handleLaunch(request(id, "notes.txt", EditMode::edit, oldTicket)));
    server().control("POST", "tickets/expire", {{"ticket", oldTicket}});
    holdBack(serverPath(id, "/lock/refresh"), "POST");

    auto beat = start(engine->heartbeat());
    awaitRequest("POST " + serverPath(id, "/lock/refresh"));
    const std::string newTicket = server().issueTicket("alice");
    run(engine->handleLaunch(request(id, "notes.txt", EditMode::edit, newTicket)));
    ASSERT_TRUE(pending(beat));
    release();
    finish(beat);

    const SessionState state = current(snapshot);
    EXPECT_EQ(state.token, newTicket);
    EXPECT_EQ(state.status, SessionStatus::open);
    EXPECT_FALSE(state.lastError);
    EXPECT_EQ(run(engine->openCount()), 1);
}

// A change saved while an earlier upload is out stays marked when the
// earlier upload is accepted after the later one failed.
TEST_F(SessionEngineConcurrencyTest, AChangeSeenDuringAnUploadStaysMarked) {
    const SessionSnapshot snapshot = open(newFile("base"), "notes.txt");
    const std::string id = snapshot.state.objectId;
    writeFile(snapshot.fileURL(), "first edit");
    holdBack(serverPath(id), "PUT");
    refuse(serverPath(id), "PUT", 500);

    auto first = start(engine->maybePut(snapshot.state.sessionId));
    awaitRequest("PUT " + serverPath(id));
    saveByRename(snapshot.fileURL(), "second edit");
    run(engine->maybePut(snapshot.state.sessionId));
    ASSERT_TRUE(pending(first));
    release();
    finish(first);

    SessionState saved = onDisk(snapshot);
    EXPECT_TRUE(saved.dirty);
    EXPECT_EQ(serverContent(id), "first edit");

    // The next change report sends what is still missing.
    run(engine->maybePut(snapshot.state.sessionId));
    saved = onDisk(snapshot);
    EXPECT_FALSE(saved.dirty);
    EXPECT_EQ(serverContent(id), "second edit");
}

// The record of a new lock is saved while the file downloads; when that save
// fails, the open fails with the save's error and keeps nothing downloaded.
TEST_F(SessionEngineConcurrencyTest, ALockThatCannotBeSavedKeepsNothingOfTheDownload) {
    const std::string id = newFile("server text");
    holdBack(serverPath(id, "/lock"), "POST");
    auto opening = start(engine->handleLaunch(request(id, "notes.txt")));
    awaitRequest("POST " + serverPath(id, "/lock"));
    const auto sessions = run(engine->all());
    ASSERT_EQ(sessions.size(), 1u);
    const SessionSnapshot session = sessions[0];
    // Nothing can be renamed over a folder, whoever runs the test.
    fs::remove(session.directory / "state.json");
    fs::create_directory(session.directory / "state.json");
    release();

    EXPECT_THROW(finish(opening), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(session.fileURL()));
    EXPECT_THAT(strayFiles(session), testing::IsEmpty());
}

// A download that lands after the user saved a change (whose upload failed)
// leaves the user's file alone.
TEST_F(SessionEngineConcurrencyTest, ADownloadNeverOverwritesAChangeSavedMeanwhile) {
    const SessionSnapshot snapshot = open(newFile("server copy"), "notes.txt");
    const std::string id = snapshot.state.objectId;
    holdBack(serverPath(id), "GET");
    refuse(serverPath(id), "PUT", 500);
    server().clearLog();

    auto reopen = start(engine->handleLaunch(request(id, "notes.txt")));
    awaitRequest("GET " + serverPath(id));
    writeFile(snapshot.fileURL(), "user's edit");
    run(engine->maybePut(snapshot.state.sessionId));
    ASSERT_TRUE(pending(reopen));
    release();
    finish(reopen);

    EXPECT_EQ(readFile(snapshot.fileURL()), "user's edit");
    EXPECT_THAT(strayFiles(snapshot), testing::IsEmpty());
    const SessionState saved = onDisk(snapshot);
    EXPECT_TRUE(saved.dirty);
    EXPECT_EQ(saved.status, SessionStatus::error);
}

// The shell's main thread starts operations and gets their outcome back on
// itself: through a future, or through a handler bound to its own executor.
TEST_F(SessionEngineConcurrencyTest, OutcomesComeBackOnTheCallersThread) {
    const SessionSnapshot snapshot = open(newFile("base"), "notes.txt");

    asio::io_context mainLoop;
    const auto mainThread = std::this_thread::get_id();
    std::atomic<bool> onMain{false};
    std::optional<int> count;
    std::exception_ptr failure;
    asio::co_spawn(engine->executor(), engine->openCount(),
                   asio::bind_executor(mainLoop, [&](std::exception_ptr error, int value) {
                       onMain = std::this_thread::get_id() == mainThread;
                       failure = error;
                       count = value;
                   }));
    asio::co_spawn(engine->executor(), engine->retryUpload("no-such-session"),
                   asio::bind_executor(mainLoop, [&](std::exception_ptr error) {
                       onMain = onMain && std::this_thread::get_id() == mainThread;
                       failure = failure ? failure : error;
                   }));
    mainLoop.run_for(test::failSafe);

    ASSERT_TRUE(count) << "fail-safe timer: no outcome came back";
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(failure);
    EXPECT_EQ(*count, 1);

    // Errors travel the same way.
    auto closed = start(engine->discard(snapshot.state.sessionId));
    finish(closed);
    auto refused = start(engine->handleLaunch(
        request(newFile("x"), "x.txt", EditMode::edit, std::string("not-a-ticket"))));
    EXPECT_THROW(finish(refused), HelperError);
}

} // namespace
} // namespace korvanel
