/*
 * Checks that QtMenu::fill turns a MenuItem model into QMenu actions and that QtMenu::panel turns
 * the same model into a widget of labels, buttons and horizontal lines. sampleItems supplies the
 * shared model, and describe flattens a QMenu into comparable lines of text. Both forms report a
 * chosen item through the QtMenu::Chosen callback, which the fixture records in order. The fixture
 * makes sure the QApplication exists before any test builds a widget.
 */
#include "QtMenu.h"

#include "QtTestApp.h"

#include <QAction>
#include <QFrame>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace korvanel {
namespace {

// A menu as the controller builds it for one open session whose name holds
// an ampersand.
std::vector<MenuItem> sampleItems() {
    // The single '&' must reach the action escaped as "&&", so it shows literally instead of
    // marking a shortcut.
    MenuItem session = MenuItem::label("R&D.docx — files.example (open)");
    // Labels are disabled by default ("[x]" in the expectation); this one is enabled so its
    // submenu can be opened.
    session.enabled = true;
    session.submenu = {
        MenuItem::command("Show in Folder", MenuAction::showInFolder, "id-1"),
        MenuItem::command("Retry Upload", MenuAction::retryUpload, "id-1"),
        MenuItem::separator(),
        MenuItem::command("Discard…", MenuAction::discardSession, "id-1"),
    };
    // The two separators in a row stay two actions in the menu, but the panel draws them as one
    // line.
    return {
        MenuItem::label("Open: 1, needing recovery: 0"),
        MenuItem::separator(),
        MenuItem::label("Open files"),
        session,
        MenuItem::separator(),
        MenuItem::separator(),
        MenuItem::command("Settings…", MenuAction::openSettings),
        MenuItem::command("Quit", MenuAction::quit),
    };
}

// One line per action: "-" for a separator, "[x]" for a disabled one, ">" for
// a submenu, then the text as the user reads it.
std::vector<QString> describe(const QMenu& menu) {
    std::vector<QString> lines;
    for (QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            lines.push_back("-");
            continue;
        }
        // Disabled actions get the "[x]" prefix ahead of any ">" for a submenu.
        QString line = action->isEnabled() ? "" : "[x]";
        if (action->menu()) {
            line += ">";
        }
        // "&&" shows as one "&"; a lone "&" would be a shortcut marker.
        lines.push_back(line + QString(action->text()).replace("&&", "&"));
        // After the escaped pairs are removed, any '&' left would be an unescaped shortcut marker;
        // the failure message shows the raw text.
        EXPECT_FALSE(action->text().remove("&&").contains('&')) << action->text().toStdString();
    }
    return lines;
}

class QtMenuTest : public ::testing::Test {
  protected:
    // Creating the application here means it exists before any test body builds a QMenu or a
    // panel.
    QtMenuTest() { test::qtApp(); }

    std::vector<MenuItem> chosen;
    // Appends a copy of each reported item, so the order of the triggers is the order in chosen.
    QtMenu::Chosen record = [this](const MenuItem& item) { chosen.push_back(item); };
};

TEST_F(QtMenuTest, TheMenuFollowsTheModelAndReportsTheChosenItem) {
    QMenu menu;
    QtMenu::fill(menu, sampleItems(), record);

    EXPECT_EQ(
        describe(menu),
        (std::vector<QString>{"[x]Open: 1, needing recovery: 0", "-", "[x]Open files",
                              ">R&D.docx — files.example (open)", "-", "-", "Settings…", "Quit"}));
    // Index 3 is the session entry, because separators count as actions too.
    QMenu* session = menu.actions()[3]->menu();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(describe(*session),
              (std::vector<QString>{"Show in Folder", "Retry Upload", "-", "Discard…"}));
    // Concatenates both action lists, so no item at either level may carry a keyboard shortcut.
    for (QAction* action : menu.actions() + session->actions()) {
        EXPECT_TRUE(action->shortcut().isEmpty());
    }

    // Submenu index 3 is "Discard…" (the separator is index 2), and top-level index 7 is "Quit".
    session->actions()[3]->trigger();
    menu.actions()[7]->trigger();
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].action, MenuAction::discardSession);
    EXPECT_EQ(chosen[0].sessionId, std::optional<std::string>("id-1"));
    EXPECT_EQ(chosen[1].action, MenuAction::quit);
}

TEST_F(QtMenuTest, TheTraylessPanelShowsTheSameContent) {
    // The unique_ptr deletes the panel, and its child widgets with it, when the test ends.
    std::unique_ptr<QWidget> panel(QtMenu::panel(sampleItems(), record));

    std::vector<QString> labels;
    // Only the labels appear here: the enabled session entry shows its text with a single '&', and
    // commands become buttons instead.
    for (auto* label : panel->findChildren<QLabel*>()) {
        labels.push_back(label->text());
    }
    EXPECT_EQ(labels, (std::vector<QString>{"Open: 1, needing recovery: 0", "Open files",
                                            "R&D.docx — files.example (open)"}));
    const auto found = panel->findChildren<QPushButton*>();
    // Copied into a vector for indexing; the submenu's commands come first and in model order, so
    // index 1 is "Retry Upload" and index 4 is "Quit".
    std::vector<QPushButton*> buttons(found.begin(), found.end());
    std::vector<QString> titles;
    for (auto* button : buttons) {
        titles.push_back(QString(button->text()).replace("&&", "&"));
    }
    EXPECT_EQ(titles, (std::vector<QString>{"Show in Folder", "Retry Upload", "Discard…",
                                            "Settings…", "Quit"}));
    // Two separators in a row make one line.
    int lines = 0;
    for (auto* frame : panel->findChildren<QFrame*>()) {
        lines += frame->frameShape() == QFrame::HLine;
    }
    // The top-level separators sit at positions 1, 4 and 5; positions 4 and 5 merge, giving 2
    // lines, and the submenu's separator adds none.
    EXPECT_EQ(lines, 2);

    buttons[1]->click();
    buttons[4]->click();
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0].action, MenuAction::retryUpload);
    EXPECT_EQ(chosen[0].sessionId, std::optional<std::string>("id-1"));
    EXPECT_EQ(chosen[1].action, MenuAction::quit);
}

} // namespace
} // namespace korvanel
