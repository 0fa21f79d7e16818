/*
 * Writes and removes the XDG autostart entry that starts the agent at login, and leaves the entry
 * alone when the user switched it off. autostartFile picks the path, and entryText builds the
 * entry with execValue quoting the program path. registerAt and unregisterAt read any existing
 * file and check it with isSwitchedOff before they change anything.
 */
#include "LoginItem.h"

#include "AtomicFile.h"
#include "Paths.h"
#include "Text.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace korvanel::LoginItem {

namespace {

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A desktop entry's Exec value: "%" doubled, and a path holding blanks or
// specials in double quotes, where `"`, `` ` ``, `$` and `\` take a backslash
// that the file's own escaping then doubles.
std::string execValue(const fs::path& executable) {
    std::string text;
    for (const char c : executable.string()) {
        text += c;
        if (c == '%') {
            text += '%';
        }
    }
    // A path without blanks or special characters is used bare: /usr/bin/korvanel-desk stays as it
    // is.
    if (text.find_first_of(" \t\"'\\$`") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        // A backslash is escaped once for the quoted Exec argument, giving two, and again for the
        // file's own escaping, giving four. "`", "$" and '"' get one escaping backslash, which
        // appears as two in the file. An apostrophe only forces the quotes.
        if (c == '\\') {
            quoted += "\\\\\\\\";
            continue;
        }
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
        }
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace

fs::path autostartFile() {
    fs::path config;
    // Only absolute values count: a relative XDG_CONFIG_HOME or HOME falls through to the next
    // choice. The last choice is the folder that holds the cache root.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        config = fs::path(home) / ".config";
    } else {
        config = Paths::cacheRoot().parent_path();
    }
    return config / "autostart" / "korvanel-desk.desktop";
}

std::string entryText(const fs::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Korvanel Desk\n"
           "Comment=Edit files of the web application with your own applications\n"
           "Exec=" +
           execValue(executable) +
           "\n"
           "Icon=org.korvanel.desk\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool isSwitchedOff(const std::string& text) {
    std::istringstream lines(text);
    bool inMainGroup = false;
    for (std::string line; std::getline(lines, line);) {
        line = Text::trim(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (line[0] == '[') {
            // Keys count only inside the [Desktop Entry] group; any other group header ends it
            // until that header appears again.
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        const auto equals = line.find('=');
        if (!inMainGroup || equals == std::string::npos) {
            continue;
        }
        const std::string key = Text::trim(line.substr(0, equals));
        const std::string value = Text::trim(line.substr(equals + 1));
        // Values must match exactly, letter case included. The first switch-off found decides, so
        // a later Hidden=false does not undo it.
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return true;
        }
    }
    return false;
}

Outcome registerAt(const fs::path& file, const fs::path& executable) {
    const std::string wanted = entryText(executable);
    if (fs::exists(file)) {
        const std::string existing = readAll(file);
        // This check comes before the comparison, so a switched-off entry is never rewritten even
        // when its text differs. An entry already identical to the wanted text is not written
        // again.
        if (isSwitchedOff(existing)) {
            return Outcome::switchedOff;
        }
        if (existing == wanted) {
            return Outcome::unchanged;
        }
    }
    fs::create_directories(file.parent_path());
    AtomicFile::write(file, wanted, 0644);
    return Outcome::written;
}

bool unregisterAt(const fs::path& file) {
    if (!fs::exists(file) || isSwitchedOff(readAll(file))) {
        return false;
    }
    return fs::remove(file);
}

} // namespace korvanel::LoginItem
