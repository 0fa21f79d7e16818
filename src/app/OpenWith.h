#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvanel::OpenWith {

// An application that the desktop has registered for a file's type.
struct Application {
    std::string id;   // the desktop entry's id, "org.example.Editor.desktop"
    std::string name; // its display name, in the user's language
    std::string icon; // a themed icon name or an icon file's path; empty when none

    bool operator==(const Application&) const = default;
};

// The applications registered for the file's content type, the user's
// default first. Empty for a file that the agent refuses to hand to any
// application (executables, scripts, launchers; see OpenGuard) and for a file
// whose type cannot be told.
std::vector<Application> applicationsFor(const std::filesystem::path& file);

// Starts the application `id` on `file`. Only an application that
// `applicationsFor` offers for the file is started, so a stale menu entry
// cannot start anything else; false when there is none, or it cannot start.
bool launch(const std::string& id, const std::filesystem::path& file);

// Starts the user's default application for the file's type on it, from
// this process as the desktop's own "open" does. False when the desktop has
// no application for the type, the file is one that would run, or the
// application cannot start.
bool launchDefault(const std::filesystem::path& file);

} // namespace korvanel::OpenWith
