/*
 * Exercises SessionStore, which keeps one directory per session under a root, each holding
 * state.json beside the working file. Every test gets a fresh temporary root. The tests check that
 * listing and lookup read the disk on each call, and that foreign or damaged entries are skipped
 * and kept. They also check that a record whose file name could escape or overwrite the record is
 * refused, that the token is never written, that directories stay at mode 0700, and that a record
 * is whole after a kill during repeated saves. The last test forks a child that saves in a loop
 * and reports each save through a pipe.
 */
#include "HelperError.h"
#include "ScopedEnv.h"
#include "SessionStore.h"
#include "StateFile.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace korvanel;
namespace fs = std::filesystem;

namespace {

const std::string origin = "https://files.example";
const std::string objectId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Filled by hand: the store trusts the locator it is given.
FileLocator locator(std::string filename = "notes.txt", std::string id = objectId) {
    // The last field has the same origin/local-edit/files/id form that the authoring URL takes in
    // the state tests.
    return FileLocator{origin, id, std::move(filename), origin + "/local-edit/files/" + id};
}

std::vector<std::string> entriesOf(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorted so that comparisons with expected name lists do not depend on directory iteration
    // order.
    std::sort(names.begin(), names.end());
    return names;
}

class SessionStoreTest : public ::testing::Test {
  protected:
    test::TempDir tmp;
    // Root is a subdirectory of the temporary directory, so a test can delete root itself and the
    // log can live beside it.
    fs::path root = tmp / "root";
    void SetUp() override { fs::create_directory(root); }
};

} // namespace

TEST_F(SessionStoreTest, SessionSurvivesARestartWithoutItsTicket) {
    SessionSnapshot written;
    {
        SessionStore store(root);
        written = store.create(locator(), false);
        // The token is set after create and then saved, so the reopened store proves that save
        // drops it and not merely that it was never set.
        written.state.token = "ticket-secret";
        written.state.lockId = "lock-9";
        written.state.lastEtag = "\"e1\"";
        written.state.dirty = true;
        store.save(written);
    }
    SessionStore reopened(root);
    const auto sessions = reopened.loadAll();
    ASSERT_EQ(sessions.size(), 1u);
    SessionSnapshot expected = written;
    expected.state.token.reset();
    // Equality covers the directory and every state field, so only the token may differ between
    // the written and loaded snapshots.
    EXPECT_EQ(sessions[0], expected);
    // The record was open, but without its token the loaded session needs recovery.
    EXPECT_TRUE(sessions[0].state.needsRecovery());
    EXPECT_EQ(sessions[0].fileURL(), written.directory / "notes.txt");
    EXPECT_EQ(test::readFile(written.directory / "state.json").find("ticket-secret"),
              std::string::npos);
}

TEST_F(SessionStoreTest, ForeignAndCorruptEntriesAreSkippedAndLeftAlone) {
    SessionStore store(root);
    const SessionSnapshot good = store.create(locator(), false);
    // Plain files and an empty directory at the root are not sessions. loadAll must list only the
    // good one and modify none of them.
    test::writeFile(root / "desk.log", "2025-01-01T00:00:00Z started\n");
    test::writeFile(root / "origins-user.json", R"({"origins":[]})");
    fs::create_directory(root / "empty");
    // Each broken record fails differently: truncated JSON, a non-object, a status with the wrong
    // case, and an invalid UTF-8 byte inside a string.
    const std::map<std::string, std::string> broken = {
        {"corrupt", R"({"origin":"https://x", "objec)"},
        {"array", "[1,2,3]"},
        {"badstatus", R"({"origin":"o","objectId":"x","filename":"f","status":"Open"})"},
        {"notutf8", "{\"origin\":\"\xff\",\"objectId\":\"x\",\"filename\":\"f\"}"},
    };
    for (const auto& [name, bytes] : broken) {
        fs::create_directory(root / name);
        test::writeFile(root / name / "state.json", bytes);
    }
    // A directory standing where state.json should be makes the read fail, and it must be skipped
    // like the rest.
    fs::create_directory(root / "stateIsDir");
    fs::create_directory(root / "stateIsDir" / "state.json");

    const auto sessions = store.loadAll();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0], good);
    EXPECT_EQ(test::readFile(root / "desk.log"), "2025-01-01T00:00:00Z started\n");
    EXPECT_TRUE(fs::is_directory(root / "empty"));
    EXPECT_TRUE(fs::is_empty(root / "empty"));
    EXPECT_TRUE(fs::is_directory(root / "stateIsDir" / "state.json"));
    for (const auto& [name, bytes] : broken) {
        EXPECT_EQ(test::readFile(root / name / "state.json"), bytes) << name;
    }
}

