/*
 * Turns the engine's session snapshots, counts and transfers into a MenuModel of plain MenuItems
 * that a desktop can draw. buildMenu formats one tooltip line per transfer, computes the badge,
 * and splits the sessions into an open list and a recovery list. It then adds one entry per listed
 * session through sessionMenu. That entry's status text comes from statusLabel or, while a
 * transfer for the session runs, from progressText. All visible text comes from L10n::t keys, so
 * the layout here and the wording in the translations stay separate.
 */
#include "MenuModel.h"

#include "L10n.h"

namespace korvanel {

// Labels are disabled so they cannot be chosen; sessionMenu turns one back on so its submenu can
// be reached.
MenuItem MenuItem::label(std::string title) {
    MenuItem item;
    item.title = std::move(title);
    item.enabled = false;
    return item;
}

MenuItem MenuItem::command(std::string title, MenuAction action,
                           std::optional<std::string> sessionId) {
    MenuItem item;
    item.title = std::move(title);
    item.action = action;
    item.sessionId = std::move(sessionId);
    return item;
}

MenuItem MenuItem::separator() {
    MenuItem item;
    item.kind = Kind::separator;
    item.enabled = false;
    return item;
}

namespace {

MenuItem action(std::string_view key, MenuAction what, const std::string& sessionId) {
    return MenuItem::command(L10n::t(key), what, sessionId);
}

} // namespace

// Both conditions are needed: a session whose status is open but whose token is absent is not
// counted, and it also gets no finish-editing item.
bool listedAsOpen(const SessionState& state) {
    return state.status == SessionStatus::open && state.token.has_value();
}

std::string statusLabel(const SessionState& state) {
    // The order decides which fact wins: a dirty session with a recorded error shows the dirty
    // label, and the error text shows only when there is neither a conflict nor unsaved changes.
    if (state.status == SessionStatus::conflict)
        return L10n::t("status-conflict");
    if (state.dirty)
        return L10n::t("status-dirty");
    if (state.lastError)
        return *state.lastError;
    switch (state.status) {
    case SessionStatus::open:
        return L10n::t("status-open");
    case SessionStatus::uploaded:
        return L10n::t("status-uploaded");
    case SessionStatus::needsTicket:
        return L10n::t("status-needs-ticket");
    case SessionStatus::conflict:
        return L10n::t("status-conflict");
    case SessionStatus::error:
        return L10n::t("status-error");
    }
    // Reached only for a status value outside the listed enumerators, which gives an empty label.
    return {};
}

namespace {

// The progress text of `key`, or of its "-unsized" variant without the share
// while the size is not known.
std::string progressText(std::string_view key, const TransferActivity& transfer,
                         std::optional<std::string> name) {
    const auto percent = transfer.percent();
    // For key "progress-downloading" without a known percent, the text comes from
    // "progress-downloading-unsized", with the name as the only argument when one is given.
    const std::string unsized = std::string(key) + "-unsized";
    if (name) {
        return percent ? L10n::t(key, *name, *percent) : L10n::t(unsized, *name);
    }
    return percent ? L10n::t(key, *percent) : L10n::t(unsized);
}

bool downloading(const TransferActivity& transfer) {
    return transfer.direction == TransferDirection::download;
}

} // namespace

std::string transferLine(const TransferActivity& transfer) {
    return progressText(downloading(transfer) ? "progress-downloading" : "progress-uploading",
                        transfer, transfer.filename);
}

MenuItem sessionMenu(const SessionState& state, bool recovery, const TransferActivity* transfer) {
    // Session entries pass no file name, since the entry title already carries state.filename.
    const std::string status =
        transfer ? progressText(downloading(*transfer) ? "status-downloading" : "status-uploading",
                                *transfer, std::nullopt)
                 : statusLabel(state);
    MenuItem entry =
        MenuItem::label(L10n::t("menu-session-title", state.filename, state.originHost(), status));
    // A session entry is chosen to open its submenu, so it must be enabled even though its own
    // action stays none.
    entry.enabled = true;
    const std::string& id = state.sessionId;
    if (transfer)
        entry.submenu.push_back(action("menu-cancel-transfer", MenuAction::cancelTransfer, id));
    entry.submenu.push_back(action("menu-show-in-folder", MenuAction::showInFolder, id));
    entry.submenu.push_back(action("menu-open-local-file", MenuAction::openLocal, id));
    entry.submenu.push_back(action("menu-save-copy", MenuAction::saveCopy, id));
    // Recovery entries always get retry; an open one gets it while a token is held.
    if (recovery || state.token)
        entry.submenu.push_back(action("menu-retry-upload", MenuAction::retryUpload, id));
    // Many editors read the file and let go of it, so nothing tells the
    // agent that they are done: the user can say so.
    if (listedAsOpen(state))
        entry.submenu.push_back(action("menu-finish-editing", MenuAction::finishEditing, id));
    entry.submenu.push_back(MenuItem::separator());
    entry.submenu.push_back(action("menu-discard", MenuAction::discardSession, id));
    return entry;
}

MenuModel buildMenu(const std::vector<SessionSnapshot>& sessions, std::int64_t open,
                    std::int64_t recovery, const std::vector<TransferActivity>& transfers) {
    MenuModel menu;
    for (const TransferActivity& transfer : transfers)
        menu.transfers.push_back(transferLine(transfer));
    // A session shows the first of its transfers; two run only when two open
    // requests for one file meet.
    auto transferOf = [&](const SessionState& state) -> const TransferActivity* {
        for (const TransferActivity& transfer : transfers) {
            if (transfer.sessionId == state.sessionId)
                return &transfer;
        }
        return nullptr;
    };
    menu.open = open;
    menu.recovery = recovery;
    // Example: open 2 and recovery 0 give " 2|0"; only 0 and 0 leave the badge empty.
    if (open + recovery != 0)
        menu.badge = " " + std::to_string(open) + "|" + std::to_string(recovery);

    std::vector<const SessionState*> opened;
    std::vector<const SessionState*> recovering;
    // A session passing both tests is listed under both headers, each time with the same transfer.
    for (const SessionSnapshot& snapshot : sessions) {
        if (listedAsOpen(snapshot.state))
            opened.push_back(&snapshot.state);
        if (snapshot.state.needsRecovery())
            recovering.push_back(&snapshot.state);
    }

    auto& items = menu.items;
    items.push_back(MenuItem::label(L10n::t("menu-counts", open, recovery)));
    items.push_back(MenuItem::separator());
    auto addList = [&](std::string_view header, const std::vector<const SessionState*>& list,
                       bool isRecovery) {
        // An empty list adds neither a header nor a separator.
        if (list.empty())
            return;
        items.push_back(MenuItem::label(L10n::t(header)));
        for (const SessionState* state : list)
            items.push_back(sessionMenu(*state, isRecovery, transferOf(*state)));
        items.push_back(MenuItem::separator());
    };
    addList("menu-open-sessions", opened, false);
    addList("menu-needs-recovery", recovering, true);
    // Two separators always stand before the settings item.
    items.push_back(MenuItem::separator());
    items.push_back(MenuItem::command(L10n::t("menu-settings"), MenuAction::openSettings));
    items.push_back(MenuItem::command(L10n::t("menu-quit"), MenuAction::quit));
    return menu;
}

} // namespace korvanel
