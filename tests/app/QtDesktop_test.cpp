/*
 * Drives QtDesktop through real Qt widgets: modal alerts, the save dialog, the tray icon with its
 * context menu, and the window that mirrors the menu. A modal call blocks in its own event loop,
 * so whenModal queues a polling timer before the call; the timer waits for the dialog to become
 * the active modal widget and answers it as a user would. A handler set in the fixture records
 * each chosen MenuItem. The tests check that choices arrive only on a later turn of the event
 * loop, and that a menu update reuses the QMenu when the shape is unchanged and replaces it
 * otherwise.
 */
#include "QtDesktop.h"

#include "QtTestApp.h"
#include "TempDir.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

namespace korvanel {
namespace {

// Builds a minimal menu shaped like buildMenu's output with no sessions. The badge appears only
// when open is non-zero; for example, open 2 gives " 2|0".
MenuModel model(std::int64_t open, const std::string& counts) {
    MenuModel menu;
    menu.open = open;
    menu.badge = open ? " " + std::to_string(open) + "|0" : "";
    menu.items = {MenuItem::label(counts), MenuItem::separator(), MenuItem::separator(),
                  MenuItem::command("Settings…", MenuAction::openSettings),
                  MenuItem::command("Quit", MenuAction::quit)};
    return menu;
}

class QtDesktopTest : public ::testing::Test {
  protected:
    QtDesktopTest() {
        test::qtApp();
        desktop.setMenuHandler([this](const MenuItem& item) { chosen.push_back(item); });
    }

    // Answers the next modal dialog of that type once it is up, the way a
    // user would.
    template <typename Dialog> static void whenModal(std::function<void(Dialog&)> answer) {
        // The timer is on the heap and removed with deleteLater, so it outlives this function and
        // keeps firing inside the modal call's loop.
        auto* poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, poll, [poll, answer] {
            // The check runs on every loop turn, since the dialog is created inside the call under
            // test; the cast skips modal widgets of any other type.
            if (auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget())) {
                // Stopping the timer first means it answers only once.
                poll->stop();
                poll->deleteLater();
                answer(*dialog);
            }
        });
        poll->start(0);
    }

    static void key(QWidget& widget, int code) {
        QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier);
        QApplication::sendEvent(&widget, &press);
    }

    // An empty bus connection and an opener that returns true keep DesktopFiles away from any
    // desktop service.
    QtDesktop desktop{DesktopFiles(QDBusConnection(QString()), [](const QUrl&) { return true; })};
    std::vector<MenuItem> chosen;
};