// A record changed on disk could name a working file outside its directory
// or over its own record, which the agent would then read, replace and
// delete. Such a record is refused with a log line, and nothing is removed.
TEST_F(SessionStoreTest, RecordsWithUnsafeFileNamesAreRefusedAndKept) {
    using namespace std::string_literals;
    // The log goes under XDG_STATE_HOME, so pointing it into tmp lets the test read
    // state/korvanel-desk/desk.log afterwards.
    test::ScopedEnv logHome("XDG_STATE_HOME", (tmp / "state").string());
    SessionStore store(root);
    const SessionSnapshot good = store.create(locator(), false);
    // The names cover the record, its temporary file, traversal, an absolute path, the dot
    // entries, the empty name, a slash and an embedded NUL. The s suffix keeps the NUL and the b
    // inside the string.
    const std::vector<std::string> names = {
        "state.json", ".state.json.tmp-Xy12Ab", "../x", "/etc/passwd", ".", "..", "", "a/b",
        "a\0b"s};
    std::map<std::string, std::string> records;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string dir = "tampered-" + std::to_string(i);
        const std::string bytes = nlohmann::json{
            {"origin", origin},
            {"objectId", objectId},
            {"filename", names[i]}}.dump();
        fs::create_directory(root / dir);
        test::writeFile(root / dir / "state.json", bytes);
        // A working file in each refused directory shows that refusal deletes nothing.
        test::writeFile(root / dir / "work.txt", "unsaved work");
        records[dir] = bytes;
    }

    const auto sessions = store.loadAll();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0], good);
    // find skips the tampered records too, although they share origin and objectId with the good
    // one.
    EXPECT_EQ(store.find(origin, objectId), good);
    for (const auto& [dir, bytes] : records) {
        EXPECT_EQ(test::readFile(root / dir / "state.json"), bytes) << dir;
        EXPECT_EQ(test::readFile(root / dir / "work.txt"), "unsaved work") << dir;
    }
    const std::string log = test::readFile(tmp / "state" / "korvanel-desk" / "desk.log");
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_NE(
            log.find("session record refused tampered-" + std::to_string(i) + ": unsafe file name"),
            std::string::npos)
            << log;
    }
    // Exactly one line per refused record: nine names give nine newlines, so nothing else was
    // logged.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), static_cast<long>(names.size())) << log;
}

TEST_F(SessionStoreTest, RecordWithoutIdIsListedFromItsOwnDirectory) {
    fs::create_directory(root / "legacy");
    test::writeFile(root / "legacy" / "state.json",
                    R"({"origin":"https://files.example","objectId":")" + objectId +
                        R"(","filename":"a b.txt"})");
    // A link to a session directory counts as one too.
    fs::create_directory_symlink(root / "legacy", root / "linked");
    const auto sessions = SessionStore(root).loadAll();
    ASSERT_EQ(sessions.size(), 2u);
    for (const auto& session : sessions) {
        // The record has no sessionId, so decoding makes a fresh one on each read, which never
        // matches the directory name.
        EXPECT_NE(session.state.sessionId, session.directory.filename().string());
        EXPECT_EQ(session.fileURL(), session.directory / "a b.txt");
        EXPECT_EQ(session.directory.parent_path(), root);
    }
}

TEST_F(SessionStoreTest, FindIgnoresCaseOfTheObjectIdOnly) {
    SessionStore store(root);
    const SessionSnapshot created = store.create(locator(), false);
    std::string upper = objectId;
    // Only the object id is matched without regard to case. A differently cased origin misses, and
    // so does an id that differs by one digit.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(store.find(origin, upper), created);
    EXPECT_FALSE(store.find("https://FILES.example", objectId).has_value());
    EXPECT_FALSE(store.find(origin, "1f8fad5b-d9cb-469f-a165-70867728950e").has_value());
}

TEST_F(SessionStoreTest, CreateReturnsTheExistingSessionUntouched) {
    SessionStore store(root);
    const SessionSnapshot first = store.create(locator("first.txt"), false);
    const std::string before = test::readFile(first.directory / "state.json");
    const auto mtime = fs::last_write_time(first.directory / "state.json");
    // Asking again with another file name and viewOnly set returns the first session. The
    // unchanged bytes and mtime prove the record was not rewritten, and root still holds one
    // entry.
    const SessionSnapshot again = store.create(locator("second.txt"), true);
    EXPECT_EQ(again, first);
    EXPECT_FALSE(again.state.viewOnly);
    EXPECT_EQ(test::readFile(first.directory / "state.json"), before);
    EXPECT_EQ(fs::last_write_time(first.directory / "state.json"), mtime);
    EXPECT_EQ(entriesOf(root).size(), 1u);
}

