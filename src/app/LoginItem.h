#pragma once

#include <filesystem>
#include <string>

namespace korvanel::LoginItem {

// The XDG autostart entry that starts the agent at login:
// `$XDG_CONFIG_HOME/autostart/korvanel-desk.desktop` (`~/.config` when the
// variable is unset or not absolute).
std::filesystem::path autostartFile();

enum class Outcome {
    written,     // created or brought up to date
    unchanged,   // already as it should be
    switchedOff, // the user turned autostart off: left as it is
};

// The entry's full text, starting `executable` with no arguments.
std::string entryText(const std::filesystem::path& executable);

// Whether an entry's text says the user switched it off: `Hidden=true` or
// `X-GNOME-Autostart-enabled=false` in its [Desktop Entry] group.
bool isSwitchedOff(const std::string& text);

// Writes the entry atomically (0644, folders created) unless the user
// switched it off. Throws std::filesystem_error when it cannot be written.
Outcome registerAt(const std::filesystem::path& file, const std::filesystem::path& executable);

// Removes the entry, unless the user switched it off (then their choice
// stays). Returns whether a file was removed.
bool unregisterAt(const std::filesystem::path& file);

} // namespace korvanel::LoginItem
