#pragma once

#include "AtomicFile.h"
#include "FileLocator.h"
#include "SessionSnapshot.h"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace korvanel {

// Session records on disk: one directory per session under `root`, each with
// its "state.json" beside the working file. The store keeps nothing in
// memory; every listing and search reads the state files again, so a record
// changed, added or removed on disk is seen at once. It has no lock: the
// session engine calls it one operation at a time.
class SessionStore {
  public:
    // `root` defaults to the cache root, which is then created (and its error
    // thrown as it comes).
    explicit SessionStore(std::optional<std::filesystem::path> root = std::nullopt);

    const std::filesystem::path& root() const { return root_; }

    // Every direct subdirectory of the root (links to directories included)
    // that holds a readable record, in listing order. Everything else is
    // skipped and left on disk as it is; a record whose working-file name is
    // no plain name in its directory is refused with a log line. Never fails.
    std::vector<SessionSnapshot> loadAll() const;

    // Creates the session directory if needed, sets it to 0700 and replaces
    // its "state.json" atomically, flushed as far as `durability` asks.
    // Throws std::filesystem_error.
    void save(const SessionSnapshot& snapshot,
              AtomicFile::Durability durability = AtomicFile::Durability::flushed) const;

    // The first session whose origin is exactly `origin` and whose object
    // identifier equals `objectId` ignoring letter case, with its record as
    // the state file holds it now. Never fails.
    std::optional<SessionSnapshot> find(std::string_view origin, std::string_view objectId) const;

    // The existing session of the locator's file, unchanged, or a new one
    // (status open, clean, no ticket) saved, unflushed, in a new directory
    // named by a fresh identifier. Throws HelperError::invalidFileURL for a file name
    // that would land on the session's own record, and std::filesystem_error.
    SessionSnapshot create(const FileLocator& locator, bool viewOnly) const;

    // `create` for a file that `find` has just shown to have no session, on
    // the same serial executor: an open request then reads the records once,
    // not twice. Throws as `create` does.
    SessionSnapshot createNew(const FileLocator& locator, bool viewOnly) const;

    // Removes the session directory with everything in it; nothing there is
    // not an error. Throws std::filesystem_error. (Named `remove` because
    // `delete` is a C++ keyword.)
    void remove(const SessionSnapshot& snapshot) const;

  private:
    std::vector<SessionSnapshot> scan(bool reportRefused) const;

    std::filesystem::path root_;
};

} // namespace korvanel
