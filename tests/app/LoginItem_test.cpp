/*
 * Tests the autostart entry helpers: where the entry lives under the XDG config home, how
 * registering treats an existing file, when unregistering removes it, and how the Exec line quotes
 * the program path. inodeOf tells whether a file was left in place or replaced.
 */
#include "LoginItem.h"

#include "../core/ScopedEnv.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace korvanel {
namespace {

using LoginItem::Outcome;
using test::permissionsOf;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Gives 0 when stat fails, since st starts zeroed.
ino_t inodeOf(const fs::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st.st_ino;
}

TEST(LoginItem, TheEntryLivesUnderTheConfigHome) {
    TempDir temp;
    test::ScopedEnv home("HOME", temp.path().string());
    {
        test::ScopedEnv config("XDG_CONFIG_HOME", (temp / "cfg").string());
        EXPECT_EQ(LoginItem::autostartFile(), temp / "cfg" / "autostart" / "korvanel-desk.desktop");
    }
    test::ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
    // With XDG_CONFIG_HOME unset, the path falls back to HOME/.config.
    EXPECT_EQ(LoginItem::autostartFile(), temp / ".config" / "autostart" / "korvanel-desk.desktop");
}

TEST(LoginItem, RegisteringWritesUpdatesOrLeavesTheUsersChoiceAlone) {
    const fs::path program = "/usr/bin/korvanel-desk";
    const std::string wanted = LoginItem::entryText(program);
    struct Case {
        const char* name;
        std::optional<std::string> existing;
        Outcome outcome;
        bool endsAsWanted;
    };
    // The user's switch-off is Hidden=true or X-GNOME-Autostart-enabled=false in the [Desktop
    // Entry] group, even with blanks around the equals sign; the same key in another group does
    // not count, and an entry for another program path is rewritten.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, Outcome::written, true},
        {"current", wanted, Outcome::unchanged, true},
        {"another program path", LoginItem::entryText("/opt/old/korvanel-desk"), Outcome::written,
         true},
        {"hidden", "[Desktop Entry]\nType=Application\nHidden=true\n", Outcome::switchedOff, false},
        {"GNOME switch off",
         "[Desktop Entry]\nExec=korvanel-desk\nX-GNOME-Autostart-enabled = false\n",
         Outcome::switchedOff, false},
        {"hidden in another group only",
         "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", Outcome::written, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        const fs::path file = temp / "config" / "autostart" / "korvanel-desk.desktop";
        if (c.existing) {
            fs::create_directories(file.parent_path());
            writeFile(file, *c.existing);
        }
        const ino_t before = c.existing ? inodeOf(file) : 0;
        EXPECT_EQ(LoginItem::registerAt(file, program), c.outcome);
        EXPECT_EQ(readFile(file), c.endsAsWanted ? wanted : *c.existing);
        // A written entry gets mode 0644; any other outcome must keep the same inode, which shows
        // the file was not replaced.
        if (c.outcome == Outcome::written) {
            EXPECT_EQ(permissionsOf(file), 0644u);
        } else {
            EXPECT_EQ(inodeOf(file), before) << "left untouched";
        }
    }
}

TEST(LoginItem, UnregisteringRemovesOnlyAnEntryTheUserDidNotSwitchOff) {
    TempDir temp;
    const fs::path file = temp / "autostart" / "korvanel-desk.desktop";
    // Unregistering a missing entry reports false.
    EXPECT_FALSE(LoginItem::unregisterAt(file));
    LoginItem::registerAt(file, "/usr/bin/korvanel-desk");
    EXPECT_TRUE(LoginItem::unregisterAt(file));
    EXPECT_FALSE(fs::exists(file));
    writeFile(file, "[Desktop Entry]\nHidden=true\n");
    EXPECT_FALSE(LoginItem::unregisterAt(file));
    EXPECT_TRUE(fs::exists(file));
}

TEST(LoginItem, ExecQuotesPathsWithBlanksAndSpecials) {
    const auto execLine = [](const fs::path& program) {
        const std::string text = LoginItem::entryText(program);
        const auto start = text.find("\nExec=") + 6;
        return text.substr(start, text.find('\n', start) - start);
    };
    EXPECT_EQ(execLine("/usr/bin/korvanel-desk"), "/usr/bin/korvanel-desk");
    // A path with blanks is quoted, and % is doubled as desktop entries require.
    EXPECT_EQ(execLine("/home/a b/100%/desk"), "\"/home/a b/100%%/desk\"");
    // Inside the quotes $, the double quote and the backslash each get a backslash, and then every
    // backslash is doubled for the file's string escaping, so $ ends as two backslashes and $, and
    // one backslash ends as four.
    EXPECT_EQ(execLine("/x y/$q\"\\z"), "\"/x y/\\\\$q\\\\\"\\\\\\\\z\"");
}

} // namespace
} // namespace korvanel
