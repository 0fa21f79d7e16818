#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvanel::SchemeRegistration {

// The desktop entry that handles korvanel-desk: links.
inline constexpr const char* desktopId = "org.korvanel.desk.desktop";
inline constexpr const char* schemeType = "x-scheme-handler/korvanel-desk";

// The desktop entry that handles the scheme now, as xdg-mime reports it;
// empty when none does or xdg-mime cannot run.
std::string currentHandler();

// For the current user: makes the agent the scheme's handler with xdg-mime
// (writing its own desktop entry under the data home when none is
// installed, as for a program run from its build folder) and writes the
// autostart entry unless the user switched it off. Returns one line per
// step saying what was done; throws std::runtime_error when a step fails.
std::vector<std::string> registerUser(const std::filesystem::path& executable);

// Undoes registerUser: the scheme's default and the desktop entry it wrote,
// and the autostart entry unless the user switched it off.
std::vector<std::string> unregisterUser();

} // namespace korvanel::SchemeRegistration
