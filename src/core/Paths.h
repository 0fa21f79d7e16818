#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace korvanel::Paths {

// The cache root's directory name.
inline constexpr std::string_view helperName = "korvanel-desk";
// The User-Agent of every request to the file server.
inline constexpr std::string_view userAgent = "Korvanel-Desk/1.0";
// The loopback server's TCP port on 127.0.0.1.
inline constexpr std::uint16_t loopbackPort = 17891;
// The directory watcher's debounce, 1.5 seconds.
inline constexpr std::uint64_t debounceNs = 1'500'000'000ULL;

// The agent's private root: `$XDG_STATE_HOME/korvanel-desk`, or
// `~/.local/state/korvanel-desk` when the variable is unset or not absolute.
// Not the cache home: session folders can hold the only copy of an edit the
// server refused, and users and cleaners empty ~/.cache freely. Created with
// 0700 for every directory it creates, and set to 0700 again at every call.
// Throws std::filesystem_error.
std::filesystem::path cacheRoot();

// Where earlier versions kept the root: `$XDG_CACHE_HOME/korvanel-desk`, or
// `~/.cache/korvanel-desk`. Only forms the path.
std::filesystem::path legacyCacheRoot();

// Moves a root left under the cache home by an earlier version to the state
// home, once: only when the old one is a directory and nothing exists yet
// where cacheRoot() points. Logs "cache root moved from <old> to <new>", or
// "cache root move failed: <reason>" and leaves the old root in place. Runs
// at start, before anything else creates the root. Returns whether it moved.
bool moveLegacyRoot();

// The system configuration folders: the absolute entries of
// `$XDG_CONFIG_DIRS` in order, or `/etc/xdg` when there are none.
std::vector<std::filesystem::path> systemConfigDirs();

// "korvanel-desk/origins-pinned.json" under each of `configDirs`, where an
// administrator deploys managed sites for every user.
std::vector<std::filesystem::path>
systemPinnedTrustFiles(const std::vector<std::filesystem::path>& configDirs);

// `root / sessionId`, created 0700 (the root too when it is missing). `root`
// defaults to the cache root.
std::filesystem::path sessionDir(std::string_view sessionId,
                                 const std::optional<std::filesystem::path>& root = std::nullopt);

// Fixed file names under `root` (the cache root when absent). They only form
// the path.
std::filesystem::path logFile(const std::optional<std::filesystem::path>& root = std::nullopt);
std::filesystem::path
userTrustFile(const std::optional<std::filesystem::path>& root = std::nullopt);
std::filesystem::path
pinnedTrustFile(const std::optional<std::filesystem::path>& root = std::nullopt);
std::filesystem::path pairingFile(const std::optional<std::filesystem::path>& root = std::nullopt);

// Creates `dir` and its missing parents, each new one with 0700, then sets
// `dir` itself to 0700. Throws std::filesystem_error.
void makePrivateDirectory(const std::filesystem::path& dir);

} // namespace korvanel::Paths
