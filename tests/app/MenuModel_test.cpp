/*
 * Checks the pure menu-building functions. buildMenu turns session snapshots, the two counts and
 * any running transfers into a flat list of MenuItems, a badge string and tooltip lines.
 * statusLabel and sessionMenu produce the label and submenu of a single entry. The session()
 * helper makes snapshots that differ only in name, id, status and token, and shape() flattens a
 * menu into tagged strings so a whole layout compares in one assertion. Expected titles come from
 * L10n::t rather than literals, so most cases hold in any language; the transfer test sets LC_ALL
 * per case to check English and German wording.
 */
#include "L10n.h"
#include "MenuModel.h"

#include "../core/ScopedEnv.h"

#include <gtest/gtest.h>

namespace korvanel {
namespace {

// The origin and object id are fixed, so every entry sits on the same host and the site part of
// each expected title is "files.example.com".
SessionSnapshot session(std::string name, std::string id, SessionStatus status,
                        std::optional<std::string> token) {
    SessionSnapshot s;
    s.state.origin = "https://files.example.com:8443";
    s.state.objectId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    s.state.filename = std::move(name);
    s.state.sessionId = std::move(id);
    s.state.status = status;
    s.state.token = std::move(token);
    // The directory is built after sessionId is moved in, so it reads the stored id, not the
    // moved-from parameter; for example "id-a" gives "/tmp/sessions/id-a".
    s.directory = "/tmp/sessions/" + s.state.sessionId;
    return s;
}

// The menu's shape in one string: "-" a separator, "#title" a disabled line,
// ">title" a session entry, "title" an action.
std::vector<std::string> shape(const MenuModel& menu) {
    std::vector<std::string> out;
    // The submenu check comes before the enabled check, so a session entry is tagged ">" whether
    // or not it is enabled; only leaf items get "#" when disabled.
    for (const MenuItem& item : menu.items) {
        if (item.isSeparator())
            out.push_back("-");
        else if (!item.submenu.empty())
            out.push_back(">" + item.title);
        else
            out.push_back((item.enabled ? "" : "#") + item.title);
    }
    return out;
}

// This is the expected shape string for a session entry: the localized title filled with the file
// name, the host of the fixed origin and a status label.
std::string entry(const std::string& name, const std::string& label) {
    return ">" + L10n::t("menu-session-title", name, "files.example.com", label);
}

TEST(MenuModel, withoutSessionsShowsCountsTwoSeparatorsSettingsAndQuit) {
    // An empty list with zero counts gives an empty badge rather than " 0|0", and the two
    // separators stand with no section between them.
    const MenuModel menu = buildMenu({}, 0, 0);
    EXPECT_EQ(menu.badge, "");
    EXPECT_EQ(shape(menu),
              (std::vector<std::string>{"#" + L10n::t("menu-counts", 0, 0), "-", "-",
                                        L10n::t("menu-settings"), L10n::t("menu-quit")}));
    // Indexes 3 and 4 follow the expected shape: the counts line, two separators, then Settings
    // and Quit.
    EXPECT_EQ(menu.items[3].action, MenuAction::openSettings);
    EXPECT_EQ(menu.items[4].action, MenuAction::quit);
}

TEST(MenuModel, listsOpenAndRecoverySessionsUnderTheirHeaders) {
    const std::vector<SessionSnapshot> sessions = {
        session("a.txt", "id-a", SessionStatus::open, "ticket"),
        session("b.txt", "id-b", SessionStatus::open, std::nullopt), // loaded from disk
        session("c.txt", "id-c", SessionStatus::uploaded, "ticket"), // in neither list
    };
    // The counts 1 and 1 match the list: a.txt has a token and is listed as open, b.txt has none
    // and is listed for recovery, and c.txt, being uploaded, appears in neither section.
    const MenuModel menu = buildMenu(sessions, 1, 1);
    // The badge is a leading space followed by the two counts joined by "|".
    EXPECT_EQ(menu.badge, " 1|1");
    EXPECT_EQ(shape(menu),
              (std::vector<std::string>{
                  "#" + L10n::t("menu-counts", 1, 1), "-", "#" + L10n::t("menu-open-sessions"),
                  entry("a.txt", L10n::t("status-open")), "-", "#" + L10n::t("menu-needs-recovery"),
                  entry("b.txt", L10n::t("status-open")), "-", "-", L10n::t("menu-settings"),
                  L10n::t("menu-quit")}));
}

TEST(MenuModel, badgeFollowsTheCountsGivenNotTheLists) {
    // The counts come from separate engine calls and may run ahead of the list.
    EXPECT_EQ(buildMenu({}, 12, 3).badge, " 12|3");
    // A zero open count is still shown when the second count is non-zero, giving " 0|2" rather
    // than an empty badge.
    EXPECT_EQ(buildMenu({}, 0, 2).badge, " 0|2");
}

TEST(MenuModel, statusLabelPrefersConflictThenDirtyThenErrorText) {
    struct Case {
        const char* name;
        SessionStatus status;
        bool dirty;
        std::optional<std::string> lastError;
        std::string label;
    };
    // The first three rows trace the precedence: conflict wins over dirty, dirty wins over an
    // error text, and only a clean session shows its error text as it stands.
    const std::vector<Case> cases = {
        {"conflict and dirty", SessionStatus::conflict, true, "HTTP 409 ",
         L10n::t("status-conflict")},
        {"dirty with an error", SessionStatus::error, true, "HTTP 500 ", L10n::t("status-dirty")},
        {"clean with an error", SessionStatus::error, false, "HTTP 500 boom", "HTTP 500 boom"},
        {"open", SessionStatus::open, false, std::nullopt, L10n::t("status-open")},
        {"uploaded", SessionStatus::uploaded, false, std::nullopt, L10n::t("status-uploaded")},
        {"needs ticket", SessionStatus::needsTicket, false, std::nullopt,
         L10n::t("status-needs-ticket")},
        {"error", SessionStatus::error, false, std::nullopt, L10n::t("status-error")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh state with no token, then sets the dirty flag and error
        // text that the row names.
        SessionState state = session("f", "id", c.status, std::nullopt).state;
        state.dirty = c.dirty;
        state.lastError = c.lastError;
        EXPECT_EQ(statusLabel(state), c.label);
    }
}

TEST(MenuModel, siteIsTheOriginsHostOrTheOriginUnchanged) {
    SessionState state = session("f.txt", "id", SessionStatus::open, "t").state;
    EXPECT_EQ(sessionMenu(state, false).title,
              L10n::t("menu-session-title", "f.txt", "files.example.com", L10n::t("status-open")));
    // An origin that does not parse as a URL is shown unchanged instead of being dropped.
    state.origin = "not a url";
    EXPECT_EQ(sessionMenu(state, false).title,
              L10n::t("menu-session-title", "f.txt", "not a url", L10n::t("status-open")));
}

TEST(MenuModel, sessionSubmenuCarriesTheSessionIdAndOffersRetryOnlyWhenItCan) {
    const SessionState withTicket = session("f.txt", "id-f", SessionStatus::open, "t").state;
    const SessionState without = session("f.txt", "id-f", SessionStatus::open, std::nullopt).state;

    const MenuItem full = sessionMenu(withTicket, false);
    std::vector<MenuAction> actions;
    // Separators carry no session id, so only real items are checked for one.
    for (const MenuItem& item : full.submenu) {
        actions.push_back(item.action);
        if (!item.isSeparator()) {
            EXPECT_EQ(item.sessionId, "id-f");
        }
    }
    // With a ticket and no recovery the submenu has seven items: five actions, a separator (action
    // none) and discard.
    EXPECT_EQ(actions, (std::vector<MenuAction>{MenuAction::showInFolder, MenuAction::openLocal,
                                                MenuAction::saveCopy, MenuAction::retryUpload,
                                                MenuAction::finishEditing, MenuAction::none,
                                                MenuAction::discardSession}));
    EXPECT_TRUE(full.submenu[5].isSeparator());
    EXPECT_EQ(full.submenu[3].title, L10n::t("menu-retry-upload"));
    EXPECT_EQ(full.submenu[4].title, L10n::t("menu-finish-editing"));

    // Without a ticket a session is not open: nothing to finish.
    EXPECT_EQ(sessionMenu(without, true).submenu.size(), 6u);
    // Without a ticket, Finish editing is absent; the recovering flag makes the difference between
    // six items and five.
    EXPECT_EQ(sessionMenu(without, false).submenu.size(), 5u); // no ticket, not recovering
}

// A running transfer shows its share in the tooltip's line and in place of
// its session's status, and the session's submenu starts with Cancel; in the
// user's language, with the share left out while the size is not known.
TEST(MenuModel, aRunningTransferShowsItsProgressAndOffersCancel) {
    // This download stands at 450 of 1000, so it is shown as 45 %.
    TransferActivity download;
    download.transfer = 1;
    download.sessionId = "id-a";
    download.filename = "report.odt";
    download.direction = TransferDirection::download;
    download.progress = {450, 1000};
    // The upload is copied from the download and then has each distinguishing field overwritten.
    TransferActivity upload = download;
    upload.transfer = 2;
    upload.sessionId = "id-b";
    upload.filename = "b.txt";
    upload.direction = TransferDirection::upload;
    // A total of zero means the size is unknown, which drops the percentage from both the tooltip
    // line and the status.
    upload.progress = {10, 0};
    // c.txt is open with no transfer, so it keeps its normal status; b.txt has error status with a
    // token and lands in the recovery section.
    const std::vector<SessionSnapshot> sessions = {
        session("report.odt", "id-a", SessionStatus::open, "ticket"),
        session("b.txt", "id-b", SessionStatus::error, "ticket"),
        session("c.txt", "id-c", SessionStatus::open, "ticket"),
    };
    struct Case {
        const char* language;
        std::vector<std::string> lines;
        std::string downloadStatus;
        std::string uploadStatus;
        std::string cancel;
    };
    const std::vector<Case> cases = {
        {"C",
         {"Downloading report.odt — 45 %", "Uploading b.txt"},
         "downloading, 45 %",
         "uploading",
         "Cancel"},
        {"de_DE.UTF-8",
         {"report.odt wird heruntergeladen – 45 %", "b.txt wird hochgeladen"},
         "wird heruntergeladen, 45 %",
         "wird hochgeladen",
         "Abbrechen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        // LC_ALL is set for this iteration only, so L10n renders in the case's language.
        test::ScopedEnv language("LC_ALL", c.language);
        // The transfers are passed as the optional fourth argument, next to the explicit counts 2
        // and 1.
        const MenuModel menu = buildMenu(sessions, 2, 1, {download, upload});
        EXPECT_EQ(menu.transfers, c.lines);
        const std::vector<std::string> entries = shape(menu);
        EXPECT_EQ(entries[3], entry("report.odt", c.downloadStatus));
        EXPECT_EQ(entries[4], entry("c.txt", L10n::t("status-open")));
        // Index 7 is b.txt in the recovery section. Before it come the counts line, a separator,
        // the open header, two open entries, a separator and the recovery header.
        EXPECT_EQ(entries[7], entry("b.txt", c.uploadStatus));
        // Only entries with a running transfer start their submenu with Cancel, and that Cancel
        // carries the transfer's session id.
        for (const std::size_t i : {3, 7}) {
            const MenuItem& cancel = menu.items[i].submenu.front();
            EXPECT_EQ(cancel.title, c.cancel);
            EXPECT_EQ(cancel.action, MenuAction::cancelTransfer);
            EXPECT_EQ(cancel.sessionId, i == 3 ? "id-a" : "id-b");
        }
        EXPECT_NE(menu.items[4].submenu.front().action, MenuAction::cancelTransfer);
    }
}

} // namespace
} // namespace korvanel
