#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::KorvanelDeskMain {

// A command-line argument is a launch URL when it begins with this text,
// letter case included.
inline constexpr std::string_view launchPrefix = "korvanel-desk:";

// The first argument after the program path that is a launch URL.
std::optional<std::string> firstLaunchURL(const std::vector<std::string>& arguments);

// What the command line asks for. An option counts only as the first
// argument after the program path; every other argument that is not a
// launch URL is ignored.
enum class Command { run, version, help, registerUser, unregisterUser };
Command commandOf(const std::vector<std::string>& arguments);

// "korvanel-desk <version>", and a second line naming the configuration key
// when it is the development server's.
std::string versionText();
std::string helpText();

// The process entry: the options above, the move of an earlier private root,
// the hand-off to a running instance (exit 0 when it took the message), then
// the agent until it is asked to quit, by its menu, SIGTERM or SIGINT, or
// the session manager.
int main(int argc, char** argv);

} // namespace korvanel::KorvanelDeskMain
