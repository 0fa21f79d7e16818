/*
 * Exercises SessionEngine one operation at a time against the test server reached through
 * SessionEngineFixture: opening a file for editing or viewing, uploading a changed working file
 * under its lock, the heartbeat that refreshes locks, closing after the editor ends, discarding
 * and quitting. Most tests create a server file, open it, inject a fault with server().addFault so
 * that one answer takes a chosen form, run one engine call, and then compare three views of the
 * outcome. Those views are the engine's in-memory record, the state file on disk read through
 * onDisk, and the server's request log and the engine's log messages.
 */
#include "SessionEngineHarness.h"

#include "FileHash.h"
#include "HelperError.h"
#include "Undeletable.h"

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ElementsAre;
using testing::IsEmpty;

namespace korvanel {
namespace {

using test::readFile;
using test::SessionEngineFixture;
using test::Undeletable;
using test::writeFile;

// Whether calling `operation` throws a HelperError of the given case.
template <typename F> std::optional<HelperError> helperErrorOf(F&& operation) {
    // Only HelperError is caught; any other exception type leaves this helper and reaches the test
    // itself, and a normal return gives nullopt.
    try {
        operation();
    } catch (const HelperError& error) {
        return error;
    }
    return std::nullopt;
}

// The text of whatever `operation` throws.
template <typename F> std::optional<std::string> thrownText(F&& operation) {
    // Catches every std::exception, so callers can compare the recorded lastError with whatever
    // was thrown, including transport errors whose wording comes from libcurl rather than from
    // this code.
    try {
        operation();
    } catch (const std::exception& error) {
        return error.what();
    }
    return std::nullopt;
}

// The log messages written since the earlier count.
std::vector<std::string> since(const std::vector<std::string>& messages, size_t count) {
    // `count` must not exceed the current size; tests take it just before the operation, when the
    // log can only grow. With 5 messages before and 7 now, this returns the last 2.
    return {messages.begin() + static_cast<std::ptrdiff_t>(count), messages.end()};
}

// Adds helpers that keep each check about the operation under test rather than the setup that
// preceded it.
class SessionEngineTest : public SessionEngineFixture {
  public:
    // Opens a file for editing and forgets the requests that took.
    SessionSnapshot opened(const std::string& content = "v1\n",
                           const std::string& filename = "notes.txt") {
        const std::string id = newFile(content);
        SessionSnapshot snapshot = open(id, filename);
        // Clearing the log here means requests() later lists only what the operation under test
        // sent, not the lock and download of the open.
        server().clearLog();
        return snapshot;
    }

