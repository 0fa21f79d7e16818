/*
 * Tests the app's open flow against the development server (download, hand-off to the default
 * application, session listed in the menu, upload on save, end on close) and the enrolment flow
 * driven by a launch URL. Before launching, the fixture allows the server's origin so opens pass
 * the origin gate. Its helpers create a server file under a fresh id, issue a ticket for "alice"
 * and drive openFile through run(). Each test then judges the outcome only from what the fake
 * desktop recorded (opened and revealed files, notifications, menus, alerts, calls) and from the
 * app's log lines.
 */
#include "AppHarness.h"

#include "Base64.h"
#include "HelperError.h"
#include "L10n.h"
#include "OriginTrust.h"
#include "PairingMac.h"
#include "ProtocolURL.h"

#include "../watcher/ChildProcess.h"

#include <nlohmann/json.hpp>

namespace korvanel::test {
namespace {

// The open flow against the development server, and the enrolment flow.
class AppOpen : public AppFixture {
  protected:
    void SetUp() override {
        // Allowed before launch(), so the app launched next already finds the server's origin
        // allowed; aPageThatNeedsAskingGetsNothing shows that an open from an origin that is not
        // allowed leaves no trace at all.
        OriginTrust(std::nullopt).allow(server().origin());
        launch();
    }

    static std::string newFile(const std::string& content = "hello") {
        // A fresh session id serves as the object id, so each call creates a separate file on the
        // server.
        const std::string id = SessionState::newSessionId();
        server().createFile(id, content);
        return id;
    }
    static std::string ticket() { return server().issueTicket("alice"); }

    // The default token is evaluated on every call, so each open without a token gets a newly
    // issued ticket; the flow is driven through run() before the test's checks.
    void open(const std::string& objectId, const std::string& filename,
              const std::string& token = ticket(),
              std::optional<std::string> askingOrigin = std::nullopt) {
        run(app->openFile(server().origin(), objectId, filename, token, EditMode::edit,
                          std::move(askingOrigin)));
    }

