#include "Paths.h"

#include "DeskLog.h"
#include "Posix.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace korvanel::Paths {

namespace {

fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir) {
        return entry->pw_dir;
    }
    return fs::temp_directory_path();
}

// A relative XDG_* value is invalid by the desktop conventions and ignored.
fs::path xdgDirectory(const char* variable, const fs::path& underHome) {
    if (const char* xdg = std::getenv(variable); xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    return homeDirectory() / underHome;
}

fs::path stateRoot() {
    return xdgDirectory("XDG_STATE_HOME", fs::path(".local") / "state") / std::string(helperName);
}

// rename() cannot cross file systems (a tmpfs ~/.cache, say); then the tree
// is copied beside its destination and renamed into place, so the new root
// never exists half-filled, and only then is the old one removed.
void moveTree(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (!error) {
        return;
    }
    if (error != std::errc::cross_device_link) {
        throw fs::filesystem_error("cannot move", from, to, error);
    }
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "." + name.
    std::string staged = ".";
    staged += to.filename().string();
    staged += ".moving";
    const fs::path staging = to.parent_path() / staged;
    fs::remove_all(staging);
    fs::copy(from, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::rename(staging, to);
    fs::remove_all(from);
}

fs::path rootOr(const std::optional<fs::path>& root) {
    return root ? *root : cacheRoot();
}

} // namespace

namespace {

// Creates `dir` and its missing parents, each new one with 0700; existing
// ones keep their permissions. Every state-file save comes here, and then at
// most the last level is missing: one mkdir, and the parents only when the
// kernel says one is missing.
void createDirectories(const fs::path& dir) {
    try {
        Posix::makeDirectory(dir, 0700);
    } catch (const fs::filesystem_error& error) {
        const fs::path parent = dir.parent_path();
        if (error.code() != std::errc::no_such_file_or_directory || parent.empty() ||
            parent == dir) {
            throw;
        }
        createDirectories(parent);
        Posix::makeDirectory(dir, 0700);
    }
}

} // namespace

void makePrivateDirectory(const fs::path& dir) {
    createDirectories(dir);
    Posix::requireDirectory(dir);
    Posix::setMode(dir, 0700);
}

fs::path cacheRoot() {
    fs::path root = stateRoot();
    makePrivateDirectory(root);
    return root;
}

fs::path legacyCacheRoot() {
    return xdgDirectory("XDG_CACHE_HOME", ".cache") / std::string(helperName);
}

bool moveLegacyRoot() {
    const fs::path from = legacyCacheRoot();
    const fs::path to = stateRoot();
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(from, error)) ||
        fs::exists(fs::symlink_status(to, error))) {
        return false;
    }
    try {
        createDirectories(to.parent_path());
        moveTree(from, to);
        makePrivateDirectory(to);
    } catch (const std::exception& e) {
        DeskLog::line(std::string("cache root move failed: ") + e.what());
        return false;
    }
    DeskLog::line("cache root moved from " + from.string() + " to " + to.string());
    return true;
}

std::vector<fs::path> systemConfigDirs() {
    std::vector<fs::path> dirs;
    if (const char* value = std::getenv("XDG_CONFIG_DIRS"); value != nullptr) {
        std::istringstream list(value);
        for (std::string entry; std::getline(list, entry, ':');) {
            if (!entry.empty() && entry[0] == '/') {
                dirs.emplace_back(entry);
            }
        }
    }
    if (dirs.empty()) {
        dirs.emplace_back("/etc/xdg");
    }
    return dirs;
}

std::vector<fs::path> systemPinnedTrustFiles(const std::vector<fs::path>& configDirs) {
    std::vector<fs::path> files;
    for (const fs::path& dir : configDirs) {
        files.push_back(dir / std::string(helperName) / "origins-pinned.json");
    }
    return files;
}

fs::path sessionDir(std::string_view sessionId, const std::optional<fs::path>& root) {
    fs::path dir = rootOr(root) / std::string(sessionId);
    makePrivateDirectory(dir);
    return dir;
}

fs::path logFile(const std::optional<fs::path>& root) {
    return rootOr(root) / "desk.log";
}
fs::path userTrustFile(const std::optional<fs::path>& root) {
    return rootOr(root) / "origins-user.json";
}
fs::path pinnedTrustFile(const std::optional<fs::path>& root) {
    return rootOr(root) / "origins-pinned.json";
}
fs::path pairingFile(const std::optional<fs::path>& root) {
    return rootOr(root) / "origins-pair.json";
}

} // namespace korvanel::Paths
