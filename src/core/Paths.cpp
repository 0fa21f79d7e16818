#include "Paths.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace fs = std::filesystem;

namespace korvanel::Paths {

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

fs::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir) {
        return entry->pw_dir;
    }
    return fs::temp_directory_path();
}

fs::path userCacheDirectory() {
    // A relative XDG_CACHE_HOME is invalid by the desktop conventions and ignored.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    return homeDirectory() / ".cache";
}

fs::path rootOr(const std::optional<fs::path>& root) { return root ? *root : cacheRoot(); }

} // namespace

void makePrivateDirectory(const fs::path& dir) {
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            fail("cannot create directory", partial);
        }
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        fail("cannot inspect directory", dir);
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        fail("not a directory", dir);
    }
    if (::chmod(dir.c_str(), 0700) != 0) {
        fail("cannot set permissions", dir);
    }
}

fs::path cacheRoot() {
    fs::path root = userCacheDirectory() / std::string(helperName);
    makePrivateDirectory(root);
    return root;
}

fs::path sessionDir(std::string_view sessionId, const std::optional<fs::path>& root) {
    fs::path dir = rootOr(root) / std::string(sessionId);
    makePrivateDirectory(dir);
    return dir;
}

fs::path logFile(const std::optional<fs::path>& root) { return rootOr(root) / "desk.log"; }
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
