#include "SessionBook.h"
#include "StateFile.h"
#include "TempDir.h"
#include "Undeletable.h"

#include <gtest/gtest.h>

using namespace korvanel;
namespace fs = std::filesystem;

namespace {

const std::string origin = "https://files.example";

FileLocator locator(const std::string& id, const std::string& filename) {
    return FileLocator{origin, id, filename, origin + "/local-edit/files/" + id};
}

class SessionBookTest : public ::testing::Test {
  protected:
    test::TempDir tmp;
    SessionBook book{SessionStore(tmp.path())};
    SessionSnapshot notes =
        book.create(locator("0f8fad5b-d9cb-469f-a165-70867728950e", "notes.txt"), false);

    // As the engine does: a new session becomes current with its first write.
    void SetUp() override { book.write(notes); }

    fs::path stateFile(const SessionSnapshot& snapshot) const {
        return snapshot.directory / StateFile::fileName;
    }
};

} // namespace

TEST_F(SessionBookTest, ACopyFollowsTheCurrentOneUntilTheSessionEnds) {
    SessionSnapshot waiting = notes; // taken before a wait
    SessionSnapshot other = notes;
    other.state.lockId = "lock-1";
    book.write(other); // another operation, meanwhile

    ASSERT_TRUE(book.refresh(waiting));
    EXPECT_EQ(waiting.state.lockId, "lock-1");

    book.noteChange(notes.state.sessionId);
    EXPECT_EQ(book.noteChange(notes.state.sessionId), 2u);
    book.forget(notes.state.sessionId);
    EXPECT_FALSE(book.current(notes.state.sessionId));
    EXPECT_FALSE(book.refresh(waiting));
    EXPECT_THROW(book.reread(waiting), SessionGone);
    EXPECT_EQ(waiting.state.lockId, "lock-1"); // a failed re-read leaves the copy alone
    EXPECT_EQ(book.changesSeen(notes.state.sessionId), 0u);
}

TEST_F(SessionBookTest, SavesOnlyARecordTheStateFileDoesNotHold) {
    fs::remove(stateFile(notes)); // so that every save shows
    SessionSnapshot copy = notes;
    copy.state.token = "ticket"; // never saved, so no change
    book.write(copy);
    EXPECT_FALSE(fs::exists(stateFile(notes)));
    EXPECT_EQ(book.current(notes.state.sessionId), copy); // but the copy is current

    copy.state.dirty = true;
    book.write(copy);
    ASSERT_TRUE(fs::exists(stateFile(notes)));
    EXPECT_TRUE(StateFile::load(stateFile(notes)).dirty);
    EXPECT_FALSE(StateFile::load(stateFile(notes)).token);
}

TEST_F(SessionBookTest, AFailedSaveKeepsTheCopyCurrentAndIsTriedAgain) {
    // A regular file where the session directory should be: no save works.
    fs::remove_all(notes.directory);
    test::writeFile(notes.directory, "in the way");
    SessionSnapshot copy = notes;
    copy.state.status = SessionStatus::error;

    EXPECT_THROW(book.write(copy), fs::filesystem_error);
    EXPECT_EQ(book.current(notes.state.sessionId), copy);
    copy.state.lastError = "boom";
    EXPECT_NO_THROW(book.writeQuietly(copy));
    EXPECT_EQ(book.current(notes.state.sessionId), copy);

    fs::remove(notes.directory);
    book.write(copy); // the same record: nothing was saved, so it is now
    EXPECT_EQ(StateFile::load(stateFile(notes)).lastError, "boom");
}

TEST_F(SessionBookTest, AFailedRemovalKeepsTheSessionAndItsNextSave) {
    const fs::path pinned = notes.directory / "pinned";
    test::writeFile(pinned, "x");
    {
        test::Undeletable stays(pinned);
        if (!stays.works()) {
            GTEST_SKIP() << "this file system cannot make a file immutable";
        }
        EXPECT_THROW(book.remove(notes), fs::filesystem_error);
    }
    ASSERT_TRUE(book.current(notes.state.sessionId));
    // The removal may have taken the state file before it failed; the
    // unchanged record must be saved again.
    fs::remove(stateFile(notes));
    book.write(notes);
    EXPECT_TRUE(fs::exists(stateFile(notes)));

    book.remove(notes);
    EXPECT_FALSE(book.current(notes.state.sessionId));
    EXPECT_FALSE(fs::exists(notes.directory));
}

TEST_F(SessionBookTest, ARestartLoadsEverySavedSessionWithoutItsTicket) {
    SessionSnapshot copy = notes;
    copy.state.token = "ticket";
    copy.state.lockId = "lock-1";
    book.write(copy);

    SessionBook restarted{SessionStore(tmp.path())};
    const auto loaded = restarted.current(notes.state.sessionId);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->state.lockId, "lock-1");
    EXPECT_FALSE(loaded->state.token);
    EXPECT_EQ(restarted.ids(), std::vector<std::string>{notes.state.sessionId});
}