// The store keeps nothing in memory: what `find` returns is what the state
// files say now, whoever wrote them, and a session removed or saved again is
// gone or back at once.
TEST_F(SessionStoreTest, FindFollowsTheRecordsOnDiskAndTheStoresOwnChanges) {
    SessionStore store(root);
    EXPECT_TRUE(store.loadAll().empty());
    // Made by another writer after the listing: found all the same.
    SessionSnapshot created = SessionStore(root).create(locator(), false);
    EXPECT_EQ(store.find(origin, objectId), created);

    // Written by another writer: the record on disk wins.
    created.state.dirty = true;
    created.state.lastHash = std::string(64, 'a');
    SessionStore(root).save(created);
    EXPECT_EQ(store.find(origin, objectId), created);

    // Remove deletes the directory, so find misses at once. Saving afterwards recreates the
    // directory and record.
    store.remove(created);
    EXPECT_FALSE(store.find(origin, objectId).has_value());
    store.save(created); // an engine write after a failed removal puts it back
    EXPECT_EQ(store.find(origin, objectId), created);

    // Deleting the directory outside the store also hides the session. The next create then makes
    // a new directory with a new id.
    fs::remove_all(created.directory);
    EXPECT_FALSE(store.find(origin, objectId).has_value());
    const SessionSnapshot next = store.create(locator(), false);
    EXPECT_NE(next.state.sessionId, created.state.sessionId);
    EXPECT_EQ(store.find(origin, objectId), next);
}

TEST_F(SessionStoreTest, OfTwoRecordsForOneFileTheOtherIsFoundOnceOneIsGone) {
    for (int i = 0; i < 2; ++i) {
        SessionState state;
        state.origin = origin;
        state.objectId = objectId;
        state.filename = "copy-" + std::to_string(i) + ".txt";
        state.sessionId = SessionState::newSessionId();
        // Each record gets its own id and directory. find returns whichever comes first in loadAll
        // order, and after that one is removed it returns the other.
        SessionStore(root).save({state, root / state.sessionId});
    }
    SessionStore store(root);
    const auto sessions = store.loadAll();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(store.find(origin, objectId), sessions[0]);
    store.remove(sessions[0]);
    EXPECT_EQ(store.find(origin, objectId), sessions[1]);
}

TEST_F(SessionStoreTest, CreateMakesAPrivateDirectoryNamedByTheNewId) {
    SessionStore store(root);
    // Created view-only so that the record below shows viewOnly true alongside the open status and
    // clean default.
    const SessionSnapshot created = store.create(locator(), true);
    EXPECT_EQ(created.directory, root / created.state.sessionId);
    EXPECT_EQ(test::permissionsOf(created.directory), 0700u);
    EXPECT_EQ(entriesOf(created.directory), std::vector<std::string>{"state.json"});
    const auto record = nlohmann::json::parse(test::readFile(created.directory / "state.json"));
    EXPECT_EQ(record["status"], "open");
    EXPECT_EQ(record["dirty"], false);
    EXPECT_EQ(record["viewOnly"], true);
    EXPECT_EQ(record["sessionId"], created.state.sessionId);
}

// A server file named like the record, or like the record's temporary file,
// would overwrite the session's own state when downloaded next to it.
TEST_F(SessionStoreTest, CreateRefusesFileNamesThatWouldLandOnTheRecord) {
    SessionStore store(root);
    // Both reserved names must throw invalidFileURL before anything is made, so root stays empty.
    // A name that merely starts with state.json is still accepted.
    for (const char* name : {"state.json", ".state.json.tmp-Xy12Ab"}) {
        try {
            store.create(locator(name), false);
            ADD_FAILURE() << "accepted " << name;
        } catch (const HelperError& e) {
            EXPECT_EQ(e, HelperError::invalidFileURL(name));
        }
    }
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_NO_THROW(store.create(locator("state.json.txt"), false));
}

