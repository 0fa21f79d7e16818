#include "AtomicFile.h"
#include "ChildProcess.h"
#include "TempDir.h"
#include "WatcherHarness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace korvanel;
using namespace korvanel::test;
using namespace std::chrono_literals;

namespace {

class DirectoryWatcherTest : public ::testing::Test {
  protected:
    void SetUp() override { writeFile(file, "downloaded"); }

    TempDir dir;
    std::filesystem::path file = dir / "report.txt";
    PoolHarness harness;
};

// Reads the file the way an editor that keeps no descriptor does: open,
// read, close, in another process.
void readInChild(const std::filesystem::path& file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const std::string path = file.string();
    char cat[] = "/bin/cat";
    char* const argv[] = {cat, const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, cat, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::waitpid(pid, nullptr, 0);
}

unsigned long inodeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
}

} // namespace

TEST_F(DirectoryWatcherTest, ABurstOfWritesGivesOneChangeAboutOneAndAHalfSecondsAfterTheLast) {
    harness.pool.watch(dir.path(), file, "s1");
    for (int i = 0; i < 5; ++i) {
        writeFile(file, "edit " + std::to_string(i));
        readInChild(file);
        std::this_thread::sleep_for(200ms);
    }
    const auto lastWrite = Clock::now() - 200ms;

    const auto reports = harness.reports.at(lastWrite + 3500ms);
    ASSERT_EQ(reports.size(), 1u) << "one change and no close: no other process kept the file";
    EXPECT_EQ(reports[0].kind, "change");
    EXPECT_EQ(reports[0].sessionId, "s1");
    const double after = secondsBetween(lastWrite, reports[0].at);
    EXPECT_GE(after, 1.3);
    EXPECT_LE(after, 3.0);
}

TEST_F(DirectoryWatcherTest, ASaveByRenameIsReportedOnceAndTheFileWatchMovesToTheNewFile) {
    const auto oldInode = inodeOf(file);
    harness.pool.watch(dir.path(), file, "s1");
    ASSERT_TRUE(watchedInodes().contains(oldInode));

    const auto temporary = dir / ".report.txt.swp";
    writeFile(temporary, "saved");
    const auto newInode = inodeOf(temporary);
    std::filesystem::rename(temporary, file);
    const auto saved = Clock::now();

    std::this_thread::sleep_until(saved + 600ms);
    const auto watched = watchedInodes();
    EXPECT_TRUE(watched.contains(newInode)) << "the file watch was re-armed on the new file";
    EXPECT_FALSE(watched.contains(oldInode));

    const auto reports = harness.reports.at(saved + 3500ms);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "change");
    const double after = secondsBetween(saved, reports[0].at);
    EXPECT_GE(after, 1.3);
    EXPECT_LE(after, 3.0);
}

TEST_F(DirectoryWatcherTest, AFileThatAppearsLaterIsReportedOnce) {
    const auto later = dir / "later.txt";
    harness.pool.watch(dir.path(), later, "s1");
    std::this_thread::sleep_for(300ms);
    writeFile(later, "arrived");
    const auto created = Clock::now();

    const auto reports = harness.reports.at(created + 3500ms);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "change");
    EXPECT_GE(secondsBetween(created, reports[0].at), 1.3);
}

// The engine rewrites the session's state file beside the working file after
// every change report; that must not count as a change of the working file.
TEST_F(DirectoryWatcherTest, OtherEntriesOfTheSessionDirectoryAreNoChange) {
    harness.pool.watch(dir.path(), file, "s1");
    for (int i = 0; i < 3; ++i) {
        AtomicFile::write(dir / "state.json", "{\"dirty\":false}");
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(harness.reports.at(Clock::now() + 2500ms).empty());
}

// A watch started right away ticks about one second later, then on the whole
// seconds after the pool was made: 2, 3, 4… The test holds the file itself
// as well, which must never count.
TEST_F(DirectoryWatcherTest, AHolderThatExitsGivesOneCloseOnTheSecondEmptyPoll) {
    const int own = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    ChildProcess editor(file, ChildProcess::Kind::holdsDescriptor);
    harness.pool.watch(dir.path(), file, "s1");
    std::this_thread::sleep_until(harness.second(2.5)); // seen at second 2
    editor.reap();

    // Empty at seconds 3 and 4: the close comes with the second.
    const auto reports = harness.reports.at(harness.second(5.5));
    ::close(own);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "close");
    EXPECT_EQ(reports[0].sessionId, "s1");
    const double at = secondsBetween(harness.start, reports[0].at);
    EXPECT_GT(at, 3.5) << "not on the first empty poll";
    EXPECT_LT(at, 4.6);
}

TEST_F(DirectoryWatcherTest, AHolderThatReturnsAfterOneEmptyPollResetsTheCount) {
    std::optional<ChildProcess> editor(std::in_place, file, ChildProcess::Kind::holdsDescriptor);
    harness.pool.watch(dir.path(), file, "s1");
    std::this_thread::sleep_until(harness.second(2.5)); // seen at second 2
    editor.reset();
    std::this_thread::sleep_until(harness.second(3.5)); // empty at second 3
    editor.emplace(file, ChildProcess::Kind::holdsDescriptor);
    std::this_thread::sleep_until(harness.second(4.5)); // seen again at second 4
    editor.reset();

    // Empty at seconds 5 and 6: the close comes at 6, not at 5.
    const auto reports = harness.reports.at(harness.second(7.3));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "close");
    const double at = secondsBetween(harness.start, reports[0].at);
    EXPECT_GT(at, 5.5);
    EXPECT_LT(at, 6.6);
}

TEST_F(DirectoryWatcherTest, WatchingAnIdAgainReplacesItsWatcher) {
    TempDir otherDir;
    const auto otherFile = otherDir / "report.txt";
    writeFile(otherFile, "other");
    harness.pool.watch(dir.path(), file, "s1");
    harness.pool.watch(otherDir.path(), otherFile, "s1");

    writeFile(file, "edit of the replaced session");
    writeFile(otherFile, "edit");
    const auto reports = harness.reports.at(Clock::now() + 3500ms);
    ASSERT_EQ(reports.size(), 1u) << "only the second watcher reports";
    EXPECT_EQ(reports[0].sessionId, "s1");
}

// Two sessions on one file share the kernel's watch; dropping one of them,
// or an id that is not watched, leaves the other in place.
TEST_F(DirectoryWatcherTest, UnwatchStopsOnlyThatSession) {
    harness.pool.watch(dir.path(), file, "kept");
    harness.pool.watch(dir.path(), file, "dropped");
    harness.pool.unwatch("unknown");
    harness.pool.unwatch("dropped");
    const auto watched = watchedInodes();
    EXPECT_TRUE(watched.contains(inodeOf(file)));
    EXPECT_TRUE(watched.contains(inodeOf(dir.path())));

    writeFile(file, "edit");
    const auto reports = harness.reports.at(Clock::now() + 3000ms);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "change");
    EXPECT_EQ(reports[0].sessionId, "kept");

    harness.pool.unwatch("kept");
    EXPECT_TRUE(watchedInodes().empty());
}
