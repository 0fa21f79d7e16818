#include "AtomicFile.h"
#include "ChildProcess.h"
#include "TempDir.h"
#include "WatcherHarness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <optional>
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

unsigned long inodeOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
}

} // namespace

// Writes with reads between them: one change, one debounce after the last
// write, and reading is no change.
TEST_F(DirectoryWatcherTest, ABurstOfWritesGivesOneChangeOneDebounceAfterTheLast) {
    harness.pool.watch(dir.path(), file, "s1");
    Clock::time_point lastWrite;
    for (int i = 0; i < 5; ++i) {
        lastWrite = Clock::now(); // the debounce starts after this
        writeFile(file, "edit " + std::to_string(i));
        readFile(file); // as the engine does to hash it: no change
    }

    const Report change = harness.reports.await("change", "s1");
    EXPECT_GE(change.at - lastWrite, testTiming.debounce);
    harness.settle();
    EXPECT_EQ(kinds(harness.reports.about("s1")), std::vector<std::string>{"change"});
}

TEST_F(DirectoryWatcherTest, ASaveByRenameIsReportedOnceAndTheFileWatchMovesToTheNewFile) {
    const auto oldInode = inodeOf(file);
    harness.pool.watch(dir.path(), file, "s1");
    ASSERT_TRUE(watchedInodes().contains(oldInode));

    const auto temporary = dir / ".report.txt.swp";
    writeFile(temporary, "saved");
    const auto newInode = inodeOf(temporary);
    std::filesystem::rename(temporary, file);

    // The re-arm delay is shorter than the debounce, and both timers run on
    // the watcher's strand: by the change report the watch has moved.
    harness.reports.await("change", "s1");
    const auto watched = watchedInodes();
    EXPECT_TRUE(watched.contains(newInode)) << "the file watch was re-armed on the new file";
    EXPECT_FALSE(watched.contains(oldInode));
    harness.settle();
    EXPECT_EQ(kinds(harness.reports.about("s1")), std::vector<std::string>{"change"});
}

// The file is missing when the watch starts: the directory watch and the poll
// both see it arrive, and the two make one report.
TEST_F(DirectoryWatcherTest, AFileThatAppearsLaterIsReportedOnce) {
    const auto later = dir / "later.txt";
    harness.pool.watch(dir.path(), later, "s1");
    const auto created = Clock::now();
    writeFile(later, "arrived");

    EXPECT_GE(harness.reports.await("change", "s1").at - created, testTiming.debounce);
    harness.settle();
    EXPECT_EQ(kinds(harness.reports.about("s1")), std::vector<std::string>{"change"});
}

// The engine rewrites the session's state file beside the working file after
// every change report; that must not count as a change of the working file.
TEST_F(DirectoryWatcherTest, OtherEntriesOfTheSessionDirectoryAreNoChange) {
    harness.pool.watch(dir.path(), file, "s1");
    for (int i = 0; i < 3; ++i) {
        AtomicFile::write(dir / "state.json", "{\"dirty\":false}");
    }
    harness.settle();
    EXPECT_TRUE(harness.reports.about("s1").empty());
}

// The test holds the file itself as well, which must never count.
TEST(DirectoryWatcherTicks, AHolderThatExitsGivesOneCloseOnTheSecondEmptyTick) {
    TempDir dir;
    const auto file = dir / "report.txt";
    writeFile(file, "downloaded");
    const int own = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);
    withSteppedPool([&](SteppedPool& stepped) {
        ChildProcess editor(file, ChildProcess::Kind::holdsDescriptor);
        stepped.watch(dir.path(), file, "s1");
        stepped.tick(); // held

        editor.reap();
        stepped.tick(); // empty once
        EXPECT_TRUE(stepped.reports.about("s1").empty()) << "closed on the first empty tick";
        stepped.tick(); // empty twice
        EXPECT_EQ(kinds(stepped.reports.about("s1")), std::vector<std::string>{"close"});
        stepped.tick();
        EXPECT_EQ(stepped.reports.about("s1").size(), 1u) << "one close only";
    });
    ::close(own);
}

TEST(DirectoryWatcherTicks, AHolderThatReturnsAfterOneEmptyTickResetsTheCount) {
    TempDir dir;
    const auto file = dir / "report.txt";
    writeFile(file, "downloaded");
    withSteppedPool([&](SteppedPool& stepped) {
        std::optional<ChildProcess> editor(std::in_place, file,
                                           ChildProcess::Kind::holdsDescriptor);
        stepped.watch(dir.path(), file, "s1");
        stepped.tick(); // held
        editor.reset();
        stepped.tick(); // empty once
        editor.emplace(file, ChildProcess::Kind::holdsDescriptor);
        stepped.tick(); // held again
        editor.reset();
        stepped.tick(); // empty once more: no close yet
        EXPECT_TRUE(stepped.reports.about("s1").empty());
        stepped.tick();
        EXPECT_EQ(kinds(stepped.reports.about("s1")), std::vector<std::string>{"close"});
    });
}

TEST_F(DirectoryWatcherTest, WatchingAnIdAgainReplacesItsWatcher) {
    TempDir otherDir;
    const auto otherFile = otherDir / "report.txt";
    writeFile(otherFile, "other");
    harness.pool.watch(dir.path(), file, "s1");
    harness.pool.watch(otherDir.path(), otherFile, "s1");

    writeFile(file, "edit of the replaced session");
    writeFile(otherFile, "edit");
    harness.reports.await("change", "s1");
    harness.settle();
    EXPECT_EQ(harness.reports.about("s1").size(), 1u) << "only the second watcher reports";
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
    harness.reports.await("change", "kept");
    harness.settle();
    EXPECT_EQ(kinds(harness.reports.about("kept")), std::vector<std::string>{"change"});
    EXPECT_TRUE(harness.reports.about("dropped").empty());

    harness.pool.unwatch("kept");
    harness.pool.unwatch(PoolHarness::markerId);
    EXPECT_TRUE(watchedInodes().empty());
}