    // The sessions the last menu lists, by entry title.
    std::vector<std::string> listed() const {
        std::vector<std::string> titles;
        for (const MenuItem& item : desktop.lastMenu().items) {
            // Only entries with a submenu are sessions; plain action entries in the same menu are
            // skipped.
            if (!item.submenu.empty())
                titles.push_back(item.title);
        }
        return titles;
    }
};

TEST_F(AppOpen, opensTheDownloadedFileAndListsItsSession) {
    const std::string id = newFile("report");
    open(id, "report.txt");
    ASSERT_EQ(desktop.opened.size(), 1u);
    EXPECT_EQ(desktop.opened[0].filename(), "report.txt");
    // Exactly one notification is expected, the opening one, so a successful open sends nothing
    // after it.
    EXPECT_EQ(desktop.notifications, (std::vector<FakeDesktop::Notification>{
                                         {L10n::t("notify-opening-title", "report.txt"),
                                          L10n::t("notify-opening-body")}}));
    // The session title combines the filename, the server's host and the localized open status.
    EXPECT_EQ(listed(), (std::vector<std::string>{L10n::t("menu-session-title", "report.txt",
                                                          "127.0.0.1", L10n::t("status-open"))}));
    // One session in the first count and none in the second; the loopback test shows it falling
    // back to {0, 0} once the editor closes.
    EXPECT_EQ(app->liveStatus()->counts(), (LiveStatus::Counts{1, 0}));
}

TEST_F(AppOpen, eachFailureGivesOneLogLineOneNotificationAndOneMenuRebuild) {
    struct Case {
        const char* name;
        std::function<void(const std::string& id)> arrange;
        std::string objectId; // a new file when empty
        std::optional<std::string> token;
        std::string logLine; // "*" at the end: a prefix
        std::string title;
        std::string body; // "=log": the text after "could not open: "
        bool pastGate;    // the opening notification came first
    };
    // The '%' is replaced with the file id by `at`, e.g. id "abc" gives
    // "/local-edit/files/abc/lock".
    const std::string lockPath = "/local-edit/files/%/lock";
    auto at = [](std::string path, const std::string& id) {
        return path.replace(path.find('%'), 1, id);
    };
    const std::vector<Case> cases = {
        {"locked by a named owner",
         [](const std::string& id) {
             // The server itself records bob as the lock holder, so the app's own lock request is
             // refused with a named owner.
             server().control("POST", "files/" + id + "/lock", {{"owner", "bob"}});
         },
         "", std::nullopt, "could not lock: held by bob", L10n::t("notify-file-locked-title"),
         L10n::t("notify-locked-by", "bob"), true},
        {"locked without owner",
         [&](const std::string& id) {
             // The fault answers the lock path with 423 and an empty JSON object, so no owner is
             // known and the message falls back to "another client".
             server().addFault(
                 {{"path", at(lockPath, id)}, {"kind", "status"}, {"status", 423}, {"body", "{}"}});
         },
         "", std::nullopt, "could not lock: held by another client",
         L10n::t("notify-file-locked-title"), L10n::t("notify-locked-other"), true},
        {"ticket refused", [](const std::string&) {}, "", "dev-not-a-ticket",
         "ticket expired — use Edit locally again", L10n::t("notify-ticket-expired-title"),
         L10n::t("notify-ticket-expired-body"), true},
        {"file locator refused", [](const std::string&) {}, "not-an-id", std::nullopt,
         "could not open: invalid file URL: *", "Korvanel Desk",
         HelperError::invalidFileURL("not-an-id").userMessage(), false},
        {"transfer cut off",
         [](const std::string&) {
             // The origin endpoint drops the connection after the truncated body "{", so the flow
             // fails before any opening notification (pastGate false) and the notification body is
             // taken from the log.
             server().addFault({{"path", "/local-edit/origin"}, {"kind", "drop"}, {"body", "{"}});
         },
         "", std::nullopt, "could not open: *", "Korvanel Desk", "=log", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases with a fixed objectId use it as it stands; "not-an-id" is never created on the
        // server.
        const std::string id = c.objectId.empty() ? newFile() : c.objectId;
        c.arrange(id);
        // Baselines are taken after arrange(), so only the open's own menus and log lines are
        // counted; notifications are cleared because the previous case's remain.
        const auto menusBefore = desktop.menus.size();
        const auto linesBefore = logLines().size();
        desktop.notifications.clear();

        // value_or evaluates ticket() on every case, so a ticket is issued even when the case
        // supplies its own token.
        open(id, "doc.txt", c.token.value_or(ticket()));

        const auto lines = logLines();
        // Each failure must add exactly one log line, the last one.
        ASSERT_EQ(lines.size(), linesBefore + 1);
        const std::string& line = lines.back();
        // A trailing '*' means a prefix match: "could not open: *" checks only that the line
        // starts with "could not open: ".
        if (c.logLine.ends_with('*')) {
            EXPECT_TRUE(line.starts_with(c.logLine.substr(0, c.logLine.size() - 1))) << line;
        } else {
            EXPECT_EQ(line, c.logLine);
        }
        // For "=log" the body is the log line minus its prefix, e.g. "could not open: X" gives
        // "X".
        const std::string body =
            c.body == "=log" ? line.substr(std::string("could not open: ").size()) : c.body;
        std::vector<FakeDesktop::Notification> expected;
        // Cases that got past the gate expect the opening notification for doc.txt before the
        // failure notification.
        if (c.pastGate)
            expected.push_back(
                {L10n::t("notify-opening-title", "doc.txt"), L10n::t("notify-opening-body")});
        expected.push_back({c.title, body});
        EXPECT_EQ(desktop.notifications, expected);
        // Each failure rebuilds the menu exactly once.
        EXPECT_EQ(desktop.menus.size(), menusBefore + 1);
        // No case opens a file, so the list stays empty from case to case.
        EXPECT_TRUE(desktop.opened.empty());
    }
}

TEST_F(AppOpen, aPageThatNeedsAskingGetsNothing) {
    // Empties the user origin list, the server's origin included, with prompting on, so the
    // server's origin now needs asking.
    app->trust()->setUserOrigins({}, true);
    const auto callsBefore = desktop.calls.size();
    const auto linesBefore = logLines().size();
    open(newFile(), "doc.txt");
    // Neither a desktop call nor a log line: the refused open has no visible effect.
    EXPECT_EQ(desktop.calls.size(), callsBefore);
    EXPECT_EQ(logLines().size(), linesBefore);
}

TEST_F(AppOpen, aLaunchThatLeavesNoFileTellsWhyAndKeepsTheSession) {
    // The working file disappears right after the download, before the flow
    // looks for it.
    desktop.afterCall = [&] {
        // Fires on the menu rebuild that lists one open session; per the comment above, that
        // rebuild comes between the download and the flow's look for the file.
        if (desktop.calls.back() == "setMenu" && !desktop.lastMenu().items.empty() &&
            desktop.lastMenu().open == 1) {
            // The whole cache root is searched because the test does not know the session's
            // directory.
            for (const auto& entry :
                 std::filesystem::recursive_directory_iterator(Paths::cacheRoot())) {
                if (entry.path().filename() == "gone.txt")
                    std::filesystem::remove(entry.path());
            }
        }
    };
    const std::string id = newFile();
    open(id, "gone.txt");
    // Cleared so that later desktop calls in the test no longer run the hook.
    desktop.afterCall = nullptr;

    // The same localized reason ends both the log line and the notification body.
    const std::string reason = L10n::t("notify-file-not-downloaded");
    EXPECT_EQ(logLines("could not download "),
              (std::vector<std::string>{"could not download gone.txt " + id + ": " + reason}));
    EXPECT_EQ(
        desktop.notifications.back(),
        (FakeDesktop::Notification{L10n::t("notify-could-not-open-title", "gone.txt"), reason}));
    EXPECT_TRUE(desktop.opened.empty());
    // The session stays listed even though nothing was opened.
    EXPECT_EQ(listed().size(), 1u);
}

TEST_F(AppOpen, aFileThatWouldRunIsShownInItsFolderInstead) {
    // The fake desktop refuses every path with this reason, which sends the flow to reveal the
    // file instead of opening it.
    desktop.refusal = [](const std::filesystem::path&) { return std::string("execute bit"); };
    const std::string id = newFile("#!/bin/sh\necho hi\n");
    open(id, "run.sh");
    EXPECT_TRUE(desktop.opened.empty());
    ASSERT_EQ(desktop.revealed.size(), 1u);
    EXPECT_EQ(desktop.revealed[0].filename(), "run.sh");
    EXPECT_EQ(desktop.notifications.back(),
              (FakeDesktop::Notification{L10n::t("notify-not-opened-title", "run.sh"),
                                         L10n::t("notify-not-opened-body")}));
    // The log line carries the filename, the object id and the refusal reason.
    EXPECT_EQ(
        logLines("not opening runnable file "),
        (std::vector<std::string>{"not opening runnable file run.sh " + id + ": execute bit"}));
}

TEST_F(AppOpen, aPageOpensThroughTheLoopbackSavesUploadAndTheEditorsCloseEndsTheSession) {
    // A 32-byte secret, base64-encoded, as the pairing and the MAC computation both take it.
    const std::string secret = Base64::encode(std::string(32, 's'));
    // With the pairing stored, the MAC sent in the request below matches what the app computes for
    // this origin and challenge.
    app->trust()->addPairing(server().origin(), secret);
    const std::string challenge = Base64::encode("challenge-for-open");
    const std::string id = newFile("from the page");
    const nlohmann::json body = {{"origin", server().origin()},
                                 {"objectId", id},
                                 {"filename", "page.txt"},
                                 {"token", ticket()},
                                 {"mode", "edit"}};
    // The editor: a process that holds the file open until the test ends it.
    std::unique_ptr<ChildProcess> editor;
    // Starts the editor the moment the file goes to the default application, so a process holds
    // the file before the watcher looks for holders.
    desktop.afterCall = [&] {
        if (desktop.calls.back() == "openWithDefaultApp")
            editor = std::make_unique<ChildProcess>(desktop.opened.back(),
                                                    ChildProcess::Kind::holdsDescriptor);
    };

    // The MAC is computed from the pairing secret, the origin and the challenge, and both the
    // challenge and the MAC travel as headers next to the Origin.
    const std::string answer = roundTrip(
        loopbackPort(), request("POST", "/open",
                                {{"Origin", server().origin()},
                                 {"Content-Type", "application/json"},
                                 {"X-Korvanel-Desk-Challenge", challenge},
                                 {"X-Korvanel-Desk-Mac",
                                  *PairingMac::hexMac(secret, server().origin(), challenge)}},
                                body.dump()));
    // A 200 only says the request was taken; the open itself is awaited as a task next.
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    ASSERT_TRUE(waitTasks("open", 1));
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(app->liveStatus()->counts(), (LiveStatus::Counts{1, 0}));
    // A save in the editor is uploaded. Its report comes after the watcher's
    // first look at the file's holders, so the editor has been seen.
    std::ofstream(desktop.opened.back(), std::ios::trunc) << "saved by the editor";
    ASSERT_TRUE(waitTasks("change", 1));
    EXPECT_EQ(server().control("GET", "files/" + id)["content"], "saved by the editor");

    // Reaping the editor releases its descriptor; the watcher then sees no holder and the close
    // task ends the session.
    editor->reap();
    ASSERT_TRUE(waitTasks("close", 1));
    EXPECT_EQ(desktop.notifications.back(),
              (FakeDesktop::Notification{L10n::t("notify-closed-title", "page.txt"),
                                         L10n::t("notify-closed-body")}));
    // With the session ended, no entry is listed and both counts are zero.
    EXPECT_TRUE(listed().empty());
    EXPECT_EQ(app->liveStatus()->counts(), (LiveStatus::Counts{0, 0}));
    desktop.afterCall = nullptr;
}

// Enrolment: what the user is asked and what is stored.
TEST_F(AppOpen, enrolmentAsksAsTheSiteRequiresAndStoresOnlyWhatWasApproved) {
    // Two different secrets: `held` is paired beforehand in the first case only; `fresh` is never
    // stored before a run.
    const std::string held = Base64::encode(std::string(32, 'h'));
    const std::string fresh = Base64::encode(std::string(32, 'f'));
    struct Case {
        const char* name;
        std::string site;
        bool trusted;
        bool prompt;
        std::string secret;
        // Index of the button the fake alert picks; button 0 is Deny and also the default, so 0
        // stands for pressing Return.
        std::optional<std::size_t> answer;
        std::string alertTitle;              // empty: no dialog
        std::vector<std::string> setupLines; // the log lines beginning "setup ", in order
        bool allowed;
        bool paired;
    };
    const std::vector<Case> cases = {
        {"secret already held", "https://held.example", true, true, held, 1, "", {}, true, true},
        {"trusted site, connect",
         "https://known.example",
         true,
         true,
         fresh,
         1,
         L10n::t("alert-connect-title", "https://known.example"),
         {"setup connect origin=https://known.example"},
         true,
         true},
        {"new site, allow",
         "https://new.example",
         false,
         true,
         fresh,
         1,
         L10n::t("alert-allow-title", "https://new.example"),
         {"setup prompt origin=https://new.example"},
         true,
         true},
        {"new site, denied with Return",
         "https://denied.example",
         false,
         true,
         fresh,
         0,
         L10n::t("alert-allow-title", "https://denied.example"),
         {"setup prompt origin=https://denied.example", "setup deny origin=https://denied.example"},
         false,
         false},
        {"new site, prompting off",
         "https://closed.example",
         false,
         false,
         fresh,
         1,
         "",
         {"setup failed: origin not allowed: https://closed.example"},
         false,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& trust = *app->trust();
        // The server's origin is always kept; a trusted case adds its site as well.
        std::vector<std::string> users = {server().origin()};
        if (c.trusted)
            users.push_back(c.site);
        trust.setUserOrigins(users, c.prompt);
        // Pairing beforehand makes the held case need neither a dialog nor setup log lines.
        if (c.secret == held)
            trust.addPairing(c.site, held);
        const auto usersBefore = trust.userOrigins();
        const auto alertsBefore = desktop.alerts.size();
        const auto linesBefore = logLines().size();
        // One answer is queued per case; cases without a dialog never consume it.
        desktop.alertAnswers = {c.answer};

        // The launch URL is built to carry the site and the secret.
        run(app->enrollFromProtocol(ProtocolURL::format(c.site, c.secret)));

        if (c.alertTitle.empty()) {
            EXPECT_EQ(desktop.alerts.size(), alertsBefore);
        } else {
            ASSERT_EQ(desktop.alerts.size(), alertsBefore + 1);
            const Alert& alert = desktop.alerts.back();
            EXPECT_EQ(alert.message, c.alertTitle);
            EXPECT_EQ(alert.style, Alert::Style::warning);
            // Deny comes first and is the default button, so pressing Return denies.
            EXPECT_EQ(alert.defaultButton, 0u);
            EXPECT_EQ(alert.buttons.front(), L10n::t("alert-deny"));
        }
        const auto lines = logLines();
        std::vector<std::string> setup;
        // Only lines added by this case are scanned, starting at the baseline.
        for (auto line = lines.begin() + static_cast<std::ptrdiff_t>(linesBefore);
             line != lines.end(); ++line) {
            if (line->starts_with("setup "))
                setup.push_back(*line);
        }
        EXPECT_EQ(setup, c.setupLines);
        EXPECT_EQ(trust.isAllowed(c.site), c.allowed);
        EXPECT_EQ(trust.hasPairing(c.site, c.secret), c.paired);
        if (c.trusted) {
            // For trusted sites the user origin list must stay unchanged.
            EXPECT_EQ(trust.userOrigins(), usersBefore); // a connect adds only the pairing
        }
        // No launch URL may remain pending after a case.
        EXPECT_EQ(app->pendingURLs().size(), 0u);
    }
}

TEST_F(AppOpen, aMalformedLaunchURLIsOnlyLogged) {
    const auto callsBefore = desktop.calls.size();
    // Both URLs are malformed or not for this app: a secret that is too short, and a foreign
    // scheme.
    run(app->enrollFromProtocol("korvanel-desk:open?site=https://x.example&s=short"));
    run(app->enrollFromProtocol("https://not-ours.example/"));
    const auto failures = logLines("setup failed: ");
    EXPECT_EQ(failures.size(), 2u);
    // No desktop call at all: no alert and no notification, only the log.
    EXPECT_EQ(desktop.calls.size(), callsBefore);
}

} // namespace
} // namespace korvanel::test
