/*
 * Drives SessionEngine over a real CurlHTTP transport against the fixture's test server. It checks
 * what the transfer hook hears for a large download and upload, and what a cancel leaves behind.
 * HookEvents collects every hook event under a mutex, because they arrive from more than one
 * thread. Delays injected on the server hold a request open, so that cancelTransfer is issued
 * while that transfer is still running.
 */
#include "SessionEngineHarness.h"

#include "Base64.h"

#include <gmock/gmock.h>

#include <mutex>
#include <random>

namespace korvanel {
namespace {

using test::SessionEngineFixture;
using test::writeFile;
using Kind = TransferEvent::Kind;

// 8 << 20 is 8388608 bytes, 8 MiB.
constexpr std::size_t largeSize = 8 << 20;

std::string randomBytes(std::size_t size, unsigned seed) {
    // A fixed seed makes the content reproducible. The tests use a different seed for each file,
    // so a changed file never equals the original.
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

// What the engine's transfer hook heard, from the strand and the transport's
// thread alike.
class HookEvents {
  public:
    TransferHook hook() {
        return [this](const TransferEvent& event) {
            // The lock is needed because the hook is called from the strand and from the
            // transport's thread.
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        };
    }
    std::vector<TransferEvent> all() {
        std::lock_guard lock(mutex_);
        // Returns a copy, so callers can go through the events without holding the lock.
        return events_;
    }
    // The events of the one transfer in `direction`.
    std::vector<TransferEvent> of(TransferDirection direction) {
        std::vector<TransferEvent> found;
        for (const auto& event : all()) {
            if (event.activity.direction == direction) {
                found.push_back(event);
            }
        }
        return found;
    }

  private:
    std::mutex mutex_;
    std::vector<TransferEvent> events_;
};

// The engine over a transport that reports every movement of a body, so that
// one large file gives many reports.
class SessionTransfer : public SessionEngineFixture {
  public:
    SessionTransfer() {
        // The engine the fixture built is destroyed first, and then a new one is built over the
        // replaced transport with this class's hook.
        engine.reset();
        http = std::make_shared<CurlHTTP>(
            CurlHTTP::Options{std::nullopt, std::chrono::milliseconds(0)});
        engine = std::make_unique<SessionEngine>(SessionStore(), LocalEditClient(http),
                                                 io.get_executor(), SessionEngine::RetryTiming{},
                                                 events.hook());
    }

    std::string newLargeFile(const std::string& content) {
        const std::string id = SessionState::newSessionId();
        server().control("POST", "files",
                         {{"object_id", id}, {"content_base64", Base64::encode(content)}});
        return id;
    }

    // Holds the answer to the next METHOD request back for longer than any
    // test runs, so that a cancel surely lands while it is on its way.
    void delay(const std::string& objectId, const std::string& method) {
        server().addFault({{"path", serverPath(objectId)},
                           {"method", method},
                           {"kind", "delay"},
                           {"delay_ms", 60000}});
    }

    std::string serverBytes(const std::string& objectId) {
        const auto file = server().control("GET", "files/" + objectId);
        // value() throws if the server's content is not valid base64, which fails the test.
        return Base64::decodeStrict(file.at("content_base64").get<std::string>()).value();
    }

    static void expectOneTransfer(const std::vector<TransferEvent>& events,
                                  const SessionSnapshot& session, std::int64_t size) {
        // Expected shape: started first, ended last, and moved reports in between, all for the
        // same transfer, session and file name. done never decreases, total is either 0 or the
        // full size, and the last moved report must show done and total both equal to the size.
        ASSERT_GE(events.size(), 3u) << "started, at least one report, ended";
        EXPECT_EQ(events.front().kind, Kind::started);
        EXPECT_EQ(events.back().kind, Kind::ended);
        for (const auto& event : events) {
            EXPECT_EQ(event.activity.transfer, events.front().activity.transfer);
            EXPECT_EQ(event.activity.sessionId, session.state.sessionId);
            EXPECT_EQ(event.activity.filename, session.state.filename);
        }
        std::int64_t before = 0;
        for (size_t i = 1; i + 1 < events.size(); ++i) {
            SCOPED_TRACE(i);
            const TransferProgress p = events[i].activity.progress;
            EXPECT_EQ(events[i].kind, Kind::moved);
            EXPECT_GE(p.done, before);
            EXPECT_TRUE(p.total == 0 || p.total == size);
            before = p.done;
        }
        EXPECT_EQ(events[events.size() - 2].activity.progress.done, size);
        EXPECT_EQ(events[events.size() - 2].activity.progress.total, size);
    }

    HookEvents events;
};

TEST_F(SessionTransfer, DownloadAndUploadReportSteadyProgressToTheHook) {
    const std::string original = randomBytes(largeSize, 1);
    const std::string id = newLargeFile(original);
    // open downloads the file, so the hook has already heard the download events.
    const SessionSnapshot session = open(id, "large.bin");
    expectOneTransfer(events.of(TransferDirection::download), session, largeSize);

    const std::string changed = randomBytes(largeSize, 2);
    writeFile(session.fileURL(), changed);
    // The working file now differs, so maybePut uploads it.
    run(engine->maybePut(session.state.sessionId));
    expectOneTransfer(events.of(TransferDirection::upload), session, largeSize);
    EXPECT_EQ(serverBytes(id), changed);
}

TEST_F(SessionTransfer, ACancelledDownloadLeavesNoPartialFileAndTheSessionNeedingRecovery) {
    const std::string id = newLargeFile(randomBytes(largeSize, 3));
    delay(id, "GET");
    // start runs the launch without waiting for it, and awaitRequest returns once the delayed GET
    // has reached the server. The first event carries the session id that the engine generated.
    auto opening = start(engine->handleLaunch(request(id, "large.bin")));
    awaitRequest("GET " + serverPath(id));
    const std::string sessionId = events.all().front().activity.sessionId;

    // The cancel returns true because a transfer was running. The launch then throws
    // TransferCancelled, and the session is kept in error with no working file or stray files.
    EXPECT_TRUE(run(engine->cancelTransfer(sessionId)));
    EXPECT_THROW(test::finish(opening), TransferCancelled);
    const auto session = sessionNamed(sessionId);
    ASSERT_TRUE(session);
    EXPECT_TRUE(session->state.needsRecovery());
    EXPECT_EQ(session->state.status, SessionStatus::error);
    EXPECT_FALSE(std::filesystem::exists(session->fileURL()));
    EXPECT_THAT(strayFiles(*session), testing::IsEmpty());
    EXPECT_EQ(events.all().back().kind, Kind::ended);
}

// The user stopped it: the change stays pending, no automatic retry starts
// it again, and the user's own retry still uploads it.
TEST_F(SessionTransfer, ACancelledUploadKeepsTheChangePendingWithoutAnAutomaticRetry) {
    const std::string id = newLargeFile("v1\n");
    const SessionSnapshot session = open(id, "large.bin");
    const std::string changed = randomBytes(largeSize, 4);
    writeFile(session.fileURL(), changed);
    delay(id, "PUT");
    auto putting = start(engine->maybePut(session.state.sessionId));
    awaitRequest("PUT " + serverPath(id));

    EXPECT_TRUE(run(engine->cancelTransfer(session.state.sessionId)));
    // Unlike the cancelled download, the upload finishes without throwing. The change stays dirty
    // on an open session, and the server still holds v1.
    test::finish(putting);
    SessionState state = sessionNamed(session.state.sessionId)->state;
    EXPECT_TRUE(state.dirty);
    EXPECT_EQ(state.status, SessionStatus::open);
    EXPECT_FALSE(state.needsRecovery());
    EXPECT_EQ(serverBytes(id), "v1\n");
    for (const auto& line : logMessages()) {
        EXPECT_THAT(line, testing::Not(testing::StartsWith("upload retry "))) << line;
    }
    // With nothing running, a second cancel returns false.
    EXPECT_FALSE(run(engine->cancelTransfer(session.state.sessionId))) << "nothing runs";

    // The user's retry uploads the pending change and clears dirty.
    run(engine->retryUpload(session.state.sessionId));
    EXPECT_FALSE(sessionNamed(session.state.sessionId)->state.dirty);
    EXPECT_EQ(serverBytes(id), changed);
}

} // namespace
} // namespace korvanel