TEST_F(QtDesktopTest, AlertsKeepTheButtonOrderAndReturnPressesTheDefault) {
    // The buttons are listed as Deny then Allow, with index 0 as the default, so Return answers
    // Deny.
    const Alert allow{Alert::Style::warning,
                      "Allow https://a.example?",
                      "Only trusted sites.",
                      {"Deny", "Allow"},
                      0};
    struct Case {
        const char* how;
        std::function<void(QMessageBox&)> answer;
        std::optional<std::size_t> result;
    };
    // Escape and closing the window both give no index rather than a button's.
    const Case cases[] = {
        {"return", [](QMessageBox& box) { key(box, Qt::Key_Return); }, 0},
        {"second button", [](QMessageBox& box) { box.buttons()[1]->click(); }, 1},
        {"escape", [](QMessageBox& box) { key(box, Qt::Key_Escape); }, std::nullopt},
        {"window closed", [](QMessageBox& box) { box.close(); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        std::vector<QString> seen;
        QMessageBox::Icon icon{};
        whenModal<QMessageBox>([&](QMessageBox& box) {
            icon = box.icon();
            for (auto* button : box.buttons()) {
                seen.push_back(button->text());
            }
            seen.push_back(box.text() + " / " + box.informativeText());
            c.answer(box);
        });
        EXPECT_EQ(desktop.runAlert(allow), c.result);
        EXPECT_EQ(icon, QMessageBox::Warning);
        EXPECT_EQ(seen, (std::vector<QString>{"Deny", "Allow",
                                              "Allow https://a.example? / Only trusted sites."}));
    }
}

TEST_F(QtDesktopTest, TheSaveDialogProposesTheNameAndMayBeCancelled) {
    test::TempDir home;
    const QString oldHome = qEnvironmentVariable("HOME");
    // HOME points at a temp folder, so the dialog starts there and the typed name resolves inside
    // it.
    qputenv("HOME", home.path().c_str());
    QString proposed;
    whenModal<QFileDialog>([&](QFileDialog& dialog) {
        proposed = dialog.findChild<QLineEdit*>()->text();
        dialog.findChild<QLineEdit*>()->setText("copy of notes.txt");
        key(*dialog.findChild<QLineEdit*>(), Qt::Key_Return);
    });
    EXPECT_EQ(desktop.askSaveLocation("notes.txt"), home / "copy of notes.txt");
    EXPECT_EQ(proposed, "notes.txt");

    whenModal<QFileDialog>([](QFileDialog& dialog) { dialog.reject(); });
    EXPECT_EQ(desktop.askSaveLocation("notes.txt"), std::nullopt);
    qputenv("HOME", oldHome.toUtf8());
}

TEST_F(QtDesktopTest, TheTrayAndTheWindowFollowTheLatestMenu) {
    desktop.setMenu(model(0, "first"));
    desktop.showStatusItem();
    ASSERT_NE(desktop.trayIcon(), nullptr);
    // cacheKey identifies the icon image, so a different key shows the icon was redrawn for the
    // new badge.
    const qint64 plainIcon = desktop.trayIcon()->icon().cacheKey();
    desktop.showWindow();
    desktop.setMenu(model(2, "second"));

    EXPECT_NE(desktop.trayIcon()->icon().cacheKey(), plainIcon);
    EXPECT_EQ(desktop.trayIcon()->contextMenu(), desktop.menu());
    // The tooltip is the application name followed by the badge, here " 2|0".
    EXPECT_EQ(desktop.trayIcon()->toolTip(), "Korvanel Desk 2|0");
    EXPECT_EQ(desktop.menu()->actions()[0]->text(), "second");

    // The old content goes once the event loop has run.
    ASSERT_TRUE(
        test::runUntil([&] { return desktop.window()->findChildren<QLabel*>().size() == 1; }));
    EXPECT_EQ(desktop.window()->findChild<QLabel*>()->text(), "second");
    EXPECT_TRUE(desktop.window()->isVisible());

    // A choice reaches the handler on the next turn of the event loop.
    desktop.window()->findChildren<QPushButton*>().back()->click();
    desktop.menu()->actions()[3]->trigger();
    EXPECT_TRUE(chosen.empty());
    // Both choices are delivered later, in the order made: Quit first, then Settings.
    ASSERT_TRUE(test::runUntil([&] { return chosen.size() == 2; }));
    EXPECT_EQ(chosen[0].action, MenuAction::quit);
    EXPECT_EQ(chosen[1].action, MenuAction::openSettings);

    // Closing the window hides it and leaves the application running.
    desktop.window()->close();
    EXPECT_FALSE(desktop.window()->isVisible());
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
}

// Progress changes titles several times a second: the menu the user may
// have open stays the same object, so it does not close under the pointer.
// Another shape builds a new one.
TEST_F(QtDesktopTest, ProgressUpdatesTheMenuInPlaceAndTheTooltipListsTheTransfers) {
    // The session entry is enabled, holds a Cancel command for "id-1", and is inserted between the
    // two separators as action 2.
    auto withSession = [](const std::string& status, std::vector<std::string> transfers) {
        MenuModel menu = model(1, "1 open");
        MenuItem entry = MenuItem::label("report.odt (" + status + ")");
        entry.enabled = true;
        entry.submenu = {MenuItem::command("Cancel", MenuAction::cancelTransfer, "id-1")};
        menu.items.insert(menu.items.begin() + 2, entry);
        menu.transfers = std::move(transfers);
        return menu;
    };
    desktop.setMenu(withSession("downloading, 10 %", {"Downloading report.odt — 10 %"}));
    desktop.showStatusItem();
    QMenu* const shown = desktop.menu();
    // The menu and its Cancel action are kept so that later checks can show they were updated in
    // place.
    QAction* const cancel = shown->actions()[2]->menu()->actions()[0];
    const qint64 icon = desktop.trayIcon()->icon().cacheKey();

    // Only the status text and the transfer line differ, so the shape is the same and the menu is
    // updated rather than rebuilt.
    desktop.setMenu(withSession("downloading, 45 %", {"Downloading report.odt — 45 %"}));
    EXPECT_EQ(desktop.menu(), shown);
    // The counts did not change, so neither did the icon.
    EXPECT_EQ(desktop.trayIcon()->icon().cacheKey(), icon);
    EXPECT_EQ(desktop.trayIcon()->contextMenu(), shown);
    EXPECT_EQ(shown->actions()[2]->text(), "report.odt (downloading, 45 %)");
    // Each transfer line is added on its own line after the name and badge.
    EXPECT_EQ(desktop.trayIcon()->toolTip(), "Korvanel Desk 1|0\nDownloading report.odt — 45 %");
    // The Cancel action taken before the update still works and still carries session id "id-1".
    cancel->trigger();
    ASSERT_TRUE(test::runUntil([&] { return chosen.size() == 1; }));
    EXPECT_EQ(chosen[0].action, MenuAction::cancelTransfer);
    EXPECT_EQ(chosen[0].sessionId, "id-1");

    // Dropping the session entry changes the shape, so a new QMenu replaces the old one and the
    // tooltip loses its transfer line.
    desktop.setMenu(model(1, "1 open"));
    EXPECT_NE(desktop.menu(), shown);
    EXPECT_EQ(desktop.trayIcon()->toolTip(), "Korvanel Desk 1|0");
}

} // namespace
} // namespace korvanel
