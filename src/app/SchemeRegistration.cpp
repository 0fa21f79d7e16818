/*
 * Registers the program as the current user's handler for its URL scheme, and undoes that
 * registration. run spawns a helper found on PATH with its standard output captured through a
 * pipe. xdgHome resolves XDG base directories with fallbacks under HOME. registerUser writes a
 * per-user desktop entry only when no system-wide one exists, sets the default with xdg-mime, then
 * hands autostart to LoginItem. unregisterUser edits mimeapps.list directly and deletes the user
 * entry and the autostart file. Both functions return human-readable lines, one per step taken.
 */
#include "SchemeRegistration.h"

#include "AtomicFile.h"
#include "LoginItem.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fs = std::filesystem;

namespace korvanel::SchemeRegistration {

namespace {

// status stays -1 when the pipe or the spawn fails, or when the child did not exit normally.
struct Ran {
    int status = -1;
    std::string output;
};

// Runs a program found on PATH and collects its standard output.
Ran run(std::vector<std::string> argv) {
    // O_CLOEXEC keeps both pipe ends out of the child. Only the dup2 copy on descriptor 1, which
    // does not inherit the flag, stays open there.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    // argv is taken by value, so data() yields writable pointers that live until the spawn
    // returns.
    for (std::string& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    // Standard input and standard error are inherited unchanged.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    Ran ran;
    if (rc == 0) {
        char buffer[512];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
            ran.output.append(buffer, static_cast<std::size_t>(n));
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child killed by a signal reports -1, the same as a failed start.
        ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(out[0]);
    return ran;
}

fs::path xdgHome(const char* variable, const char* underHome) {
    // Only absolute values are honoured. For example, with XDG_DATA_HOME unset and HOME=/home/u,
    // the result is /home/u/.local/share.
    if (const char* xdg = std::getenv(variable); xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "/") / underHome;
}

fs::path userEntry() {
    return xdgHome("XDG_DATA_HOME", ".local/share") / "applications" / desktopId;
}

// Whether a desktop entry of that id is installed for every user.
bool systemEntryExists() {
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::istringstream list(dirs != nullptr && dirs[0] != '\0' ? dirs
                                                               : "/usr/local/share:/usr/share");
    for (std::string dir; std::getline(list, dir, ':');) {
        // Empty components, as in "a::b", are skipped.
        if (!dir.empty() && fs::exists(fs::path(dir) / "applications" / desktopId)) {
            return true;
        }
    }
    return false;
}

std::string userEntryText(const fs::path& executable) {
    // Exec quotes the path so spaces survive, and %u passes the clicked link. NoDisplay keeps the
    // entry out of application menus.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Korvanel Desk\n"
           "Exec=\"" +
           executable.string() +
           "\" %u\n"
           "Icon=org.korvanel.desk\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "MimeType=x-scheme-handler/korvanel-desk;\n";
}

std::string trimmed(std::string text) {
    // Strips the trailing newline from xdg-mime output: "x.desktop\n" becomes "x.desktop".
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

} // namespace

std::string currentHandler() {
    const Ran ran = run({"xdg-mime", "query", "default", schemeType});
    // A non-zero exit gives an empty string, the same result as no handler.
    return ran.status == 0 ? trimmed(ran.output) : std::string();
}

std::vector<std::string> registerUser(const fs::path& executable) {
    std::vector<std::string> done;
    // When a system-wide entry of the same id exists, xdg-mime points at that entry instead.
    if (!systemEntryExists()) {
        // This overload of create_directories throws filesystem_error on failure, which propagates
        // to the caller.
        fs::create_directories(userEntry().parent_path());
        AtomicFile::write(userEntry(), userEntryText(executable), 0644);
        done.push_back("desktop entry written: " + userEntry().string());
    }
    // A missing xdg-mime also yields status -1 and therefore throws.
    if (run({"xdg-mime", "default", desktopId, schemeType}).status != 0) {
        throw std::runtime_error("xdg-mime could not set the handler of korvanel-desk: links");
    }
    done.push_back(std::string("handler of korvanel-desk: links: ") + desktopId);
    const fs::path autostart = LoginItem::autostartFile();
    switch (LoginItem::registerAt(autostart, executable)) {
    case LoginItem::Outcome::written:
        done.push_back("autostart entry written: " + autostart.string());
        break;
    case LoginItem::Outcome::unchanged:
        done.push_back("autostart entry already in place: " + autostart.string());
        break;
    case LoginItem::Outcome::switchedOff:
        done.push_back("autostart left switched off: " + autostart.string());
        break;
    }
    return done;
}

std::vector<std::string> unregisterUser() {
    std::vector<std::string> done;
    // xdg-mime can set a default but not remove one: the line goes from the
    // user's mimeapps.list.
    const fs::path list = xdgHome("XDG_CONFIG_HOME", ".config") / "mimeapps.list";
    if (fs::exists(list)) {
        std::ifstream in(list);
        std::string kept;
        bool removed = false;
        for (std::string line; std::getline(in, line);) {
            // rfind at position 0 is a prefix test. Every line starting with the scheme key is
            // dropped; other lines keep their order and are rewritten ending in "\n".
            if (line.rfind(std::string(schemeType) + "=", 0) == 0) {
                removed = true;
                continue;
            }
            kept += line + "\n";
        }
        // The file is rewritten only when a line was actually removed.
        if (removed) {
            AtomicFile::write(list, kept, 0644);
            done.push_back("handler of korvanel-desk: links removed from " + list.string());
        }
    }
    // fs::remove returns false when the file is absent and throws on other errors.
    if (fs::remove(userEntry())) {
        done.push_back("desktop entry removed: " + userEntry().string());
    }
    const fs::path autostart = LoginItem::autostartFile();
    if (LoginItem::unregisterAt(autostart)) {
        done.push_back("autostart entry removed: " + autostart.string());
    }
    // Ensures the caller always gets at least one line.
    if (done.empty()) {
        done.push_back("nothing was registered");
    }
    return done;
}

} // namespace korvanel::SchemeRegistration