TEST_F(SessionStoreTest, SaveRecreatesAndReprotectsTheDirectory) {
    SessionStore store(root);
    SessionSnapshot session = store.create(locator(), false);
    // Permissions are loosened by hand, and the next save must set them back to 0700.
    fs::permissions(session.directory, fs::perms(0755));
    session.state.dirty = true;
    store.save(session);
    EXPECT_EQ(test::permissionsOf(session.directory), 0700u);

    // After the whole directory is gone, save recreates it with the record alone, and find sees it
    // again.
    fs::remove_all(session.directory);
    store.save(session);
    EXPECT_EQ(test::permissionsOf(session.directory), 0700u);
    EXPECT_EQ(entriesOf(session.directory), std::vector<std::string>{"state.json"});
    EXPECT_EQ(store.find(origin, objectId), session);
}

TEST_F(SessionStoreTest, RemoveDeletesTheDirectoryAndToleratesItsAbsence) {
    SessionStore store(root);
    const SessionSnapshot session = store.create(locator(), false);
    // A working copy sits in the directory. Remove deletes it with the rest, and a second remove
    // on nothing does not throw.
    test::writeFile(session.fileURL(), "working copy");
    store.remove(session);
    EXPECT_FALSE(fs::exists(session.directory));
    EXPECT_NO_THROW(store.remove(session));
    EXPECT_TRUE(store.loadAll().empty());
}

TEST_F(SessionStoreTest, VanishedRootListsNothing) {
    SessionStore store(root);
    store.create(locator(), false);
    // With root itself deleted, listing and lookup report nothing instead of throwing.
    fs::remove_all(root);
    EXPECT_TRUE(store.loadAll().empty());
    EXPECT_FALSE(store.find(origin, objectId).has_value());
}

// Waits, at most `limit`, until `count` bytes have come through `fd`; false
// when the pipe closed or the time ran out first.
bool readReports(int fd, int count, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so each poll waits only for the time still left and the whole
    // call never exceeds the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[64];
    while (count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        // A poll result of 0 means the time ran out, and a negative result is an error. Both give
        // up.
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        const ssize_t n =
            ::read(fd, buffer, std::min(sizeof buffer, static_cast<std::size_t>(count)));
        // Zero means the write end closed, for example because the child died before reporting
        // enough saves.
        if (n <= 0) {
            return false;
        }
        count -= static_cast<int>(n);
    }
    return true;
}

// A child process saves two different records over and over and is killed
// with SIGKILL after a random number of saves, while it is in the middle of
// the next ones; the record left behind must always be one of them, whole.
TEST_F(SessionStoreTest, RecordIsWholeAfterAKillDuringRepeatedSaves) {
    SessionStore store(root);
    SessionSnapshot small = store.create(locator(), false);
    SessionSnapshot large = small;
    // The 200000-byte error text makes the large record much longer than the small one, so a torn
    // write of it would show up as a record matching neither.
    large.state.lastError = std::string(200000, 'e');
    large.state.dirty = true;
    // Seeded by the process id, so the number of saves before the kill varies between runs.
    std::srand(static_cast<unsigned>(::getpid()));
    for (int round = 0; round < 15; ++round) {
        int reports[2];
        // O_CLOEXEC keeps these descriptors from leaking into any program the process might run.
        ASSERT_EQ(::pipe2(reports, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The forked child has its own copy of the store and both snapshots. It alternates large
        // and small saves forever, and only the SIGKILL ends it.
        if (child == 0) {
            ::close(reports[0]);
            // A full pipe must not hold the saves up: the report is dropped
            // then, and the kill still lands among the saves.
            ::fcntl(reports[1], F_SETFL, O_NONBLOCK);
            for (unsigned i = 0;; ++i) {
                store.save(i % 2 == 0 ? large : small);
                [[maybe_unused]] const ssize_t n = ::write(reports[1], "s", 1);
            }
        }
        ::close(reports[1]);
        // Waits for 1 to 20 save reports, at most 30 seconds, before the kill.
        const bool saved = readReports(reports[0], 1 + std::rand() % 20, std::chrono::seconds(30));
        ::close(reports[0]);
        // The kill and wait come before the check on saved, so a failed round never leaves the
        // child running.
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_TRUE(saved) << "round " << round << ": the child reported no saves";

        // The record must parse and equal one of the two states. A partly written file would throw
        // or match neither.
        const SessionState left = StateFile::load(small.directory / "state.json");
        EXPECT_TRUE(left == small.state || left == large.state) << "round " << round;
        // find must also still see the session after the kill.
        const auto found = store.find(origin, objectId);
        ASSERT_TRUE(found.has_value());
    }
}
