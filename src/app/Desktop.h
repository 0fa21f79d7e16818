#pragma once

#include "MenuModel.h"
#include "OpenWith.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvanel {

class OriginTrust;

// A modal alert: a message, an informative text and buttons in order. The
// default button answers Return.
struct Alert {
    enum class Style { informational, warning };

    Style style = Style::warning;
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
    std::size_t defaultButton = 0;

    bool operator==(const Alert&) const = default;
};

// Everything the controller needs from the desktop, so that the controller
// and its flows run without widgets: the Qt side implements it for the user,
// tests implement it in memory. Every call is made on the main thread, and
// every call returns at once except the modal ones (alerts, the save dialog),
// which run a nested event loop until the user answers. Texts arrive already
// localised.
class Desktop {
  public:
    // Called on the main thread with the item the user chose (a copy).
    using MenuHandler = std::function<void(const MenuItem& item)>;

    virtual ~Desktop() = default;

    // Where chosen menu items go; set once by the controller before the
    // status item exists.
    virtual void setMenuHandler(MenuHandler handler) = 0;

    // Creates the tray icon ("Korvanel Desk" tooltip, the "StatusIcon" image,
    // the last menu given); called once during launch. On a desktop without
    // a tray nothing shows until showWindow().
    virtual void showStatusItem() = 0;
    // Replaces the whole menu, the badge and the tooltip's counts and
    // transfer lines (in place when only titles changed); the
    // trayless window, when shown, follows the same model.
    virtual void setMenu(const MenuModel& menu) = 0;
    // Shows the trayless window with the menu's content and raises it; a
    // second launch of the program asks for this.
    virtual void showWindow() = 0;

    // Checks once whether a notification server answers and logs
    // "notification status " with the outcome.
    virtual void setupNotifications() = 0;
    // Posts one notification; never replaces an earlier one. Failures are
    // logged as "notification failed: ".
    virtual void notify(const std::string& title, const std::string& body) = 0;

    // Brings the agent to the front and runs the alert modally. Returns the
    // index of the chosen button, or absent when the alert was closed another
    // way.
    virtual std::optional<std::size_t> runAlert(const Alert& alert) = 0;
    // A save dialog proposing `proposedName`, allowed to create folders.
    // Returns the chosen destination, or absent when cancelled.
    virtual std::optional<std::filesystem::path>
    askSaveLocation(const std::string& proposedName) = 0;

    // Why handing the file to the default application would run it rather
    // than open it (an executable, a script, a launcher, an execute bit), as
    // a short phrase for the log; absent when it is safe to open. Downloaded
    // code must never start that way.
    virtual std::optional<std::string> openRefusal(const std::filesystem::path& file) = 0;
    // Opens the file in the user's default application for its type; the
    // outcome is not examined.
    virtual void openWithDefaultApp(const std::filesystem::path& file) = 0;
    // Shows the item selected in its folder in the file manager.
    virtual void reveal(const std::filesystem::path& path) = 0;
    // The applications registered for the file's type, the default first;
    // none for a file that openRefusal refuses.
    virtual std::vector<OpenWith::Application>
    applicationsFor(const std::filesystem::path& file) = 0;
    // Starts one of those applications on the file; false when it cannot.
    virtual bool openWith(const std::string& applicationId, const std::filesystem::path& file) = 0;

    // Builds the settings panel over the shared trust store; `onChange` runs
    // after every save. Called once during launch, before showSettings().
    virtual void createSettings(OriginTrust& trust, std::function<void()> onChange) = 0;
    virtual void showSettings() = 0;

    // Registers the agent to start at login, leaving a user's choice to
    // switch that off alone. Failures are ignored.
    virtual void registerLoginItem() = 0;

    // Asks the application to end its event loop; the controller's shutdown
    // then runs once. May come before the event loop runs (a failed launch):
    // the request then takes effect as soon as it does.
    virtual void terminate() = 0;
};

} // namespace korvanel
