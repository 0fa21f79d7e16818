#include "SessionStore.h"

#include "DeskLog.h"
#include "HelperError.h"
#include "Paths.h"
#include "StateFile.h"
#include "Text.h"

#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace korvanel {

namespace {

fs::path recordPath(const fs::path& directory) {
    return directory / std::string(StateFile::fileName);
}

// A record changed by hand or by another program may name a working file
// outside its directory or over its record. Such a record is no session; its
// directory stays as it is for whoever wants to recover what is in it.
bool hasPlainWorkingFile(const SessionSnapshot& snapshot, bool report) {
    const std::string& name = snapshot.state.filename;
    if (StateFile::isWorkingFileName(name)) {
        return true;
    }
    if (report) {
        DeskLog::line("session record refused " + snapshot.directory.filename().string() +
                      ": unsafe file name \"" + name + "\"");
    }
    return false;
}

std::optional<SessionSnapshot> readSession(const fs::directory_entry& entry, bool report) {
    std::error_code ec;
    if (!entry.is_directory(ec)) {
        return std::nullopt;
    }
    SessionSnapshot snapshot;
    try {
        snapshot = SessionSnapshot{StateFile::load(recordPath(entry.path())), entry.path()};
    } catch (const std::exception&) {
        // An unreadable or foreign entry is not a session; it stays as it is.
        return std::nullopt;
    }
    if (!hasPlainWorkingFile(snapshot, report)) {
        return std::nullopt;
    }
    return snapshot;
}

} // namespace

SessionStore::SessionStore(std::optional<fs::path> root)
    : root_(root ? std::move(*root) : Paths::cacheRoot()) {}

std::vector<SessionSnapshot> SessionStore::loadAll() const {
    return scan(true);
}

std::vector<SessionSnapshot> SessionStore::scan(bool report) const {
    std::vector<SessionSnapshot> sessions;
    std::error_code ec;
    fs::directory_iterator it(root_, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (auto session = readSession(*it, report)) {
            sessions.push_back(std::move(*session));
        }
    }
    return sessions;
}

void SessionStore::save(const SessionSnapshot& snapshot, AtomicFile::Durability durability) const {
    Paths::makePrivateDirectory(snapshot.directory);
    StateFile::save(snapshot.state, recordPath(snapshot.directory), durability);
}

std::optional<SessionSnapshot> SessionStore::find(std::string_view origin,
                                                  std::string_view objectId) const {
    const std::string wanted = Text::asciiLower(objectId);
    // Listing and reading stop at the first match: the records after it
    // cannot change the answer.
    std::error_code ec;
    fs::directory_iterator it(root_, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        // Quietly: the refusals were reported when the agent loaded its sessions.
        auto session = readSession(*it, false);
        if (session && session->state.origin == origin &&
            Text::asciiLower(session->state.objectId) == wanted) {
            return session;
        }
    }
    return std::nullopt;
}

SessionSnapshot SessionStore::create(const FileLocator& locator, bool viewOnly) const {
    if (StateFile::isReservedName(locator.filename)) {
        throw HelperError::invalidFileURL(locator.filename);
    }
    if (auto existing = find(locator.origin, locator.objectId)) {
        return std::move(*existing);
    }
    return createNew(locator, viewOnly);
}

SessionSnapshot SessionStore::createNew(const FileLocator& locator, bool viewOnly) const {
    if (StateFile::isReservedName(locator.filename)) {
        throw HelperError::invalidFileURL(locator.filename);
    }
    SessionState state;
    state.origin = locator.origin;
    state.objectId = locator.objectId;
    state.filename = locator.filename;
    state.viewOnly = viewOnly;
    state.sessionId = SessionState::newSessionId();
    // The save below creates the directory.
    fs::path directory = root_ / state.sessionId;
    SessionSnapshot snapshot{std::move(state), std::move(directory)};
    // The first record holds nothing that a power cut could cost: no lock,
    // no working file. It is on disk only so that a second open request
    // finds the session; losing it leaves an empty folder or an empty record,
    // which loading skips. The session's first flushed save flushes it too.
    save(snapshot, AtomicFile::Durability::unflushed);
    return snapshot;
}

void SessionStore::remove(const SessionSnapshot& snapshot) const {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(snapshot.directory, ec))) {
        return;
    }
    fs::remove_all(snapshot.directory);
}

} // namespace korvanel
