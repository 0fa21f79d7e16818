#include "SessionStore.h"

#include "DeskLog.h"
#include "HelperError.h"
#include "Paths.h"
#include "StateFile.h"
#include "Text.h"

#include <algorithm>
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

// The key of a server file: origins compare exactly, object identifiers
// ignoring letter case.
std::string fileKey(std::string_view origin, std::string_view objectId) {
    std::string key(origin);
    key += '\n'; // no origin holds a line break
    key += Text::asciiLower(objectId);
    return key;
}

std::string fileKey(const SessionState& state) {
    return fileKey(state.origin, state.objectId);
}

std::optional<SessionSnapshot> readSession(const fs::path& directory, bool report) {
    SessionSnapshot snapshot;
    try {
        snapshot = SessionSnapshot{StateFile::load(recordPath(directory)), directory};
    } catch (const std::exception&) {
        // An unreadable or foreign entry is not a session; it stays as it is.
        return std::nullopt;
    }
    if (!hasPlainWorkingFile(snapshot, report)) {
        return std::nullopt;
    }
    return snapshot;
}

std::optional<SessionSnapshot> readSession(const fs::directory_entry& entry, bool report) {
    std::error_code ec;
    if (!entry.is_directory(ec)) {
        return std::nullopt;
    }
    return readSession(entry.path(), report);
}

} // namespace

SessionStore::SessionStore(std::optional<fs::path> root)
    : root_(root ? std::move(*root) : Paths::cacheRoot()) {}

std::vector<SessionSnapshot> SessionStore::loadAll() const {
    auto sessions = scan(true);
    index(sessions);
    return sessions;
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

void SessionStore::index(const std::vector<SessionSnapshot>& sessions) const {
    directories_.emplace();
    for (const auto& session : sessions) {
        (*directories_)[fileKey(session.state)].push_back(session.directory);
    }
}

void SessionStore::note(const SessionSnapshot& snapshot) const {
    if (!directories_) {
        return; // the first listing will find it
    }
    auto& found = (*directories_)[fileKey(snapshot.state)];
    if (std::ranges::find(found, snapshot.directory) == found.end()) {
        found.push_back(snapshot.directory);
    }
}

void SessionStore::forget(const fs::path& directory) const {
    if (!directories_) {
        return;
    }
    for (auto it = directories_->begin(); it != directories_->end();) {
        std::erase(it->second, directory);
        it = it->second.empty() ? directories_->erase(it) : std::next(it);
    }
}

void SessionStore::save(const SessionSnapshot& snapshot, AtomicFile::Durability durability) const {
    Paths::makePrivateDirectory(snapshot.directory);
    StateFile::save(snapshot.state, recordPath(snapshot.directory), durability);
    note(snapshot);
}

std::optional<SessionSnapshot> SessionStore::find(std::string_view origin,
                                                  std::string_view objectId) const {
    if (!directories_) {
        // Quietly: the refusals were reported when the agent loaded its sessions.
        index(scan(false));
    }
    const std::string wanted = fileKey(origin, objectId);
    const auto entry = directories_->find(wanted);
    if (entry == directories_->end()) {
        return std::nullopt;
    }
    // Copied: a record that no longer belongs here leaves the list meanwhile.
    for (const fs::path& directory : std::vector(entry->second)) {
        auto session = readSession(directory, false);
        if (session && fileKey(session->state) == wanted) {
            return session;
        }
        forget(directory);
        if (session) {
            note(*session); // rewritten for another file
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
    if (fs::exists(fs::symlink_status(snapshot.directory, ec))) {
        // A failure keeps the directory listed: whatever is left of its
        // record is read again when it is next found.
        fs::remove_all(snapshot.directory);
    }
    forget(snapshot.directory);
}

} // namespace korvanel
