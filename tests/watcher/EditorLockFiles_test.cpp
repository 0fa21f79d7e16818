/*
 * Tests how EditorLockFiles::held decides from files beside a document whether an editor still has
 * it open. The fixture gives each test a working file and a hand-made process table whose per-pid
 * stat files say which swap owners are alive. The table and the agent's own pid 200 are passed to
 * held so that stale, zombie and self-owned swap files can be judged. The later tests instead use
 * the live process table with real child processes and a real vim.
 */
#include "ChildProcess.h"
#include "EditorLockFiles.h"
#include "FileEvents.h"
#include "TempDir.h"
#include "VimProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace korvanel;
using test::ChildProcess;
using test::VimProcess;
using test::vimSwapBlock;

namespace {

class EditorLockFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::writeFile(file, "working copy");
        std::filesystem::create_directories(proc);
    }

    // A process of the hand-made process table in the given state.
    void process(pid_t pid, char state) {
        std::filesystem::create_directories(proc / std::to_string(pid));
        // The command name itself contains ") ", so the state letter is the first field after the
        // last closing parenthesis, as in the kernel's stat format.
        test::writeFile(proc / std::to_string(pid) / "stat",
                        std::to_string(pid) + " (vim) x) " + state + " 1 2 3\n");
    }

    test::TempDir dir;
    test::TempDir procDir;
    std::filesystem::path proc = procDir / "proc";
    std::filesystem::path file = dir / "report.odt";
};

} // namespace

// Each case lays out one directory beside the working file. Process 300 is
// alive, 301 a zombie, 302 is not in the table, 200 is the agent itself.
TEST_F(EditorLockFilesTest, CountsOnlyFilesThatLastAsLongAsTheDocumentIsOpen) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> entries; // name, content
        bool held;
    };
    const std::vector<Case> cases = {
        {"no editor file", {}, false},
        {"office lock", {{".~lock.report.odt#", ",user,host,13.12.2026 05:00,/home/u;"}}, true},
        {"office lock of another file", {{".~lock.other.odt#", ""}}, false},
        {"swap of a live owner", {{".report.odt.swp", vimSwapBlock(300)}}, true},
        {"swap of a further instance", {{".report.odt.swa", vimSwapBlock(300)}}, true},
        {"swap name outside the series", {{".report.odt.swq", vimSwapBlock(300)}}, false},
        {"stale swap, owner gone", {{".report.odt.swp", vimSwapBlock(302)}}, false},
        {"stale swap, owner a zombie", {{".report.odt.swp", vimSwapBlock(301)}}, false},
        {"swap owned by the agent", {{".report.odt.swp", vimSwapBlock(200)}}, false},
        {"swap without the magic", {{".report.odt.swp", vimSwapBlock(300, "xx")}}, false},
        {"truncated swap", {{".report.odt.swp", vimSwapBlock(300).substr(0, 20)}}, false},
        {"swap of another file", {{".other.odt.swp", vimSwapBlock(300)}}, false},
        // Present only while the buffer has unsaved changes, or while the
        // document is modified: they vanish while the editor still shows it.
        {"unsaved-changes lock", {{".#report.odt", "user@host.300:1"}}, false},
        {"modified-only swap", {{".report.odt.kate-swp", "Kate Swap File"}}, false},
    };
    // The process table is shared by all cases and set up once; 302 stays absent from it on
    // purpose.
    process(300, 'S');
    process(301, 'Z');
    process(200, 'R');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh session directory per case keeps one case's editor files from being seen by the
        // next.
        test::TempDir session;
        const auto working = session / "report.odt";
        test::writeFile(working, "working copy");
        for (const auto& [name, content] : c.entries) {
            test::writeFile(session / name, content);
        }
        // The agent's pid 200 is passed, so a swap file naming 200 counts as no other editor's
        // hold.
        EXPECT_EQ(EditorLockFiles::held(working, proc, 200), c.held);
    }
}

TEST_F(EditorLockFilesTest, AHiddenFileGetsNoSecondDot) {
    process(300, 'S');
    // For a name that already starts with a dot the swap name adds none, so ".notes" pairs with
    // ".notes.swp" and never with "..notes.swp".
    const auto hidden = dir / ".notes";
    test::writeFile(hidden, "x");
    test::writeFile(dir / "..notes.swp", vimSwapBlock(300));
    EXPECT_FALSE(EditorLockFiles::held(hidden, proc, 200));
    test::writeFile(dir / ".notes.swp", vimSwapBlock(300));
    EXPECT_TRUE(EditorLockFiles::held(hidden, proc, 200));
}

TEST_F(EditorLockFilesTest, AFifoNamedLikeASwapFileDoesNotBlock) {
    process(300, 'S');
    // Opening a FIFO for reading waits until a writer appears, so this test returns only if held
    // does not read it as a swap block.
    ASSERT_EQ(::mkfifo((dir / ".report.odt.swp").c_str(), 0600), 0);
    EXPECT_FALSE(EditorLockFiles::held(file, proc, 200));
}

TEST_F(EditorLockFilesTest, AnOwnerThatDiesLeavesAStaleSwapThatNoLongerCounts) {
    ChildProcess owner(file, ChildProcess::Kind::holdsDescriptor);
    test::writeFile(dir / ".report.odt.swp", vimSwapBlock(static_cast<std::uint32_t>(owner.pid())));
    // With defaults, held reads the live process table and the agent's real pid; the child's pid
    // written into the swap block makes it the owner.
    EXPECT_TRUE(EditorLockFiles::held(file));
    // Once the child is reaped its pid leaves the table, so the same swap file is now stale.
    owner.reap();
    EXPECT_FALSE(EditorLockFiles::held(file));
}

TEST_F(EditorLockFilesTest, ARealVimHoldsTheFileThroughItsSwapFileUntilItQuits) {
    if (!VimProcess::installed()) {
        GTEST_SKIP() << VimProcess::program << " is not installed";
    }
    {
        VimProcess vim(file);
        // vim writes its swap file beside the document soon after it starts.
        ASSERT_TRUE(test::untilChanged(
            {dir.path()}, [&] { return EditorLockFiles::held(file); }, std::chrono::seconds(20)));
        // Saving keeps the swap file; vim holds no descriptor on the document.
        ASSERT_TRUE(vim.command("w"));
        EXPECT_TRUE(EditorLockFiles::held(file));
        ASSERT_TRUE(vim.quit());
        // A clean quit removes the swap file, so the hold ends with it.
        EXPECT_FALSE(std::filesystem::exists(dir / ".report.odt.swp"));
        EXPECT_FALSE(EditorLockFiles::held(file));
    }
    {
        VimProcess crashing(file);
        ASSERT_TRUE(test::untilChanged(
            {dir.path()}, [&] { return EditorLockFiles::held(file); }, std::chrono::seconds(20)));
        // A kill leaves the swap file in place; held must still say false because its owner pid is
        // gone.
        crashing.kill();
        EXPECT_TRUE(std::filesystem::exists(dir / ".report.odt.swp"));
        EXPECT_FALSE(EditorLockFiles::held(file));
    }
}
