/*
 * Tests SettingsPanel, which edits the user allowlist and the prompt-for-unknown-sites flag of an
 * OriginTrust store, shows the pinned sites and opens the log through a callback. The fixture
 * points the XDG state, cache and config folders at a temporary home and builds the store over a
 * separate temporary root. It counts change callbacks and records opened files. Widgets are found
 * by object name or by localized button text. Results are read back through a fresh OriginTrust
 * over the same root.
 */
#include "SettingsPanel.h"

#include "../core/ScopedEnv.h"
#include "L10n.h"
#include "OriginTrust.h"
#include "Paths.h"
#include "QtTestApp.h"
#include "TempDir.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace korvanel {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// A panel over a trust store in a private root; the private root of the log
// is a temporary one too.
class SettingsPanelTest : public ::testing::Test {
  public:
    // Using home here is sound because it is declared, and so constructed, before the ScopedEnv
    // members.
    SettingsPanelTest()
        : state_("XDG_STATE_HOME", (home / "state").string()),
          cache_("XDG_CACHE_HOME", (home / "cache").string()),
          configDirs_("XDG_CONFIG_DIRS", (home / "etc").string()) {
        test::qtApp();
    }

    // Looks the widget up by object name under the panel's window; callers dereference the result
    // without a null check.
    QPlainTextEdit* originsView() {
        return panel.window()->findChild<QPlainTextEdit*>("originsView");
    }
    QCheckBox* promptButton() { return panel.window()->findChild<QCheckBox*>("promptButton"); }
    std::string pinnedText() {
        return panel.window()->findChild<QLabel*>("pinnedView")->text().toStdString();
    }
    // Matches the button by its localized text, so the lookup follows L10n; it returns nullptr
    // when no button matches.
    QPushButton* button(const char* key) {
        for (auto* button : panel.window()->findChildren<QPushButton*>()) {
            if (button->text() == QString::fromStdString(L10n::t(key))) {
                return button;
            }
        }
        return nullptr;
    }
    // Reads back what reached the disk, not what the shared store remembers.
    OriginTrust onDisk() const { return OriginTrust(root.path()); }

    // Sends a single synchronous key press carrying "\r" text, with no release, straight to the
    // widget.
    static void pressReturn(QWidget* widget) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
        QApplication::sendEvent(widget, &press);
    }

    test::TempDir home;
    test::TempDir root;
    // The panel receives *trust, so trust must be declared above panel to exist when the panel is
    // built.
    std::unique_ptr<OriginTrust> trust = std::make_unique<OriginTrust>(root.path());
    int changes = 0;
    std::vector<fs::path> opened;
    // The first callback counts change notifications, and the second records each file the panel
    // asks to open.
    SettingsPanel panel{*trust, [this] { ++changes; },
                        [this](const fs::path& file) { opened.push_back(file); }};

  private:
    test::ScopedEnv state_;
    test::ScopedEnv cache_;
    test::ScopedEnv configDirs_;
};

