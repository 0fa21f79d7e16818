#include "SessionEngineHarness.h"

#include "FileEvents.h"
#include "HelperError.h"

#include <gmock/gmock.h>

using nlohmann::json;

namespace korvanel {
namespace {

using test::SessionEngineFixture;
using test::writeFile;

// Change uploads that fail for a reason that can pass are tried again on the
// engine's strand, with delays shortened for the test (no jitter, so the
// logged delays are exact).
class SessionRetry : public SessionEngineFixture {
  public:
    SessionRetry() {
        engine.reset();
        engine = std::make_unique<SessionEngine>(
            SessionStore(), LocalEditClient(http), io.get_executor(),
            SessionEngine::RetryTiming{std::chrono::milliseconds(1000),
                                       std::chrono::milliseconds(2000), 0.0});
        objectId = newFile("v1\n");
        snapshot = open(objectId, "notes.txt");
        server().clearLog();
    }

    // Saves a change and reports it, as the watcher would.
    void saveChange(const std::string& content) {
        writeFile(snapshot.fileURL(), content);
        run(engine->maybePut(snapshot.state.sessionId));
    }

    void failPuts(const json& fault, int count) {
        json queued = fault;
        queued["path"] = serverPath(objectId);
        queued["method"] = "PUT";
        queued["count"] = count;
        server().addFault(queued);
    }

    // Waits until the engine's copy of the session satisfies `done`, looking
    // again whenever the engine saves the session's record or writes a log
    // line: every step of an upload and its retries does one or the other.
    bool sessionBecomes(const std::function<bool(const SessionState&)>& done) {
        const std::filesystem::path logDirectory =
            Paths::logFile(temp.path() / Paths::helperName).parent_path();
        return test::untilChanged(
            {snapshot.directory, logDirectory},
            [&] {
                const auto now = sessionNamed(snapshot.state.sessionId);
                return now && done(now->state);
            },
            test::failSafe);
    }

    SessionState stateOf() {
        const auto now = sessionNamed(snapshot.state.sessionId);
        if (!now) {
            throw std::runtime_error("the engine forgot the session");
        }
        return now->state;
    }

    std::vector<std::string> retryLines() const {
        std::vector<std::string> lines;
        for (const auto& line : logMessages()) {
            if (line.starts_with("upload retry ")) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    std::string objectId;
    SessionSnapshot snapshot;
};

TEST_F(SessionRetry, ServerTroubleIsRetriedWithGrowingDelaysUntilTheUploadGoesThrough) {
    struct Case {
        const char* what;
        json fault;
        int count;
        std::vector<std::string> delays;
    };
    const std::vector<Case> cases = {
        {"503 three times", {{"kind", "status"}, {"status", 503}}, 3, {"1 s", "2 s", "2 s"}},
        // Headers and part of the answer, then the connection closes.
        {"a dropped connection",
         {{"kind", "drop"}, {"status", 200}, {"body", "x"}, {"content_length", 100}},
         1,
         {"1 s"}},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string content = "change " + std::to_string(++round) + "\n";
        const size_t retriesBefore = retryLines().size();
        failPuts(c.fault, c.count);
        saveChange(content);
        EXPECT_TRUE(stateOf().dirty) << "a failed upload keeps the change pending";

        awaitRequest("PUT " + serverPath(objectId), c.count + 1);
        // Once the trouble has passed the session is an ordinary open one
        // again, not one that needs recovery.
        ASSERT_TRUE(sessionBecomes(
            [](const SessionState& s) { return !s.dirty && s.status == SessionStatus::open; }));
        EXPECT_FALSE(stateOf().lastError.has_value());
        EXPECT_EQ(run(engine->recoveryCount()), 0);
        EXPECT_EQ(serverContent(objectId), content);
        const auto lines = retryLines();
        std::vector<std::string> logged(lines.begin() + static_cast<std::ptrdiff_t>(retriesBefore),
                                        lines.end());
        std::vector<std::string> expected;
        for (const std::string& delay : c.delays) {
            expected.push_back("upload retry " + snapshot.state.logLabel() + " in " + delay);
        }
        EXPECT_EQ(logged, expected);
        for (const auto& line : logMessages()) {
            EXPECT_EQ(line.find(ticket()), std::string::npos) << line;
        }
        server().clearLog();
    }
}

// A refused ticket cannot pass: the retries stop at once, with the status of
// the upload table, and no further try is scheduled.
TEST_F(SessionRetry, ARefusalStopsTheRetriesWithItsStatus) {
    failPuts({{"kind", "status"}, {"status", 503}}, 1);
    failPuts({{"kind", "status"}, {"status", 401}, {"body", "{\"error\":\"ticket\"}"}}, 1);
    saveChange("v2\n");

    ASSERT_TRUE(sessionBecomes(
        [](const SessionState& s) { return s.status == SessionStatus::needsTicket; }));
    const auto now = stateOf();
    EXPECT_TRUE(now.dirty);
    EXPECT_FALSE(now.token.has_value());
    // Only the 503 scheduled a retry; the 401 was recorded in the same turn
    // of the strand that would have scheduled another.
    EXPECT_EQ(retryLines().size(), 1u);
    EXPECT_EQ(serverContent(objectId), "v1\n");
}

// The user's retry runs at once, even while an automatic one waits, and the
// back-off starts again from the first delay.
TEST_F(SessionRetry, AManualRetryRunsAtOnceAndResetsTheBackOff) {
    failPuts({{"kind", "status"}, {"status", 503}}, 3);
    saveChange("v2\n");
    // The first automatic retry failed too, and the next one is scheduled.
    ASSERT_TRUE(sessionBecomes([&](const SessionState&) { return retryLines().size() == 2; }));
    EXPECT_THROW(run(engine->retryUpload(snapshot.state.sessionId)), HelperError);
    ASSERT_TRUE(sessionBecomes([](const SessionState& s) { return !s.dirty; }));
    EXPECT_EQ(serverContent(objectId), "v2\n");
    const auto lines = retryLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[2], testing::EndsWith(" in 1 s")) << "the manual retry reset the delay";
}

} // namespace
} // namespace korvanel
