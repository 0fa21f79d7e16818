/*
 * Checks that OpenGuard::refusal gives no reason for documents and a reason for anything that
 * could run: by file name, by detected content type, by any execute bit, or because the path is
 * missing or not a regular file. Each case writes one file into a fresh temp folder and sets its
 * mode explicitly. A refusal matches when its text contains the expected fragment.
 */
#include "OpenGuard.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace korvanel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct Case {
    const char* name;
    std::string content;
    fs::perms mode;
    // Empty when the file may be opened; otherwise a part of the reason.
    const char* refusedFor;
};

// These are the bytes of a real system executable, so the content check sees a genuine program
// under a document name.
std::string programBytes() {
    return test::readFile("/bin/true");
}

TEST(OpenGuard, RefusesWhatWouldRunAndPassesDocuments) {
    // The owner gets read and write only, so only the permission cases below carry an execute bit.
    const auto rw = fs::perms::owner_read | fs::perms::owner_write;
    const Case cases[] = {
        {"notes.txt", "hello\n", rw, ""},
        {"report.pdf", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n", rw, ""},
        {"table.csv", "a,b\n1,2\n", rw, ""},
        {"no-extension", "plain words\n", rw, ""},
        // By name.
        {"install.sh", "echo hi\n", rw, "application/x-shellscript by name"},
        {"tool.py", "print(1)\n", rw, "by name"},
        {"launcher.desktop", "[Desktop Entry]\nType=Application\nExec=x\n", rw,
         "application/x-desktop"},
        {"Editor.AppImage", "not really an image", rw, "application/vnd.appimage by name"},
        {"editor.appimage", "not really an image", rw, "by name"},
        {"setup.exe", std::string("MZ\x90\0\x03\0", 6), rw, "application/x-ms-dos-executable"},
        {"libplugin.so", "x", rw, "application/x-sharedlib by name"},
        // By content, under a harmless name.
        {"readme.txt", "#!/bin/sh\nrm -rf ~\n", rw, "application/x-shellscript by content"},
        {"invoice.pdf", programBytes(), rw, "application/x-executable by content"},
        // Permission bits, whatever the content.
        {"notes.txt", "hello\n", rw | fs::perms::owner_exec, "execute bit"},
        {"notes.txt", "hello\n", rw | fs::perms::group_exec, "execute bit"},
        {"notes.txt", "hello\n", rw | fs::perms::others_exec, "execute bit"},
    };
    for (const auto& c : cases) {
        // The mode is printed as a number so that the three execute-bit cases sharing one name can
        // be told apart.
        SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(unsigned(c.mode)));
        // Each case gets a new folder, since several cases reuse the name notes.txt.
        TempDir dir;
        const auto file = dir / c.name;
        test::writeFile(file, c.content);
        fs::permissions(file, c.mode);
        const auto refusal = OpenGuard::refusal(file);
        if (std::string(c.refusedFor).empty()) {
            EXPECT_EQ(refusal, std::nullopt);
        } else {
            ASSERT_TRUE(refusal.has_value());
            EXPECT_NE(refusal->find(c.refusedFor), std::string::npos) << *refusal;
        }
    }
}

TEST(OpenGuard, RefusesWhatItCannotExamineAndFollowsLinks) {
    TempDir dir;
    // A path that does not exist is refused with some reason rather than passed.
    EXPECT_TRUE(OpenGuard::refusal(dir / "missing.txt").has_value());
    EXPECT_EQ(OpenGuard::refusal(dir.path()), std::optional<std::string>("not a regular file"));

    // A harmless name that points at a program is judged by the program.
    test::writeFile(dir / "program", "echo\n");
    // owner_all includes the owner's execute bit, so the target is refused for it, and the link's
    // harmless name does not change that.
    fs::permissions(dir / "program", fs::perms::owner_all);
    fs::create_symlink(dir / "program", dir / "notes.txt");
    EXPECT_EQ(OpenGuard::refusal(dir / "notes.txt"), std::optional<std::string>("execute bit"));
}

} // namespace
} // namespace korvanel