// siteLines splits on "\n", "\r" and "\r\n", trims surrounding spaces and tabs, and drops lines
// left empty.
TEST(SettingsPanelLines, SplitsTrimsAndDropsEmptyLines) {
    struct Case {
        std::string text;
        Lines lines;
    };
    // The last case shows that bytes other than spaces and tabs survive at the start of a line.
    const Case cases[] = {
        {"", {}},
        {"https://a.example", {"https://a.example"}},
        {"a\nb", {"a", "b"}},
        {"a\rb", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"  a\t\n\t b  ", {"a", "b"}},
        {"\n \n\t\t\n\r\n", {}},
        // Only spaces and tabs are trimmed; order and duplicates stay.
        {"b\na\nb", {"b", "a", "b"}},
        {"\xc2\xa0"
         "a",
         {"\xc2\xa0"
          "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SettingsPanel::siteLines(c.text), c.lines);
    }
}

TEST_F(SettingsPanelTest, SavesOnCheckboxOnDoneAndOnClose) {
    struct Case {
        const char* how;
        std::function<void(SettingsPanelTest&)> act;
        bool prompt;
        bool visibleAfter;
    };
    // prompt is the flag expected on disk, and visibleAfter says whether the window stays open;
    // only the checkbox click flips the flag from true to false.
    const Case cases[] = {
        // The click flips the prompt flag, and the text is saved with it.
        {"checkbox", [](SettingsPanelTest& t) { t.promptButton()->click(); }, false, true},
        {"done", [](SettingsPanelTest& t) { t.button("settings-done")->click(); }, true, false},
        // Return outside the text view presses Done.
        {"return", [](SettingsPanelTest& t) { pressReturn(t.promptButton()); }, true, false},
        {"close", [](SettingsPanelTest& t) { t.panel.window()->close(); }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Each round starts from an empty allowlist with prompting on, and show() rereads it, so
        // the checkbox starts checked.
        trust->setUserOrigins({}, true);
        changes = 0;
        panel.show();
        ASSERT_TRUE(promptButton()->isChecked());
        originsView()->setPlainText(" https://A.example \n\n\thttps://b.example:8443\t");

        c.act(*this);

        const OriginTrust saved = onDisk();
        EXPECT_EQ(saved.userOrigins(), (Lines{"https://a.example", "https://b.example:8443"}));
        EXPECT_EQ(saved.promptUnknownOrigins(), c.prompt);
        // At least one change is required rather than exactly one, since an action may save more
        // than once.
        EXPECT_GE(changes, 1);
        EXPECT_EQ(panel.window()->isVisible(), c.visibleAfter);
    }
}

TEST_F(SettingsPanelTest, ReturnInTheTextViewIsALineBreak) {
    panel.show();
    originsView()->setPlainText("https://a.example");
    // With the cursor at the end, Return appends a newline instead of pressing Done.
    originsView()->moveCursor(QTextCursor::End);
    pressReturn(originsView());

    EXPECT_TRUE(panel.window()->isVisible());
    // No change callback fired, so Return in the text view saved nothing.
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(originsView()->toPlainText(), "https://a.example\n");
}

TEST_F(SettingsPanelTest, AnEmptyViewEmptiesTheAllowlist) {
    trust->setUserOrigins({"https://a.example"}, true);
    panel.show();
    originsView()->clear();
    // Calling done() directly saves the empty text and clears the stored list.
    panel.done();
    EXPECT_TRUE(onDisk().userOrigins().empty());
}

TEST_F(SettingsPanelTest, ShowRereadsTheFilesAndListsPinnedSites) {
    panel.show();
    EXPECT_EQ(pinnedText(), L10n::t("settings-none"));

    // Written by someone else while the panel is open; unsaved edits go.
    OriginTrust(root.path()).setUserOrigins({"https://c.example"}, false);
    // Pinned sites come from origins-pinned.json in the root and are shown joined by ", ".
    test::writeFile(root / "origins-pinned.json",
                    R"({"origins":["https://managed.example","https://managed2.example"]})");
    originsView()->setPlainText("unsaved");
    panel.show();

    EXPECT_EQ(originsView()->toPlainText(), "https://c.example");
    // The false flag written by the other store replaces the checked state the panel had.
    EXPECT_FALSE(promptButton()->isChecked());
    EXPECT_EQ(pinnedText(), "https://managed.example, https://managed2.example");
}

// The first call creates the log with mode 0600 and reports Paths::logFile(); the second call
// leaves existing text untouched but still reports the file.
TEST_F(SettingsPanelTest, OpenLogCreatesAPrivateEmptyFileOnlyWhenMissing) {
    panel.show();
    button("settings-open-log")->click();
    ASSERT_EQ(opened.size(), 1u);
    const fs::path log = opened[0];
    EXPECT_EQ(log, Paths::logFile());
    EXPECT_EQ(test::permissionsOf(log), 0600u);

    test::writeFile(log, "2026-01-01T00:00:00Z kept\n");
    panel.openLog();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(test::readFile(log), "2026-01-01T00:00:00Z kept\n");
}

TEST_F(SettingsPanelTest, OpenLogDoesNothingWithoutAPrivateRoot) {
    // A regular file stands where the state and cache folders would have to go, so no private root
    // can exist and openLog reports nothing.
    test::writeFile(home / "file", "not a folder");
    test::ScopedEnv state("XDG_STATE_HOME", (home / "file" / "state").string());
    test::ScopedEnv cache("XDG_CACHE_HOME", (home / "file" / "cache").string());
    panel.openLog();
    EXPECT_TRUE(opened.empty());
}

} // namespace
} // namespace korvanel
