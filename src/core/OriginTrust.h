#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel {

// The agent's memory of trusted web origins and of the pairing secrets it
// shares with them, backed by three JSON files in one directory:
// "origins-user.json" (the user's allowlist and the prompt flag),
// "origins-pinned.json" (the administrator's allowlist, only ever read) and
// "origins-pair.json" (the secrets per origin).
//
// One instance is shared by the main thread and the loopback server's worker
// threads. Every public operation takes the one mutex exactly once, for its
// whole read-modify-write including the file write; log lines are written
// after it is released. Origins from callers are raw text and are normalised
// here; text that already equals a stored normal form is taken as it is.
class OriginTrust {
  public:
    // Uses the cache root when no root is given. Creates the root (0700 for
    // every directory it creates; an existing one is left as it is), then
    // reads the files. Pinned origins are also read from
    // "korvanel-desk/origins-pinned.json" under each of `configDirs` (the
    // system configuration folders when absent), where an administrator
    // deploys managed sites; entries of every file count. Throws
    // std::filesystem_error when the root cannot be determined or created.
    explicit OriginTrust(
        std::optional<std::filesystem::path> root = std::nullopt,
        std::optional<std::vector<std::filesystem::path>> configDirs = std::nullopt);

    OriginTrust(const OriginTrust&) = delete;
    OriginTrust& operator=(const OriginTrust&) = delete;

    // Re-reads the files. Missing or malformed files fall back to their
    // defaults; reading never writes and never fails.
    void reload();

    // Whether the origin matches a pinned or a user-allowed origin. Pairings
    // play no part.
    bool isAllowed(std::string_view origin) const;

    bool promptUnknownOrigins() const;
    std::vector<std::string> userOrigins() const;
    std::vector<std::string> pinnedOrigins() const;

    // Appends the origin to the user allowlist unless it is already allowed,
    // saves, and logs "allowlist add <origin>". Text that is not an origin is
    // ignored. Throws the file system's or the JSON encoder's error when the
    // save fails; the entry then stays in memory and nothing is logged.
    void allow(std::string_view origin);

    // Replaces the user allowlist (entries that are pinned are dropped) and
    // the prompt flag, saves, drops the pairings of origins on neither list,
    // and logs every added and removed entry. Throws when a save fails.
    void setUserOrigins(const std::vector<std::string>& origins, bool promptUnknown);

    // The secrets paired with the origin, oldest first; empty when the origin
    // does not parse or has none.
    std::vector<std::string> pairings(std::string_view origin) const;

    // Whether exactly this secret text is paired with the origin.
    bool hasPairing(std::string_view origin, std::string_view secret) const;

    // Stores a valid secret for a valid origin, keeping the eight newest, and
    // saves. Invalid input and a secret already present change nothing and
    // write nothing. Throws when the save fails. Never logs: secrets stay out
    // of the log.
    void addPairing(std::string_view origin, std::string_view secret);

    const std::filesystem::path& root() const { return root_; }

  private:
    using PairingMap = std::map<std::string, std::vector<std::string>, std::less<>>;

    void reloadUnlocked();
    bool isAllowedUnlocked(std::string_view origin) const;
    void saveUser() const;
    void savePairings() const;
    void prunePairings();

    std::filesystem::path root_;
    // The pinned files: the root's own first, then the system-wide ones.
    std::vector<std::filesystem::path> pinnedFiles_;
    mutable std::mutex lock_;
    bool promptUnknownOrigins_ = true;
    std::vector<std::string> userOrigins_;
    std::vector<std::string> pinnedOrigins_;
    PairingMap pairings_;
    // Keys of `pairings_` that are not normal forms; only the file can hold
    // them, and a lookup never finds them.
    std::set<std::string, std::less<>> unreachableKeys_;
};

} // namespace korvanel
