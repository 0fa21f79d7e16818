#pragma once

#include "SessionSnapshot.h"
#include "SessionState.h"
#include "TransferActivity.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvanel {

// What choosing a menu item does. The controller performs it; the desktop
// only reports which item was chosen. New actions are added here.
enum class MenuAction {
    none, // a disabled line, a header or a session entry with a submenu
    showInFolder,
    openLocal,
    saveCopy,
    retryUpload,
    finishEditing,
    openWith, // starts the application named by the item's `argument`
    cancelTransfer,
    discardSession,
    openSettings,
    quit,
};

// One line of the status menu as plain data, so that the tray menu and the
// trayless window are drawn from the same model and tests can read it.
struct MenuItem {
    enum class Kind { item, separator };

    Kind kind = Kind::item;
    std::string title;
    bool enabled = true;
    MenuAction action = MenuAction::none;
    // The session an action is about; absent for items that concern none.
    std::optional<std::string> sessionId;
    // Non-empty for a session entry, which opens it instead of acting.
    std::vector<MenuItem> submenu;
    // A themed icon name or an icon file's path; empty for none.
    std::string icon;
    // What the action needs beyond the session (an application's id).
    std::string argument;

    // A disabled line of text (a count or a header).
    static MenuItem label(std::string title);
    // An enabled item that performs `action`, about `sessionId` when given.
    static MenuItem command(std::string title, MenuAction action,
                            std::optional<std::string> sessionId = std::nullopt);
    static MenuItem separator();
    bool isSeparator() const { return kind == Kind::separator; }

    bool operator==(const MenuItem&) const = default;
};

// The whole status menu together with the counts it was built from.
struct MenuModel {
    std::int64_t open = 0;
    std::int64_t recovery = 0;
    // A space, the open count, "|" and the recovery count; empty when both
    // are 0, so that only the icon shows. Trays draw it as a badge.
    std::string badge;
    // One line per transfer shown ("Downloading report.odt — 45 %"), for the
    // tray's tooltip under the agent's name.
    std::vector<std::string> transfers;
    std::vector<MenuItem> items;

    bool operator==(const MenuModel&) const = default;
};

// Sessions the menu lists as open: status open and a ticket in memory.
bool listedAsOpen(const SessionState& state);

// The label after a session's name: conflict first, then unsaved changes,
// then the recorded error text as it is, then the status.
std::string statusLabel(const SessionState& state);

// "Downloading report.odt — 45 %", or without the share while the size is
// not known.
std::string transferLine(const TransferActivity& transfer);

// One session's entry with its submenu of actions. While `transfer` runs, the
// entry shows its progress in place of the status and offers to cancel it.
MenuItem sessionMenu(const SessionState& state, bool recovery,
                     const TransferActivity* transfer = nullptr);

// The status menu from the engine's sessions (in the engine's order), its two
// counts and the transfers to show. The counts come from separate engine
// calls, so they may differ from the lists by a session that changed in
// between.
MenuModel buildMenu(const std::vector<SessionSnapshot>& sessions, std::int64_t open,
                    std::int64_t recovery, const std::vector<TransferActivity>& transfers = {});

} // namespace korvanel