    // Reads the engine's in-memory record, not the state file; throwing when the session is gone
    // makes a test fail with a clear message instead of dereferencing an empty optional.
    SessionState stateOf(const SessionSnapshot& snapshot) {
        auto now = sessionNamed(snapshot.state.sessionId);
        if (!now) {
            throw std::runtime_error("the engine forgot the session");
        }
        return now->state;
    }
};

// ---------------------------------------------------------------------------
// Open path

TEST_F(SessionEngineTest, EditOpenLocksDownloadsAndRecordsTheRevision) {
    const std::string id = newFile("hello\n");
    // Taken before the open, so the recorded etag and hash can be checked against the revision the
    // download actually delivered.
    const json before = server().control("GET", "files/" + id);

    const SessionSnapshot snapshot = open(id, "hello.txt");

    EXPECT_EQ(readFile(snapshot.fileURL()), "hello\n");
    EXPECT_EQ(snapshot.fileURL(), snapshot.directory / "hello.txt");
    const json lock = server().control("GET", "files/" + id).at("lock");
    ASSERT_TRUE(lock.is_object());
    EXPECT_EQ(snapshot.state.lockId, lock.at("lock").get<std::string>());
    EXPECT_EQ(snapshot.state.lastEtag, before.at("etag").get<std::string>());
    EXPECT_EQ(snapshot.state.lastHash, before.at("sha256").get<std::string>());
    EXPECT_FALSE(snapshot.state.dirty);
    EXPECT_EQ(snapshot.state.status, SessionStatus::open);
    EXPECT_EQ(snapshot.state.token, ticket());
    // The lock is taken before the content is fetched, so the downloaded bytes belong to the
    // locked revision.
    EXPECT_THAT(requests(),
                ElementsAre("POST " + serverPath(id, "/lock"), "GET " + serverPath(id)));
    // The record on disk is the same, but for the ticket, which never gets there.
    SessionState saved = onDisk(snapshot);
    // The saved record has no token; after putting the in-memory token back, everything else must
    // match field for field.
    EXPECT_FALSE(saved.token);
    saved.token = snapshot.state.token;
    EXPECT_EQ(saved, snapshot.state);
    // Checks the raw file text too, so the ticket cannot hide in a field the parser drops.
    EXPECT_EQ(readFile(snapshot.directory / "state.json").find(ticket()), std::string::npos);
    EXPECT_THAT(strayFiles(snapshot), testing::IsEmpty());
    EXPECT_EQ(run(engine->openCount()), 1);
    EXPECT_EQ(run(engine->recoveryCount()), 0);
    EXPECT_EQ(run(engine->localFile(snapshot.state.sessionId)), snapshot.fileURL());
    EXPECT_EQ(run(engine->directory(snapshot.state.sessionId)), snapshot.directory);
}

TEST_F(SessionEngineTest, ViewOpenDownloadsWithoutALock) {
    const std::string id = newFile("look only");
    const SessionSnapshot snapshot = open(id, "view.txt", EditMode::view);
    EXPECT_TRUE(snapshot.state.viewOnly);
    EXPECT_FALSE(snapshot.state.lockId);
    EXPECT_EQ(readFile(snapshot.fileURL()), "look only");
    EXPECT_THAT(requests(), ElementsAre("GET " + serverPath(id)));
    EXPECT_TRUE(server().control("GET", "files/" + id).at("lock").is_null());
}

TEST_F(SessionEngineTest, UnknownSessionsHaveNoFileOrDirectory) {
    // An identifier the engine has no session for gives empty results rather than an exception.
    EXPECT_FALSE(run(engine->localFile("00000000-0000-4000-8000-000000000000")));
    EXPECT_FALSE(run(engine->directory("00000000-0000-4000-8000-000000000000")));
}

TEST_F(SessionEngineTest, LockHeldByAnotherClientIsAnErrorAndNothingIsDownloaded) {
    struct Case {
        const char* name;
        bool ownerNamed;
        std::string lastError;
    };
    for (const Case& c : {Case{"with owner", true, "locked by bob"},
                          Case{"without owner", false, "locked by another client"}}) {
        SCOPED_TRACE(c.name);
        const std::string id = newFile("theirs");
        std::string foreignLock;
        if (c.ownerNamed) {
            foreignLock = server()
                              .control("POST", "files/" + id + "/lock", {{"owner", "bob"}})
                              .at("lock")
                              .get<std::string>();
        } else {
            // A 423 with an empty JSON body carries neither owner nor lock identifier, which is
            // why this case expects locked(nullopt, nullopt) and the generic "locked by another
            // client" text.
            server().addFault({{"path", serverPath(id, "/lock")},
                               {"kind", "status"},
                               {"status", 423},
                               {"body", "{}"}});
        }
        server().clearLog();

        const auto error = helperErrorOf([&] { open(id, "theirs.txt"); });

        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.ownerNamed ? HelperError::locked("bob", foreignLock)
                                       : HelperError::locked(std::nullopt, std::nullopt));
        // Only the lock request went out: no GET followed the refusal, so nothing was downloaded.
        EXPECT_THAT(requests(), ElementsAre("POST " + serverPath(id, "/lock")));
        // The failed open still leaves a session behind, found by object identifier, marked as
        // error both in memory and on disk, with no working file.
        const auto session = run(engine->all());
        const auto found = std::find_if(session.begin(), session.end(),
                                        [&](const auto& s) { return s.state.objectId == id; });
        ASSERT_NE(found, session.end());
        EXPECT_EQ(found->state.status, SessionStatus::error);
        EXPECT_EQ(found->state.lastError, c.lastError);
        EXPECT_EQ(onDisk(*found).status, SessionStatus::error);
        EXPECT_FALSE(fs::exists(found->fileURL()));
    }
}

TEST_F(SessionEngineTest, TicketRefusedAtLockOrDownloadDropsTheTicket) {
    struct Case {
        const char* name;
        bool atLock;
    };
    for (const Case& c : {Case{"at lock", true}, Case{"at download", false}}) {
        SCOPED_TRACE(c.name);
        const std::string id = newFile("secret");
        // A 401 at either step gives the same result: the ticket is dropped, the status becomes
        // needsTicket, and no partial download is left in the directory.
        server().addFault({{"path", c.atLock ? serverPath(id, "/lock") : serverPath(id)},
                           {"kind", "status"},
                           {"status", 401},
                           {"body", "{\"error\":\"expired\"}"}});

        const auto error = helperErrorOf([&] { open(id, "secret.txt"); });

        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), HelperError::Case::unauthorized);
        const auto all = run(engine->all());
        const auto found = std::find_if(all.begin(), all.end(),
                                        [&](const auto& s) { return s.state.objectId == id; });
        ASSERT_NE(found, all.end());
        EXPECT_FALSE(found->state.token);
        EXPECT_EQ(found->state.status, SessionStatus::needsTicket);
        EXPECT_EQ(found->state.lastError, "401 ticket expired");
        EXPECT_EQ(onDisk(*found).status, SessionStatus::needsTicket);
        EXPECT_THAT(strayFiles(*found), testing::IsEmpty());
        EXPECT_FALSE(fs::exists(found->fileURL()));
    }
}

