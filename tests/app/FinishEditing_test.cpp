#include "AppHarness.h"

#include "L10n.h"
#include "OriginTrust.h"

#include "../watcher/ChildProcess.h"

namespace korvanel::test {
namespace {

// Editors that read the file and let go of it never end their sessions by
// themselves; the user ends them from the menu, is asked first while an
// editor still holds the file, and is reminded of sessions that no editor
// ever held.
class FinishEditing : public AppFixture {
  protected:
    // Opens a new server file for editing and returns its session id and
    // working file.
    std::pair<std::string, std::filesystem::path> open(const std::string& name) {
        const std::string objectId = SessionState::newSessionId();
        server().createFile(objectId, "server copy");
        objectIds.push_back(objectId);
        run(app->openFile(server().origin(), objectId, name, server().issueTicket("alice"),
                          EditMode::edit, std::nullopt));
        const std::filesystem::path file = desktop.opened.back();
        for (const MenuItem& entry : desktop.lastMenu().items) {
            for (const MenuItem& item : entry.submenu) {
                if (item.action == MenuAction::finishEditing && item.sessionId &&
                    entry.title.starts_with(name))
                    return {*item.sessionId, file};
            }
        }
        ADD_FAILURE() << "no Finish Editing item for " << name;
        return {};
    }

    std::optional<MenuItem> menuItem(const std::string& sessionId, MenuAction action) const {
        for (const MenuItem& entry : desktop.lastMenu().items) {
            for (const MenuItem& item : entry.submenu) {
                if (item.action == action && item.sessionId == sessionId)
                    return item;
                for (const MenuItem& nested : item.submenu) {
                    if (nested.action == action && nested.sessionId == sessionId)
                        return nested;
                }
            }
        }
        return std::nullopt;
    }

    // Chooses Finish Editing and waits for the menu task to end.
    void finish(const std::string& sessionId) {
        const auto item = menuItem(sessionId, MenuAction::finishEditing);
        ASSERT_TRUE(item.has_value());
        const int before = tasksEnded("menu");
        desktop.choose(*item);
        ASSERT_TRUE(waitTasks("menu", before + 1));
    }

    nlohmann::json serverFile(std::size_t i) const {
        return server().control("GET", "files/" + objectIds.at(i));
    }

