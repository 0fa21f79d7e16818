#include "AppHarness.h"

#include "Base64.h"
#include "FileLocator.h"
#include "L10n.h"
#include "OriginTrust.h"
#include "ProtocolURL.h"
#include "SessionStore.h"

#include <nlohmann/json.hpp>

namespace korvanel::test {
namespace {

class AppLaunch : public AppFixture {
  protected:
    // The status a trusted page reads from the running agent.
    nlohmann::json status() {
        const std::string answer =
            roundTrip(loopbackPort(), request("GET", "/status", {{"Origin", server().origin()}}));
        return nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    }

    static std::string launchURL(const std::string& site) {
        return ProtocolURL::format(site, Base64::encode(std::string(32, 'k')));
    }
    static std::string allowTitle(const std::string& site) {
        return L10n::t("alert-allow-title", site);
    }
};

TEST_F(AppLaunch, wiresTheDesktopInItsFixedOrder) {
    launch();
    EXPECT_EQ(desktop.calls,
              (std::vector<std::string>{"setMenuHandler", "createSettings", "setupNotifications",
                                        "registerLoginItem", "showStatusItem", "setMenu"}));
    EXPECT_EQ(desktop.settingsTrust, app->trust().get());
    EXPECT_NE(loopbackPort(), 0);
    ASSERT_NE(app->heartbeat(), nullptr);
    EXPECT_TRUE(app->heartbeat()->isActive());
    EXPECT_EQ(app->heartbeat()->interval(), 120000);
    EXPECT_EQ(tasksEnded("heartbeat"), 0); // no tick at once
}

TEST_F(AppLaunch, storeFailureLogsOnceAndTerminatesWithoutServing) {
    std::ofstream(home / "plain-file") << "x";
    auto broken = options();
    broken.root = home / "plain-file" / "root";
    create(broken);
    app->applicationDidFinishLaunching();

    const auto failures = logLines("cache dir failed: ");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(desktop.calls, (std::vector<std::string>{"setMenuHandler", "terminate"}));
    EXPECT_EQ(app->loopback(), nullptr);
    EXPECT_EQ(app->heartbeat(), nullptr);
    EXPECT_TRUE(app->applicationWillTerminate());
}

TEST_F(AppLaunch, statusCountsStayZeroUntilTheFirstMenuRebuild) {
    OriginTrust(std::nullopt).allow(server().origin());
    SessionStore().create(
        FileLocator::make(server().origin(), "0f8fad5b-d9cb-469f-a165-70867728950e", "old.txt"),
        false);
    create(options());
    app->applicationDidFinishLaunching();
    // The start-up task waits for the main thread, which is still here.
    const auto before = status();
    EXPECT_EQ(before["open"], 0);
    EXPECT_EQ(before["recovery"], 0);

    ASSERT_TRUE(waitTasks("startup", 1));
    const auto after = status();
    EXPECT_EQ(after["open"], 0);
    EXPECT_EQ(after["recovery"], 1);
    EXPECT_EQ(desktop.lastMenu().badge, " 0|1");
}

TEST_F(AppLaunch, launchURLsWaitForTheFirstMenuRebuildThenEnrolInOrder) {
    auto withArguments = options();
    withArguments.arguments = {"korvanel-desk", launchURL("https://two.example"),
                               "Korvanel-Desk:open?site=https://ignored.example",
                               launchURL("https://three.example"), "--verbose"};
    create(withArguments);
    app->handleGetURL(launchURL("https://one.example")); // before launch
    EXPECT_EQ(app->pendingURLs().size(), 1u);

    app->applicationDidFinishLaunching();
    EXPECT_EQ(app->pendingURLs(), (std::vector<std::string>{launchURL("https://one.example"),
                                                            launchURL("https://two.example"),
                                                            launchURL("https://three.example")}));
    ASSERT_TRUE(waitTasks("startup", 1));
    EXPECT_TRUE(app->pendingURLs().empty());
    // The dialogs are closed without a choice, which denies.
    std::vector<std::string> asked;
    for (const Alert& alert : desktop.alerts)
        asked.push_back(alert.message);
    EXPECT_EQ(asked, (std::vector<std::string>{allowTitle("https://one.example"),
                                               allowTitle("https://two.example"),
                                               allowTitle("https://three.example")}));
    const auto firstMenu = std::find(desktop.calls.begin(), desktop.calls.end(), "setMenu");
    const auto firstAlert = std::find(desktop.calls.begin(), desktop.calls.end(), "runAlert");
    EXPECT_LT(firstMenu, firstAlert);
    EXPECT_EQ(logLines("setup deny origin=").size(), 3u);

    // Once launched, a URL is enrolled at once and never queued.
    app->handleGetURL(launchURL("https://four.example"));
    EXPECT_TRUE(app->pendingURLs().empty());
    ASSERT_TRUE(waitTasks("enroll", 1));
    EXPECT_EQ(desktop.alerts.back().message, allowTitle("https://four.example"));
}

class AppShutdown : public AppFixture {};

TEST_F(AppShutdown, waitsForTheFinalUnlockOnlyUpToItsBound) {
    struct Case {
        const char* name;
        bool serverHangs;
        bool finishedInTime;
    };
    for (const Case c :
         {Case{"answering server", false, true}, Case{"hanging server", true, false}}) {
        SCOPED_TRACE(c.name);
        server().control("POST", "reset");
        OriginTrust(std::nullopt).allow(server().origin());
        auto bounded = options();
        bounded.shutdownBound = std::chrono::milliseconds(c.serverHangs ? 300 : 30000);
        launch(bounded);

        const std::string id = SessionState::newSessionId();
        server().createFile(id, "hello");
        run(app->openFile(server().origin(), id, "hello.txt", server().issueTicket("alice"),
                          EditMode::edit, std::nullopt));
        ASSERT_EQ(desktop.opened.size(), 1u);
        const std::string unlockPath = "/local-edit/files/" + id + "/unlock";
        if (c.serverHangs)
            server().addFault({{"path", unlockPath}, {"kind", "hang"}});

        EXPECT_EQ(app->applicationWillTerminate(), c.finishedInTime);
        EXPECT_EQ(app->loopback()->runTask(), nullptr);
        EXPECT_FALSE(app->heartbeat()->isActive());
        bool unlocked = false;
        for (const auto& entry : server().logEntries())
            unlocked |= entry["path"] == unlockPath && entry["status"] == 204;
        EXPECT_EQ(unlocked, c.finishedInTime);
        app.reset();
        desktop = FakeDesktop();
        ended.clear();
    }
}

} // namespace
} // namespace korvanel::test