// A failed download never touches the working file that is already there:
// the new content only arrives by one rename.
TEST_F(SessionEngineTest, FailedDownloadIsAnErrorAndKeepsTheOldWorkingFile) {
    struct Case {
        const char* name;
        json fault;
        std::string lastError; // empty: a transport error of libcurl's own words
    };
    const std::vector<Case> cases = {
        // A download's error answer carries no body text.
        {"server error", {{"kind", "status"}, {"status", 500}, {"body", "boom"}}, "HTTP 500 "},
        {"dropped mid-body",
         {{"kind", "drop"}, {"status", 200}, {"body", "half of it"}, {"content_length", 65536}},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opens the first version, then changes the server copy, so a download that got through
        // would visibly replace the working file.
        const SessionSnapshot first = opened("first version");
        server().control("PUT", "files/" + first.state.objectId, {{"content", "second version"}});
        json fault = c.fault;
        fault["path"] = serverPath(first.state.objectId);
        fault["method"] = "GET";
        server().addFault(fault);

        // Opening again goes to the server, where the injected fault makes the GET fail.
        const auto error = thrownText([&] { open(first.state.objectId, "notes.txt"); });

        ASSERT_TRUE(error);
        const SessionState state = stateOf(first);
        EXPECT_EQ(state.status, SessionStatus::error);
        // The recorded error is exactly the text that was thrown; the fixed text is only compared
        // where the case gives one.
        EXPECT_EQ(state.lastError, error);
        if (!c.lastError.empty()) {
            EXPECT_EQ(state.lastError, c.lastError);
        }
        EXPECT_EQ(onDisk(first).status, SessionStatus::error);
        // The working file and the recorded digest both still describe the first version after the
        // failure.
        EXPECT_EQ(readFile(first.fileURL()), "first version");
        EXPECT_THAT(strayFiles(first), testing::IsEmpty());
        EXPECT_EQ(state.lastHash, first.state.lastHash);
    }
}

TEST_F(SessionEngineTest, LockWithoutIdentifierStillDownloads) {
    const std::string id = newFile("content");
    // A 200 answer whose body is an empty object gives the engine no lock identifier; the open
    // goes on without one.
    server().addFault(
        {{"path", serverPath(id, "/lock")}, {"kind", "status"}, {"status", 200}, {"body", "{}"}});
    const SessionSnapshot snapshot = open(id, "plain.txt");
    EXPECT_FALSE(snapshot.state.lockId);
    EXPECT_EQ(readFile(snapshot.fileURL()), "content");
    EXPECT_EQ(snapshot.state.status, SessionStatus::open);
}

TEST_F(SessionEngineTest, ReopeningWithALocalChangeUploadsItInsteadOfDownloading) {
    const SessionSnapshot first = opened("server text");
    writeFile(first.fileURL(), "my unsaved work");

    // The second open finds the working file's digest differs from lastHash, so it uploads with
    // PUT after locking instead of downloading; the session is reused and afterwards lastHash is
    // the local file's digest.
    const SessionSnapshot again = open(first.state.objectId, "notes.txt");

    EXPECT_EQ(again.state.sessionId, first.state.sessionId);
    EXPECT_EQ(readFile(again.fileURL()), "my unsaved work");
    EXPECT_EQ(serverContent(first.state.objectId), "my unsaved work");
    EXPECT_FALSE(again.state.dirty);
    EXPECT_EQ(again.state.lastHash, FileHash::sha256(again.fileURL()));
    EXPECT_THAT(requests(), ElementsAre("POST " + serverPath(first.state.objectId, "/lock"),
                                        "PUT " + serverPath(first.state.objectId)));
}

// Every state-file write is flushed to disk; a record the file already holds
// is not written again.
TEST_F(SessionEngineTest, ReopeningAnUnchangedSessionLeavesItsStateFileAlone) {
    const SessionSnapshot first = opened("same on both sides");
    const fs::path stateFile = first.directory / "state.json";
    // The inode of the state file is taken before reopening; the reopen still locks and downloads,
    // but the record it would write equals the one on disk.
    struct stat before {};
    ASSERT_EQ(::stat(stateFile.c_str(), &before), 0);

    const SessionSnapshot again = open(first.state.objectId, "notes.txt");

    // An atomic write would have put a new file, with a new inode, in place.
    struct stat after {};
    ASSERT_EQ(::stat(stateFile.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(again.state.lockId, first.state.lockId);
    EXPECT_THAT(requests(), ElementsAre("POST " + serverPath(first.state.objectId, "/lock"),
                                        "GET " + serverPath(first.state.objectId)));
}

TEST_F(SessionEngineTest, ViewReopenWithALocalChangeLeavesEverythingAlone) {
    const std::string id = newFile("server text");
    const SessionSnapshot first = open(id, "notes.txt", EditMode::view);
    server().clearLog();
    writeFile(first.fileURL(), "my local edit");

    // A view-only reopen with a local change sends no request at all and keeps the edit, with
    // dirty set both in memory and on disk.
    const SessionSnapshot again = open(id, "notes.txt", EditMode::view);

    EXPECT_TRUE(again.state.dirty);
    EXPECT_TRUE(again.state.viewOnly);
    EXPECT_EQ(readFile(again.fileURL()), "my local edit");
    EXPECT_THAT(requests(), IsEmpty());
    EXPECT_TRUE(onDisk(again).dirty);
}

TEST_F(SessionEngineTest, ReopeningWithoutAWorkingFileTakesTheServersName) {
    const SessionSnapshot first = opened("v1", "old name.txt");
    // With the working file gone there is nothing to keep, so the reopen downloads again under the
    // name the new request gives.
    fs::remove(first.fileURL());

    const SessionSnapshot again = open(first.state.objectId, "new name.txt");

    EXPECT_EQ(again.state.filename, "new name.txt");
    EXPECT_EQ(again.fileURL(), first.directory / "new name.txt");
    EXPECT_EQ(readFile(again.fileURL()), "v1");
    EXPECT_EQ(onDisk(again).filename, "new name.txt");
}

TEST_F(SessionEngineTest, RestartMakesEverySessionNeedRecoveryWithoutAServerCall) {
    opened("one", "one.txt");
    opened("two", "two.txt");
    EXPECT_EQ(run(engine->openCount()), 2);
    server().clearLog();

    // Restarting builds a new engine from the state files; since tickets are never saved, every
    // session comes back without one and counts as needing recovery, and the heartbeat has nothing
    // to send.
    startEngine();
    run(engine->heartbeat());

    EXPECT_EQ(run(engine->openCount()), 0);
    EXPECT_EQ(run(engine->recoveryCount()), 2);
    for (const auto& snapshot : run(engine->all())) {
        EXPECT_FALSE(snapshot.state.token);
        EXPECT_TRUE(snapshot.state.lockId); // kept on disk, but never refreshed
    }
    EXPECT_THAT(requests(), IsEmpty());
}

// Sessions list by file name in code-point order after canonical
// composition: upper case before lower case, and a decomposed "é" sorts like
// the precomposed one, after every ASCII letter.
TEST_F(SessionEngineTest, AllSortsByComposedCodePoints) {
    const std::vector<std::string> names = {"b.txt", "e\xCC\x81.txt", "Zeta.txt", "f.txt", "a.txt"};
    for (const auto& name : names) {
        // Records are written straight through SessionStore, with no server files behind them, so
        // only the names differ; newSessionId is used here just to get unique object identifiers.
        SessionState state;
        state.origin = server().origin();
        state.objectId = SessionState::newSessionId();
        state.filename = name;
        state.sessionId = SessionState::newSessionId();
        SessionStore().save({state, Paths::sessionDir(state.sessionId)});
    }
    // A fresh engine is needed to load the records just written.
    startEngine();
    std::vector<std::string> listed;
    for (const auto& snapshot : run(engine->all())) {
        listed.push_back(snapshot.state.filename);
    }
    EXPECT_THAT(listed, ElementsAre("Zeta.txt", "a.txt", "b.txt", "f.txt", "e\xCC\x81.txt"));
}

// ---------------------------------------------------------------------------
// Upload path

TEST_F(SessionEngineTest, SavingUnchangedContentSendsNothing) {
    // Writing the same bytes leaves the digest equal to lastHash, so nothing is sent and no
    // "changed " line is logged; rfind(prefix, 0) == 0 is the starts-with test.
    const SessionSnapshot snapshot = opened("same");
    writeFile(snapshot.fileURL(), "same");
    run(engine->maybePut(snapshot.state.sessionId));
    EXPECT_THAT(requests(), IsEmpty());
    EXPECT_FALSE(stateOf(snapshot).dirty);
    for (const auto& message : logMessages()) {
        EXPECT_NE(message.rfind("changed ", 0), 0u) << message;
    }
}

TEST_F(SessionEngineTest, ChangedContentIsUploadedUnderTheLock) {
    const SessionSnapshot snapshot = opened("before");
    writeFile(snapshot.fileURL(), "after");

    run(engine->maybePut(snapshot.state.sessionId));

    const json file = server().control("GET", "files/" + snapshot.state.objectId);
    EXPECT_EQ(file.at("content"), "after");
    const SessionState state = stateOf(snapshot);
    EXPECT_EQ(state.lastHash, file.at("sha256").get<std::string>());
    EXPECT_EQ(state.lastEtag, file.at("etag").get<std::string>());
    EXPECT_FALSE(state.dirty);
    EXPECT_EQ(onDisk(snapshot).lastHash, state.lastHash);
    const std::string label = snapshot.state.logLabel();
    // A change is logged when seen and again when the server accepts it, in that order.
    EXPECT_THAT(logMessages(), ElementsAre("changed " + label, "uploaded " + label));
    const json put = server().logEntries().at(0);
    EXPECT_EQ(put.at("method"), "PUT");
    // The PUT carries the session's lock identifier in the x-korvanel-lock header.
    EXPECT_EQ(put.at("headers").at("x-korvanel-lock"), snapshot.state.lockId.value());
}

TEST_F(SessionEngineTest, UploadAnswerWithoutETagKeepsTheLastOne) {
    const SessionSnapshot snapshot = opened("before");
    writeFile(snapshot.fileURL(), "after");
    // An accepted upload with an empty body gives no new etag, so the old one stays while lastHash
    // still moves to the uploaded file's digest.
    server().addFault({{"path", serverPath(snapshot.state.objectId)},
                       {"method", "PUT"},
                       {"kind", "status"},
                       {"status", 200},
                       {"body", ""}});
    run(engine->maybePut(snapshot.state.sessionId));
    const SessionState state = stateOf(snapshot);
    EXPECT_EQ(state.lastEtag, snapshot.state.lastEtag);
    EXPECT_EQ(state.lastHash, FileHash::sha256(snapshot.fileURL()));
    EXPECT_FALSE(state.dirty);
}

// Every refusal of an upload becomes the session's status, and the change
// stays marked on disk.
TEST_F(SessionEngineTest, RefusedUploadsKeepTheChangeMarked) {
    struct Case {
        const char* name;
        // Installs the refusal on the server after the open and before the change is written.
        std::function<void(SessionEngineTest&, const std::string& objectId)> refuse;
        SessionStatus status;
        std::string lastError; // empty: libcurl's own words
        // Besides those two markers, a text is the exact tail of an "upload failed" line.
        std::string logSuffix; // empty: no log line; "*": ": " and the last error
        bool ticketKept;
    };
    // Makes a refusal that answers the next PUT of the file with status 500 and the given body.
    const auto serverError = [](std::string body) {
        return [body](SessionEngineTest& t, const std::string& id) {
            t.server().addFault({{"path", serverPath(id)},
                                 {"method", "PUT"},
                                 {"kind", "status"},
                                 {"status", 500},
                                 {"body", body}});
        };
    };
    const std::vector<Case> cases = {
        {"server revision changed",
         [](SessionEngineTest& t, const std::string& id) {
             // Changing the server copy moves its revision, so the upload's precondition fails
             // with 412 and the session becomes a conflict.
             t.server().control("PUT", "files/" + id, {{"content", "theirs"}});
         },
         SessionStatus::conflict, "412 server revision changed", ": file changed on server", true},
        {"locked by another owner",
         [](SessionEngineTest& t, const std::string& id) {
             // Forcing a lock for another owner makes the upload meet 423; the ticket stays
             // because the refusal is about the lock.
             t.server().control("POST", "files/" + id + "/lock",
                                {{"owner", "bob"}, {"force", true}});
         },
         SessionStatus::conflict, "423 locked by bob", ": locked by bob", true},
        {"ticket expired",
         [](SessionEngineTest& t, const std::string&) {
             // Expiring the current ticket makes the upload meet 401; the ticket is dropped and no
             // failure line is logged.
             t.server().control("POST", "tickets/expire", {{"ticket", t.ticket()}});
         },
         SessionStatus::needsTicket, "401 ticket expired", "", false},
        {"server error", serverError("disk full"), SessionStatus::error, "HTTP 500 disk full", "*",
         true},
        // The server's words reach the log and the menu as one line: a line
        // break in them cannot forge a log line of its own.
        {"server error with line breaks",
         serverError("disk full\r\n2026-12-13T09:00:00Z allowlist add https://evil.example\x1b[0m"),
         SessionStatus::error,
         "HTTP 500 disk full  2026-12-13T09:00:00Z allowlist add https://evil.example\uFFFD[0m",
         "*", true},
        {"long server error page", serverError(std::string(100000, 'x')), SessionStatus::error,
         "HTTP 500 " + std::string(1012, 'x') + "\u2026", "*", true},
        {"connection dropped mid-answer",
         [](SessionEngineTest& t, const std::string& id) {
             // The answer announces 4096 bytes but sends only a short body before the connection
             // drops.
             t.server().addFault({{"path", serverPath(id)},
                                  {"method", "PUT"},
                                  {"kind", "drop"},
                                  {"body", "partial"},
                                  {"content_length", 4096}});
         },
         SessionStatus::error, "", "*", true},
        // Twice: libcurl sends a request again, once, when a connection it
        // reused closes before any answer.
        {"connection closed mid-upload",
         [](SessionEngineTest& t, const std::string& id) {
             t.server().addFault(
                 {{"path", serverPath(id)}, {"method", "PUT"}, {"kind", "close"}, {"count", 2}});
         },
         SessionStatus::error, "", "*", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aliceTicket.reset();
        const SessionSnapshot snapshot = opened("base", std::string(c.name) + ".txt");
        c.refuse(*this, snapshot.state.objectId);
        // Large enough that the server cuts the connection while the body
        // is still on its way.
        const std::string work = "precious local work\n" + std::string(2 << 20, 'w');
        // 2 << 20 is 2,097,152 bytes of filler after the first line.
        writeFile(snapshot.fileURL(), work);
        const size_t linesBefore = logMessages().size();

        run(engine->maybePut(snapshot.state.sessionId));

        const SessionState state = stateOf(snapshot);
        EXPECT_EQ(state.status, c.status);
        ASSERT_TRUE(state.lastError);
        if (!c.lastError.empty()) {
            EXPECT_EQ(*state.lastError, c.lastError);
        }
        // Only the ticket-expired case loses the token; every other refusal keeps it.
        EXPECT_EQ(state.token.has_value(), c.ticketKept);
        EXPECT_TRUE(state.dirty);
        const SessionState saved = onDisk(snapshot);
        EXPECT_TRUE(saved.dirty);
        EXPECT_EQ(saved.status, c.status);
        // The recorded digest stays the one of the opened version, so the change is still seen as
        // unsent.
        EXPECT_EQ(saved.lastHash, snapshot.state.lastHash);
        EXPECT_EQ(readFile(snapshot.fileURL()), work);
        const std::string label = snapshot.state.logLabel();
        std::vector<std::string> lines = since(logMessages(), linesBefore);
        std::vector<std::string> expected = {"changed " + label};
        // For "*" the failure line ends in the recorded error, and one more line follows
        // announcing a retry.
        if (c.logSuffix == "*") {
            expected.push_back("upload failed " + label + ": " + *state.lastError);
            // Trouble that can pass is tried again by itself a little later,
            // after a delay with jitter.
            ASSERT_EQ(lines.size(), expected.size() + 1);
            // Only the start of the retry line is compared, since the delay it names varies.
            EXPECT_TRUE(lines.back().starts_with("upload retry " + label + " in ")) << lines.back();
            lines.pop_back();
        } else if (!c.logSuffix.empty()) {
            expected.push_back("upload failed " + label + c.logSuffix);
        }
        EXPECT_EQ(lines, expected);
    }
}

TEST_F(SessionEngineTest, LockWithoutIdentifierMarksTheChangeButUploadsNothing) {
    const std::string id = newFile("base");
    const json noId = {{"path", serverPath(id, "/lock")},
                       {"kind", "status"},
                       {"status", 200},
                       {"body", "{\"timeout_seconds\": 60}"}};
    // Installed twice: once for the lock the open takes and once for the lock maybePut takes
    // before it would upload.
    server().addFault(noId);
    const SessionSnapshot snapshot = open(id, "plain.txt");
    server().addFault(noId);
    writeFile(snapshot.fileURL(), "edited");
    server().clearLog();

    run(engine->maybePut(snapshot.state.sessionId));

    // Without a lock identifier the upload is never sent; the change stays marked and no error is
    // recorded.
    EXPECT_THAT(requests(), ElementsAre("POST " + serverPath(id, "/lock")));
    const SessionState state = stateOf(snapshot);
    EXPECT_TRUE(state.dirty);
    EXPECT_EQ(state.status, SessionStatus::open);
    EXPECT_FALSE(state.lastError);
    EXPECT_EQ(logMessages().back(), "changed " + snapshot.state.logLabel());
}

TEST_F(SessionEngineTest, UnreadableWorkingFileRecordsNothingButRetryReportsIt) {
    const SessionSnapshot snapshot = opened("base");
    // Removing the working file makes it unreadable: maybePut quietly leaves the saved record and
    // the log as they were, while retryUpload reports the problem as HelperError::Case::unreadable
    // without sending anything.
    fs::remove(snapshot.fileURL());
    const SessionState before = onDisk(snapshot);
    const size_t linesBefore = logMessages().size();

    run(engine->maybePut(snapshot.state.sessionId));
    EXPECT_EQ(onDisk(snapshot), before);
    EXPECT_EQ(logMessages().size(), linesBefore);

    const auto error = helperErrorOf([&] { run(engine->retryUpload(snapshot.state.sessionId)); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HelperError::Case::unreadable);
    EXPECT_THAT(requests(), IsEmpty());
}

TEST_F(SessionEngineTest, ViewOnlySessionsAreNeverUploaded) {
    const std::string id = newFile("base");
    const SessionSnapshot snapshot = open(id, "view.txt", EditMode::view);
    writeFile(snapshot.fileURL(), "edited anyway");
    server().clearLog();
    run(engine->maybePut(snapshot.state.sessionId));
    EXPECT_THAT(requests(), IsEmpty());
    EXPECT_EQ(serverContent(id), "base");
}

TEST_F(SessionEngineTest, RetryWithoutTicketAsksForOne) {
    const SessionSnapshot snapshot = opened("base");
    // The restart leaves the session without a ticket, so the retry fails with unauthorized before
    // any request and saves needsTicket.
    startEngine();
    server().clearLog();

    const auto error = helperErrorOf([&] { run(engine->retryUpload(snapshot.state.sessionId)); });

    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HelperError::Case::unauthorized);
    EXPECT_EQ(onDisk(snapshot).status, SessionStatus::needsTicket);
    EXPECT_THAT(requests(), IsEmpty());
    // An identifier the engine does not know is no error.
    run(engine->retryUpload("00000000-0000-4000-8000-000000000000"));
}

// A retry that succeeds clears the error and the change but leaves the status
// for the next open request to set.
TEST_F(SessionEngineTest, RetryAfterAFailedUploadSendsTheChange) {
    const SessionSnapshot snapshot = opened("base");
    // A 503 answer to the first PUT makes the upload fail and sets the status to error; the fault
    // answers only that one request, so the retry gets through.
    server().addFault({{"path", serverPath(snapshot.state.objectId)},
                       {"method", "PUT"},
                       {"kind", "status"},
                       {"status", 503},
                       {"body", "busy"}});
    writeFile(snapshot.fileURL(), "retry me");
    run(engine->maybePut(snapshot.state.sessionId));
    ASSERT_EQ(stateOf(snapshot).status, SessionStatus::error);

    run(engine->retryUpload(snapshot.state.sessionId));

    const SessionState state = stateOf(snapshot);
    EXPECT_EQ(state.status, SessionStatus::error);
    EXPECT_FALSE(state.lastError);
    EXPECT_FALSE(state.dirty);
    EXPECT_EQ(serverContent(snapshot.state.objectId), "retry me");
    // The session still counts toward recovery because its status stays error until another open
    // request sets it.
    EXPECT_EQ(run(engine->recoveryCount()), 1);
}

TEST_F(SessionEngineTest, RetryThrowsARefusalInsteadOfRecordingIt) {
    const SessionSnapshot snapshot = opened("base");
    // Moving the server revision makes the retry meet a failed precondition, which it throws
    // instead of storing; the saved status stays open and the change stays marked.
    server().control("PUT", "files/" + snapshot.state.objectId, {{"content", "theirs"}});
    writeFile(snapshot.fileURL(), "mine");

    const auto error = helperErrorOf([&] { run(engine->retryUpload(snapshot.state.sessionId)); });

    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), HelperError::Case::preconditionFailed);
    const SessionState saved = onDisk(snapshot);
    EXPECT_EQ(saved.status, SessionStatus::open);
    EXPECT_TRUE(saved.dirty);
}

// ---------------------------------------------------------------------------
// Heartbeat

TEST_F(SessionEngineTest, HeartbeatReplacesOrKeepsTheLockIdentifier) {
    const SessionSnapshot snapshot = opened("base");
    const std::string refreshPath = serverPath(snapshot.state.objectId, "/lock/refresh");
    const std::string original = snapshot.state.lockId.value();

    // A refresh answer with no lock field keeps the current identifier.
    server().addFault({{"path", refreshPath}, {"kind", "status"}, {"status", 200}, {"body", "{}"}});
    run(engine->heartbeat());
    EXPECT_EQ(stateOf(snapshot).lockId, original);

    server().addFault({{"path", refreshPath},
                       {"kind", "status"},
                       {"status", 200},
                       {"body", "{\"lock\":\"renewed-lock\"}"}});
    run(engine->heartbeat());
    EXPECT_EQ(stateOf(snapshot).lockId, "renewed-lock");
    EXPECT_EQ(onDisk(snapshot).lockId, "renewed-lock");
    EXPECT_THAT(requests(), ElementsAre("POST " + refreshPath, "POST " + refreshPath));
    // The second refresh still sent the original identifier, since the first refresh kept it.
    EXPECT_EQ(server().logEntries().at(1).at("headers").at("x-korvanel-lock"), original);
}

TEST_F(SessionEngineTest, HeartbeatFailuresAreRecordedAndTicketRefusalsStopIt) {
    const SessionSnapshot snapshot = opened("base");
    const std::string refreshPath = serverPath(snapshot.state.objectId, "/lock/refresh");

    // A 500 on the refresh is recorded as the last error without changing the status from open.
    server().addFault({{"path", refreshPath}, {"kind", "status"}, {"status", 500}, {"body", "x"}});
    run(engine->heartbeat());
    SessionState state = stateOf(snapshot);
    EXPECT_EQ(state.lastError, "HTTP 500 x");
    EXPECT_EQ(state.status, SessionStatus::open);

    run(engine->heartbeat()); // tried again, and now it works
    EXPECT_FALSE(stateOf(snapshot).lastError);

    // Once the ticket expires, the refresh meets 401: the token is dropped and the status becomes
    // needsTicket, so the next heartbeat sends nothing and exactly three refreshes appear in the
    // log.
    server().control("POST", "tickets/expire", {{"ticket", ticket()}});
    run(engine->heartbeat());
    state = stateOf(snapshot);
    EXPECT_FALSE(state.token);
    EXPECT_EQ(state.status, SessionStatus::needsTicket);
    EXPECT_EQ(state.lastError, "401 ticket expired");

    run(engine->heartbeat()); // no ticket: no call
    EXPECT_THAT(requests(),
                ElementsAre("POST " + refreshPath, "POST " + refreshPath, "POST " + refreshPath));
}

TEST_F(SessionEngineTest, HeartbeatSkipsViewOnlySessions) {
    const std::string id = newFile("base");
    open(id, "view.txt", EditMode::view);
    server().clearLog();
    run(engine->heartbeat());
    EXPECT_THAT(requests(), IsEmpty());
}

// ---------------------------------------------------------------------------
// Editor closed

TEST_F(SessionEngineTest, ClosingAfterNoChangeReleasesTheLockAndRemovesTheSession) {
    const SessionSnapshot snapshot = opened("base");

    // With nothing changed, closing only unlocks, removes the session directory and returns the
    // file name.
    const auto name = run(engine->editorClosed(snapshot.state.sessionId));

    EXPECT_EQ(name, "notes.txt");
    EXPECT_FALSE(fs::exists(snapshot.directory));
    EXPECT_FALSE(sessionNamed(snapshot.state.sessionId));
    EXPECT_THAT(requests(), ElementsAre("POST " + serverPath(snapshot.state.objectId, "/unlock")));
    EXPECT_TRUE(server().control("GET", "files/" + snapshot.state.objectId).at("lock").is_null());
    EXPECT_EQ(logMessages().back(), "closed " + snapshot.state.logLabel());
}

TEST_F(SessionEngineTest, ClosingAfterAChangeUploadsItFirst) {
    const SessionSnapshot snapshot = opened("base");
    writeFile(snapshot.fileURL(), "final words");

    EXPECT_EQ(run(engine->editorClosed(snapshot.state.sessionId)), "notes.txt");

    const std::string label = snapshot.state.logLabel();
    // "closed" is logged before the upload, and the PUT goes out before the unlock.
    EXPECT_THAT(logMessages(),
                ElementsAre("closed " + label, "changed " + label, "uploaded " + label));
    EXPECT_THAT(requests(), ElementsAre("PUT " + serverPath(snapshot.state.objectId),
                                        "POST " + serverPath(snapshot.state.objectId, "/unlock")));
    EXPECT_EQ(serverContent(snapshot.state.objectId), "final words");
    EXPECT_FALSE(fs::exists(snapshot.directory));
}

TEST_F(SessionEngineTest, ClosingWhenTheUploadIsRefusedKeepsSessionAndLock) {
    const SessionSnapshot snapshot = opened("base");
    server().control("PUT", "files/" + snapshot.state.objectId, {{"content", "theirs"}});
    writeFile(snapshot.fileURL(), "mine");

    // An upload refused at close gives no name back; the session, its lock and the local edit all
    // stay, now as a conflict that counts toward recovery.
    EXPECT_FALSE(run(engine->editorClosed(snapshot.state.sessionId)));

    const SessionState saved = onDisk(snapshot);
    EXPECT_EQ(saved.status, SessionStatus::conflict);
    EXPECT_TRUE(saved.dirty);
    EXPECT_EQ(readFile(snapshot.fileURL()), "mine");
    EXPECT_TRUE(server().control("GET", "files/" + snapshot.state.objectId).at("lock").is_object());
    EXPECT_EQ(run(engine->recoveryCount()), 1);
}

// How the unlock's answer decides whether the session ends.
TEST_F(SessionEngineTest, ClosingDependsOnTheUnlocksAnswer) {
    struct Case {
        const char* name;
        int status;
        bool ends;
        SessionStatus kept;
        std::string lastError;
    };
    // A 409 means the lock is already gone, so the session ends anyway; 401 and 500 keep it with
    // the lock identifier and the matching status and error.
    for (const Case& c :
         {Case{"lock already gone", 409, true, SessionStatus::open, ""},
          Case{"ticket refused", 401, false, SessionStatus::needsTicket, "401 ticket expired"},
          Case{"server error", 500, false, SessionStatus::error, "HTTP 500 nope"}}) {
        SCOPED_TRACE(c.name);
        const SessionSnapshot snapshot = opened("base");
        server().addFault({{"path", serverPath(snapshot.state.objectId, "/unlock")},
                           {"kind", "status"},
                           {"status", c.status},
                           {"body", "nope"}});
        const size_t linesBefore = logMessages().size();

        const auto name = run(engine->editorClosed(snapshot.state.sessionId));

        EXPECT_EQ(name.has_value(), c.ends);
        EXPECT_EQ(fs::exists(snapshot.directory), !c.ends);
        if (!c.ends) {
            const SessionState saved = onDisk(snapshot);
            EXPECT_EQ(saved.status, c.kept);
            EXPECT_EQ(saved.lastError, c.lastError);
            EXPECT_TRUE(saved.lockId);
        }
        const std::vector<std::string> lines = since(logMessages(), linesBefore);
        std::vector<std::string> expected = {"closed " + snapshot.state.logLabel()};
        // Only the 500 case writes a second log line, worded as an upload failure.
        if (c.status == 500) {
            expected.push_back("upload failed " + snapshot.state.logLabel() + ": HTTP 500 nope");
        }
        EXPECT_EQ(lines, expected);
    }
}

TEST_F(SessionEngineTest, ClosingAViewOnlySessionDoesNothing) {
    const std::string id = newFile("base");
    const SessionSnapshot snapshot = open(id, "view.txt", EditMode::view);
    server().clearLog();
    const size_t linesBefore = logMessages().size();
    // Closing a view-only session returns no name, sends nothing, logs nothing and keeps the file.
    EXPECT_FALSE(run(engine->editorClosed(snapshot.state.sessionId)));
    EXPECT_TRUE(fs::exists(snapshot.fileURL()));
    EXPECT_EQ(logMessages().size(), linesBefore);
    EXPECT_THAT(requests(), IsEmpty());
}

TEST_F(SessionEngineTest, ADirectoryThatCannotBeRemovedKeepsTheSession) {
    const SessionSnapshot closing = opened("base", "closing.txt");
    const SessionSnapshot discarding = opened("base", "discarding.txt");
    const fs::path pinned = closing.directory / "pinned";
    const fs::path pinned2 = discarding.directory / "pinned";
    writeFile(pinned, "x");
    writeFile(pinned2, "x");
    // Each session directory holds a file that cannot be removed; on a file system where that
    // cannot be arranged, the test is skipped.
    Undeletable first(pinned);
    Undeletable second(pinned2);
    if (!first.works() || !second.works()) {
        GTEST_SKIP() << "this file system cannot make a file immutable";
    }

    // Closing cannot remove the directory, so it returns no name and records the failure as an
    // error on the kept session.
    EXPECT_FALSE(run(engine->editorClosed(closing.state.sessionId)));
    const SessionState state = stateOf(closing);
    EXPECT_EQ(state.status, SessionStatus::error);
    ASSERT_TRUE(state.lastError);
    EXPECT_FALSE(state.lastError->empty());

    // Discarding throws the filesystem error instead, and the session is still known to the
    // engine.
    EXPECT_THROW(run(engine->discard(discarding.state.sessionId)),
                 std::filesystem::filesystem_error);
    EXPECT_TRUE(sessionNamed(discarding.state.sessionId));
}

// ---------------------------------------------------------------------------
// Discard and quit

TEST_F(SessionEngineTest, DiscardRemovesTheSessionWhateverTheUnlockSays) {
    for (int status : {204, 500, 401}) {
        SCOPED_TRACE(status);
        const SessionSnapshot snapshot = opened("base");
        writeFile(snapshot.fileURL(), "thrown away");
        // 204 is the server's normal answer; 500 and 401 are injected, and discard ends the
        // session in all three cases.
        if (status != 204) {
            server().addFault({{"path", serverPath(snapshot.state.objectId, "/unlock")},
                               {"kind", "status"},
                               {"status", status},
                               {"body", "no"}});
        }

        run(engine->discard(snapshot.state.sessionId));

        EXPECT_FALSE(fs::exists(snapshot.directory));
        EXPECT_FALSE(sessionNamed(snapshot.state.sessionId));
        // Discard never uploads: the local edit is lost and the server keeps "base".
        EXPECT_EQ(serverContent(snapshot.state.objectId), "base");
        EXPECT_THAT(requests(),
                    ElementsAre("POST " + serverPath(snapshot.state.objectId, "/unlock")));
    }
}

// Reads every file of a directory, so that two moments can be compared.
std::map<std::string, std::string> contentsOf(const fs::path& dir) {
    // Lists only the directory's top level, keyed by file name.
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::directory_iterator(dir)) {
        contents[entry.path().filename().string()] = readFile(entry.path());
    }
    return contents;
}

TEST_F(SessionEngineTest, QuitEndsCleanSessionsAndLeavesTheRestAlone) {
    const SessionSnapshot earlier = opened("from the last run", "earlier.txt");
    // After the restart `earlier` has no ticket, so quitting must leave its files and server copy
    // untouched, checked by comparing contents and by no request naming its object.
    startEngine(); // `earlier` now has no ticket
    writeFile(earlier.fileURL(), "changed while the agent was away");
    const auto earlierOnDisk = contentsOf(earlier.directory);

    const SessionSnapshot clean = opened("clean", "clean.txt");
    const SessionSnapshot edited = opened("edited", "edited.txt");
    writeFile(edited.fileURL(), "last words");
    const SessionSnapshot refused = opened("refused", "refused.txt");
    server().control("PUT", "files/" + refused.state.objectId, {{"content", "theirs"}});
    writeFile(refused.fileURL(), "mine");
    const std::string viewId = newFile("view");
    const SessionSnapshot viewed = open(viewId, "viewed.txt", EditMode::view);
    server().clearLog();

    // Quitting uploads and ends sessions that can end, keeps the refused one as a conflict and
    // keeps the view-only one; the remaining list is in name order.
    run(engine->quitCleanup());

    EXPECT_EQ(contentsOf(earlier.directory), earlierOnDisk);
    EXPECT_FALSE(fs::exists(clean.directory));
    EXPECT_FALSE(fs::exists(edited.directory));
    EXPECT_EQ(serverContent(edited.state.objectId), "last words");
    EXPECT_EQ(onDisk(refused).status, SessionStatus::conflict);
    EXPECT_TRUE(fs::exists(viewed.fileURL()));
    std::vector<std::string> remaining;
    for (const auto& snapshot : run(engine->all())) {
        remaining.push_back(snapshot.state.filename);
    }
    EXPECT_THAT(remaining, ElementsAre("earlier.txt", "refused.txt", "viewed.txt"));
    for (const auto& line : requests()) {
        EXPECT_EQ(line.find(earlier.state.objectId), std::string::npos) << line;
    }
    // Quitting does not write the "closed " lines that closing an editor does.
    for (const auto& message : logMessages()) {
        EXPECT_NE(message.rfind("closed ", 0), 0u) << message;
    }
}

// The ticket never reaches the log or a state file, even when a server
// echoes it back in an error.
TEST_F(SessionEngineTest, AnEchoedTicketIsBlankedOut) {
    const SessionSnapshot snapshot = opened("base");
    server().addFault({{"path", serverPath(snapshot.state.objectId)},
                       {"method", "PUT"},
                       {"kind", "status"},
                       {"status", 500},
                       {"body", "bad ticket " + ticket()}});
    writeFile(snapshot.fileURL(), "changed");
    run(engine->maybePut(snapshot.state.sessionId));
    const SessionState state = stateOf(snapshot);
    // The echoed ticket becomes "<ticket>" in the recorded error, and neither the state file nor
    // the desk log holds it.
    EXPECT_EQ(state.lastError, "HTTP 500 bad ticket <ticket>");
    EXPECT_EQ(readFile(snapshot.directory / "state.json").find(ticket()), std::string::npos);
    EXPECT_EQ(readFile(temp / "korvanel-desk" / "desk.log").find(ticket()), std::string::npos);
}

} // namespace
} // namespace korvanel