    std::vector<std::string> objectIds;
};

TEST_F(FinishEditing, UploadsWhatIsLeftReleasesTheLockAndEndsTheSession) {
    OriginTrust(std::nullopt).allow(server().origin());
    launch();
    const auto [id, file] = open("report.txt");
    ASSERT_FALSE(id.empty());
    ASSERT_FALSE(serverFile(0)["lock"].is_null());
    test::writeFile(file, "saved by an editor that let go of the file");

    finish(id);
    EXPECT_TRUE(desktop.alerts.empty()) << "nothing held the file, so nothing to ask";
    EXPECT_EQ(serverFile(0)["content"], "saved by an editor that let go of the file");
    EXPECT_TRUE(serverFile(0)["lock"].is_null());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(desktop.lastMenu().open, 0);
    EXPECT_EQ(desktop.notifications.back().title, L10n::t("notify-closed-title", "report.txt"));
}

TEST_F(FinishEditing, AsksFirstWhileAnEditorStillHoldsTheFile) {
    OriginTrust(std::nullopt).allow(server().origin());
    launch();
    const auto [id, file] = open("report.txt");
    ASSERT_FALSE(id.empty());
    ChildProcess editor(file, ChildProcess::Kind::holdsDescriptor);

    desktop.alertAnswers = {0}; // Cancel
    finish(id);
    ASSERT_EQ(desktop.alerts.size(), 1u);
    EXPECT_EQ(desktop.alerts[0].message, L10n::t("alert-finish-title", "report.txt"));
    EXPECT_EQ(desktop.alerts[0].buttons,
              (std::vector<std::string>{L10n::t("alert-cancel"), L10n::t("alert-finish")}));
    EXPECT_EQ(desktop.alerts[0].defaultButton, 0u);
    EXPECT_FALSE(serverFile(0)["lock"].is_null());
    EXPECT_TRUE(std::filesystem::exists(file));

    desktop.alertAnswers = {1}; // Finish anyway
    finish(id);
    EXPECT_EQ(desktop.alerts.size(), 2u);
    EXPECT_TRUE(serverFile(0)["lock"].is_null());
    EXPECT_EQ(desktop.lastMenu().open, 0);
}

// A refused upload leaves the session for recovery, as the editor's closing
// does.
TEST_F(FinishEditing, ARefusedUploadLeavesTheSessionForRecovery) {
    OriginTrust(std::nullopt).allow(server().origin());
    launch();
    const auto [id, file] = open("report.txt");
    ASSERT_FALSE(id.empty());
    test::writeFile(file, "local change");
    server().control("PUT", "files/" + objectIds[0], {{"content", "changed on the server"}});

    finish(id);
    EXPECT_EQ(serverFile(0)["content"], "changed on the server");
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(desktop.lastMenu().recovery, 1);
}

// Sessions opened one after the other remind in that order, so the reminder
// of the second one shows that the first one's time has passed too: the
// session whose file an editor held got none.
TEST_F(FinishEditing, RemindsOnceOnlyOfSessionsThatNothingEverHeld) {
    OriginTrust(std::nullopt).allow(server().origin());
    auto quick = options();
    quick.finishReminder = std::chrono::seconds(8);
    launch(quick);
    const auto [heldId, heldFile] = open("held.txt");
    ChildProcess editor(heldFile, ChildProcess::Kind::holdsDescriptor);
    ASSERT_TRUE(runUntil([&] { return app->watchers().everHeld(heldId); }));
    // A change restarts the held session's time after it was seen held.
    test::writeFile(heldFile, "saved");
    const int changes = tasksEnded("change");
    ASSERT_TRUE(waitTasks("change", changes + 1));
    ASSERT_FALSE(open("quiet.txt").first.empty());

    const std::string reminder = L10n::t("notify-reminder-title", "quiet.txt");
    auto reminders = [&](const std::string& title) {
        return std::count_if(desktop.notifications.begin(), desktop.notifications.end(),
                             [&](const auto& n) { return n.title == title; });
    };
    ASSERT_TRUE(runUntil([&] { return reminders(reminder) == 1; }));
    EXPECT_EQ(reminders(L10n::t("notify-reminder-title", "held.txt")), 0);
    EXPECT_EQ(desktop.notifications.back().body, L10n::t("notify-reminder-body"));
    // The file stays locked and the session open: only the user ends it.
    EXPECT_FALSE(serverFile(1)["lock"].is_null());
}

TEST_F(FinishEditing, OpenWithListsTheFilesApplicationsAndNeverARefusedFile) {
    OriginTrust(std::nullopt).allow(server().origin());
    desktop.applications = {{"org.example.Editor.desktop", "Editor", "accessories-text-editor"},
                            {"org.example.Viewer.desktop", "Viewer", ""}};
    desktop.refusal = [](const std::filesystem::path& file) -> std::optional<std::string> {
        if (file.extension() == ".sh")
            return "type application/x-shellscript by name";
        return std::nullopt;
    };
    launch();
    const auto [id, file] = open("notes.txt");
    const std::string scriptId = open("install.sh").first;

    const auto editor = menuItem(id, MenuAction::openWith);
    ASSERT_TRUE(editor.has_value());
    EXPECT_EQ(editor->title, "Editor");
    EXPECT_EQ(editor->icon, "accessories-text-editor");
    EXPECT_FALSE(menuItem(scriptId, MenuAction::openWith).has_value());

    const int before = tasksEnded("menu");
    desktop.choose(*editor);
    ASSERT_TRUE(waitTasks("menu", before + 1));
    ASSERT_EQ(desktop.openedWith.size(), 1u);
    EXPECT_EQ(desktop.openedWith[0].first, "org.example.Editor.desktop");
    EXPECT_EQ(desktop.openedWith[0].second, file);
}

} // namespace
} // namespace korvanel::test
