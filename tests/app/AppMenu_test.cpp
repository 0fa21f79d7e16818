#include "AppHarness.h"

#include "HelperError.h"
#include "L10n.h"
#include "OriginTrust.h"

namespace korvanel::test {
namespace {

// The status menu's actions on a session opened from the development server.
class AppMenu : public AppFixture {
  protected:
    void SetUp() override {
        OriginTrust(std::nullopt).allow(server().origin());
        launch();
        objectId = SessionState::newSessionId();
        server().createFile(objectId, "server text");
        run(app->openFile(server().origin(), objectId, "notes.txt", server().issueTicket("alice"),
                          EditMode::edit, std::nullopt));
        ASSERT_EQ(desktop.opened.size(), 1u);
        file = desktop.opened.front();
    }

    // The session's submenu item for `action` in the last menu.
    MenuItem item(MenuAction action) const {
        for (const MenuItem& entry : desktop.lastMenu().items) {
            for (const MenuItem& sub : entry.submenu) {
                if (sub.action == action)
                    return sub;
            }
        }
        throw std::runtime_error("no such item in the menu");
    }

    // Chooses the item and waits for its task to end.
    void choose(MenuAction action) {
        const int before = tasksEnded("menu");
        desktop.choose(item(action));
        ASSERT_TRUE(waitTasks("menu", before + 1));
    }

    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string objectId;
    std::filesystem::path file;
};

TEST_F(AppMenu, retryReportsTheServersRefusalOrNothingOnSuccess) {
    struct Case {
        const char* name;
        int status; // 0: no fault
        std::vector<FakeDesktop::Notification> notifications;
    };
    const std::vector<Case> cases = {
        {"ticket refused",
         401,
         {{L10n::t("notify-ticket-expired-title"), L10n::t("notify-ticket-rebind-body")}}},
        {"server error",
         500,
         {{L10n::t("notify-upload-failed-title"), HelperError::http(500, "boom").userMessage()}}},
        {"accepted", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file, std::ios::trunc) << "edited " << c.name;
        if (c.status != 0)
            server().addFault({{"path", "/local-edit/files/" + objectId},
                               {"method", "PUT"},
                               {"kind", "status"},
                               {"status", c.status},
                               {"body", "boom"}});
        desktop.notifications.clear();
        const auto menusBefore = desktop.menus.size();
        choose(MenuAction::retryUpload);
        EXPECT_EQ(desktop.notifications, c.notifications);
        EXPECT_EQ(desktop.menus.size(), menusBefore + 1);
        if (c.status == 0) {
            EXPECT_EQ(server().control("GET", "files/" + objectId)["content"],
                      std::string("edited ") + c.name);
        }
    }
}

TEST_F(AppMenu, discardAsksFirstAndReturnDiscards) {
    desktop.alertAnswers = {1}; // Cancel
    choose(MenuAction::discardSession);
    ASSERT_EQ(desktop.alerts.size(), 1u);
    const Alert& alert = desktop.alerts.back();
    EXPECT_EQ(alert.message, L10n::t("alert-discard-title"));
    EXPECT_EQ(alert.buttons,
              (std::vector<std::string>{L10n::t("alert-discard"), L10n::t("alert-cancel")}));
    EXPECT_EQ(alert.defaultButton, 0u);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(desktop.lastMenu().open, 1);

    desktop.alertAnswers = {0}; // Return
    choose(MenuAction::discardSession);
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
    EXPECT_EQ(desktop.lastMenu().open + desktop.lastMenu().recovery, 0);
    EXPECT_EQ(app->liveStatus()->counts(), (LiveStatus::Counts{0, 0}));
    EXPECT_TRUE(server().control("GET", "files/" + objectId)["lock"].is_null());
}

TEST_F(AppMenu, saveCopyNeverReplacesAnExistingFile) {
    const auto fresh = home / "copy.txt";
    const auto existing = home / "existing.txt";
    std::ofstream(existing) << "keep me";
    desktop.saveAnswers = {fresh, existing, std::nullopt};
    const auto notificationsBefore = desktop.notifications.size();

    choose(MenuAction::saveCopy);
    choose(MenuAction::saveCopy);
    choose(MenuAction::saveCopy); // cancelled

    EXPECT_EQ(desktop.saveProposals, (std::vector<std::string>(3, "notes.txt")));
    EXPECT_EQ(read(fresh), "server text");
    EXPECT_EQ(read(existing), "keep me");
    EXPECT_EQ(desktop.notifications.size(), notificationsBefore);
}

TEST_F(AppMenu, showAndOpenActOnTheSessionsFilesAndRefuseRunnableOnes) {
    choose(MenuAction::showInFolder);
    EXPECT_EQ(desktop.revealed, (std::vector<std::filesystem::path>{file.parent_path()}));

    choose(MenuAction::openLocal);
    EXPECT_EQ(desktop.opened, (std::vector<std::filesystem::path>{file, file}));

    desktop.refusal = [](const std::filesystem::path&) { return std::string("type x"); };
    choose(MenuAction::openLocal);
    EXPECT_EQ(desktop.opened.size(), 2u);
    EXPECT_EQ(desktop.revealed.back(), file);
    EXPECT_EQ(desktop.notifications.back().title, L10n::t("notify-not-opened-title", "notes.txt"));

    // An item whose session has gone does nothing.
    MenuItem stale = item(MenuAction::openLocal);
    stale.sessionId = "00000000-0000-4000-8000-000000000000";
    const auto callsBefore = desktop.calls.size();
    const int before = tasksEnded("menu");
    desktop.choose(stale);
    ASSERT_TRUE(waitTasks("menu", before + 1));
    EXPECT_EQ(desktop.calls.size(), callsBefore);
}

TEST_F(AppMenu, settingsOpensOnTheNextTurnAndQuitTerminates) {
    const MenuItem settings = desktop.lastMenu().items[desktop.lastMenu().items.size() - 2];
    const MenuItem quit = desktop.lastMenu().items.back();
    desktop.choose(settings);
    EXPECT_EQ(desktop.count("showSettings"), 0);
    ASSERT_TRUE(runUntil([&] { return desktop.count("showSettings") == 1; }));
    desktop.choose(quit);
    EXPECT_EQ(desktop.count("terminate"), 1);
}

TEST_F(AppMenu, heartbeatRefreshesTheLockAndRebuildsTheMenu) {
    app.reset(); // a new agent with a short heartbeat over the same session
    desktop = FakeDesktop();
    ended.clear();
    auto quick = options();
    quick.heartbeatInterval = std::chrono::milliseconds(50);
    launch(quick);
    run(app->openFile(server().origin(), objectId, "notes.txt", server().issueTicket("alice"),
                      EditMode::edit, std::nullopt));
    server().clearLog();
    const auto menusBefore = desktop.menus.size();
    // The second tick from now started after the log was cleared.
    ASSERT_TRUE(waitTasks("heartbeat", tasksEnded("heartbeat") + 2));
    bool refreshed = false;
    for (const auto& entry : server().logEntries())
        refreshed |= entry["path"] == "/local-edit/files/" + objectId + "/lock/refresh";
    EXPECT_TRUE(refreshed);
    EXPECT_GT(desktop.menus.size(), menusBefore);
}

} // namespace
} // namespace korvanel::test
