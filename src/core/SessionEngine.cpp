#include "SessionEngine.h"

#include "AtomicFile.h"
#include "DeskLog.h"
#include "FileHash.h"
#include "FileLocator.h"
#include "HelperError.h"
#include "StateFile.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <system_error>
#include <unistd.h>

namespace korvanel {

namespace {

// Thrown inside the engine when an operation resumes after a wait and finds
// that its session has ended meanwhile. Every public operation catches it.
struct SessionGone {};

const std::string ticketExpired = "401 ticket expired";

std::optional<HelperError> helperError(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HelperError& error) {
        return error;
    } catch (...) {
        return std::nullopt;
    }
}

bool isCase(std::exception_ptr failure, HelperError::Case kind) {
    const auto error = helperError(failure);
    return error && error->kind() == kind;
}

std::string ownerText(const HelperError& error) {
    return error.owner().value_or("another client");
}

// File names compare by code point after canonical composition; UTF-8 bytes
// compared as unsigned values give exactly that order.
std::string nfcKey(const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        return name;
    }
    const icu::UnicodeString normal = nfc->normalize(icu::UnicodeString::fromUTF8(name), status);
    if (U_FAILURE(status)) {
        return name;
    }
    std::string key;
    normal.toUTF8String(key);
    return key;
}

bool readable(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), R_OK) == 0;
}

void removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

bool endedCleanly(const SessionState& state) {
    return !state.dirty && state.status != SessionStatus::needsTicket &&
           state.status != SessionStatus::conflict && state.status != SessionStatus::error;
}

} // namespace

SessionEngine::SessionEngine(SessionStore store, LocalEditClient client,
                             asio::any_io_executor executor)
    : store_(std::move(store)), client_(std::move(client)), strand_(asio::make_strand(executor)) {
    for (auto& snapshot : store_.loadAll()) {
        const std::string id = snapshot.state.sessionId;
        snapshots_.insert_or_assign(id, std::move(snapshot));
    }
}

// ---------------------------------------------------------------------------
// Public operations: each hops onto the strand and runs its body there.

asio::awaitable<std::vector<SessionSnapshot>> SessionEngine::all() {
    return asio::co_spawn(
        strand_,
        [this]() -> asio::awaitable<std::vector<SessionSnapshot>> {
            std::vector<std::pair<std::string, SessionSnapshot>> keyed;
            for (const auto& [id, snapshot] : snapshots_) {
                keyed.emplace_back(nfcKey(snapshot.state.filename), snapshot);
            }
            std::stable_sort(keyed.begin(), keyed.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            std::vector<SessionSnapshot> sorted;
            for (auto& entry : keyed) {
                sorted.push_back(std::move(entry.second));
            }
            co_return sorted;
        },
        asio::use_awaitable);
}

asio::awaitable<int> SessionEngine::openCount() {
    return asio::co_spawn(
        strand_,
        [this]() -> asio::awaitable<int> {
            co_return static_cast<int>(
                std::count_if(snapshots_.begin(), snapshots_.end(), [](const auto& entry) {
                    const SessionState& state = entry.second.state;
                    return state.status == SessionStatus::open && state.token.has_value();
                }));
        },
        asio::use_awaitable);
}

asio::awaitable<int> SessionEngine::recoveryCount() {
    return asio::co_spawn(
        strand_,
        [this]() -> asio::awaitable<int> {
            co_return static_cast<int>(
                std::count_if(snapshots_.begin(), snapshots_.end(), [](const auto& entry) {
                    return entry.second.state.needsRecovery();
                }));
        },
        asio::use_awaitable);
}

asio::awaitable<void> SessionEngine::persist(SessionSnapshot snapshot) {
    return asio::co_spawn(
        strand_,
        [this, snapshot = std::move(snapshot)]() -> asio::awaitable<void> {
            persistNow(snapshot);
            co_return;
        },
        asio::use_awaitable);
}

asio::awaitable<SessionSnapshot> SessionEngine::handleLaunch(LaunchRequest request) {
    return asio::co_spawn(
        strand_, [this, request = std::move(request)] { return launchOnStrand(request); },
        asio::use_awaitable);
}

asio::awaitable<void> SessionEngine::heartbeat() {
    return asio::co_spawn(
        strand_, [this] { return heartbeatOnStrand(); }, asio::use_awaitable);
}

asio::awaitable<void> SessionEngine::maybePut(std::string sessionId) {
    return asio::co_spawn(
        strand_, [this, id = std::move(sessionId)] { return maybePutOnStrand(id); },
        asio::use_awaitable);
}

asio::awaitable<std::optional<std::string>> SessionEngine::editorClosed(std::string sessionId) {
    return asio::co_spawn(
        strand_, [this, id = std::move(sessionId)] { return editorClosedOnStrand(id); },
        asio::use_awaitable);
}

asio::awaitable<void> SessionEngine::quitCleanup() {
    return asio::co_spawn(
        strand_, [this] { return quitCleanupOnStrand(); }, asio::use_awaitable);
}

asio::awaitable<void> SessionEngine::discard(std::string sessionId) {
    return asio::co_spawn(
        strand_, [this, id = std::move(sessionId)] { return discardOnStrand(id); },
        asio::use_awaitable);
}

asio::awaitable<void> SessionEngine::retryUpload(std::string sessionId) {
    return asio::co_spawn(
        strand_, [this, id = std::move(sessionId)] { return retryUploadOnStrand(id); },
        asio::use_awaitable);
}

asio::awaitable<std::optional<std::filesystem::path>>
SessionEngine::localFile(std::string sessionId) {
    return asio::co_spawn(
        strand_,
        [this,
         id = std::move(sessionId)]() -> asio::awaitable<std::optional<std::filesystem::path>> {
            const auto snapshot = current(id);
            co_return snapshot ? std::optional(snapshot->fileURL()) : std::nullopt;
        },
        asio::use_awaitable);
}

asio::awaitable<std::optional<std::filesystem::path>>
SessionEngine::directory(std::string sessionId) {
    return asio::co_spawn(
        strand_,
        [this,
         id = std::move(sessionId)]() -> asio::awaitable<std::optional<std::filesystem::path>> {
            const auto snapshot = current(id);
            co_return snapshot ? std::optional(snapshot->directory) : std::nullopt;
        },
        asio::use_awaitable);
}

// ---------------------------------------------------------------------------
// Open path.

asio::awaitable<SessionSnapshot> SessionEngine::launchOnStrand(LaunchRequest request) {
    SessionSnapshot copy = prepareLaunch(request);
    const std::uint64_t changesAtStart = changesSeen(copy.state.sessionId);
    try {
        if (!copy.state.dirty) {
            if (!copy.state.viewOnly) {
                co_await acquireLock(copy);
            }
            co_await download(copy, changesAtStart);
        } else if (!copy.state.viewOnly) {
            co_await acquireLock(copy);
            co_await putIfReadable(copy);
        }
    } catch (const SessionGone&) {
        // Closed or discarded while the server answered: there is no session
        // left to hand back, and nothing was written for it.
        throw HelperError::io("session ended while opening");
    }
    co_return copy;
}

SessionSnapshot SessionEngine::prepareLaunch(const LaunchRequest& request) {
    const FileLocator& locator = request.locator;
    SessionSnapshot copy;
    if (auto found = store_.find(locator.origin, locator.objectId)) {
        copy = std::move(*found);
        std::error_code error;
        if (!std::filesystem::exists(copy.fileURL(), error)) {
            // The server's current name replaces the old one only when there
            // is no local file to keep; it must never land on the record.
            if (StateFile::isReservedName(locator.filename)) {
                throw HelperError::invalidFileURL(locator.filename);
            }
            copy.state.filename = locator.filename;
        }
    } else {
        copy = store_.create(locator, request.viewOnly());
        written_.insert_or_assign(copy.state.sessionId, copy.state);
    }
    copy.state.viewOnly = request.viewOnly();
    copy.state.lastError.reset();
    copy.state.token = request.token;
    copy.state.dirty = workingFileChanged(copy);
    if (copy.state.dirty) {
        noteChange(copy.state.sessionId);
    }
    copy.state.status = SessionStatus::open;
    persistNow(copy);
    return copy;
}

bool SessionEngine::workingFileChanged(const SessionSnapshot& snapshot) {
    std::error_code error;
    if (!std::filesystem::exists(snapshot.fileURL(), error)) {
        return false;
    }
    std::string digest;
    try {
        digest = FileHash::sha256(snapshot.fileURL());
    } catch (...) {
        return true;
    }
    if (!snapshot.state.lastHash) {
        return snapshot.state.dirty;
    }
    return digest != *snapshot.state.lastHash;
}

asio::awaitable<void> SessionEngine::acquireLock(SessionSnapshot& copy) {
    const auto ticket = this->ticket(copy);
    if (!ticket) {
        throw HelperError::unauthorized();
    }
    std::exception_ptr failure;
    try {
        const LockInfo info = co_await client_.lock(ticket->url, ticket->token);
        reread(copy);
        copy.state.lockId = info.lock;
        copy.state.status = SessionStatus::open;
        copy.state.lastError.reset();
        persistNow(copy);
        co_return;
    } catch (const SessionGone&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    const auto error = helperError(failure);
    if (error && error->kind() == HelperError::Case::locked) {
        if (refresh(copy)) {
            copy.state.status = SessionStatus::error;
            copy.state.lastError = "locked by " + ownerText(*error);
            persistNow(copy);
        }
    } else if (error && error->kind() == HelperError::Case::unauthorized) {
        stripToken(copy, ticket->token);
    }
    std::rethrow_exception(failure);
}

asio::awaitable<void> SessionEngine::download(SessionSnapshot& copy, std::uint64_t changesAtStart) {
    const auto ticket = this->ticket(copy);
    if (!ticket) {
        throw HelperError::unauthorized();
    }
    // Two open requests for one file may download at the same time; each
    // needs a temporary file of its own, or one moves the other's away.
    const std::filesystem::path temporary =
        copy.directory /
        ("." + copy.state.filename + ".download-" + std::to_string(++downloadsStarted_));
    std::exception_ptr failure;
    try {
        const GetResult result = co_await client_.get(ticket->url, ticket->token, temporary);
        if (!refresh(copy)) {
            removeQuietly(temporary);
            throw SessionGone{};
        }
        if (changesSeen(copy.state.sessionId) != changesAtStart) {
            // The user saved a change while the file was on its way, and
            // another operation has already taken it up: the local content
            // wins over the download.
            removeQuietly(temporary);
            co_return;
        }
        // One rename over the working file: a failure leaves the old file.
        AtomicFile::replace(temporary, copy.fileURL());
        copy.state.lastEtag = result.etag;
        copy.state.lastHash = FileHash::sha256(copy.fileURL());
        copy.state.dirty = false;
        persistNow(copy);
        co_return;
    } catch (const SessionGone&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    removeQuietly(temporary);
    recordDownloadFailure(copy, *ticket, failure);
    std::rethrow_exception(failure);
}

void SessionEngine::recordDownloadFailure(SessionSnapshot& copy, const Ticket& ticket,
                                          std::exception_ptr failure) {
    if (isCase(failure, HelperError::Case::unauthorized)) {
        stripToken(copy, ticket.token);
        return;
    }
    if (!refresh(copy)) {
        return;
    }
    copy.state.status = SessionStatus::error;
    copy.state.lastError = describe(failure, ticket.token);
    persistNow(copy);
}

// ---------------------------------------------------------------------------
// Upload path.

asio::awaitable<void> SessionEngine::putIfReadable(SessionSnapshot& copy) {
    if (copy.state.viewOnly) {
        co_return;
    }
    if (!ticket(copy)) {
        throw HelperError::unauthorized();
    }
    const std::filesystem::path file = copy.fileURL();
    if (!readable(file)) {
        throw HelperError::unreadable();
    }
    std::string digest;
    try {
        digest = FileHash::sha256(file);
    } catch (...) {
        throw HelperError::unreadable();
    }
    if (copy.state.lastHash == digest) {
        copy.state.dirty = false;
        persistNow(copy);
        co_return;
    }
    DeskLog::line("changed " + copy.state.logLabel());
    copy.state.dirty = true;
    const std::uint64_t change = noteChange(copy.state.sessionId);
    persistNow(copy);

    if (!copy.state.lockId) {
        co_await acquireLock(copy);
        if (!copy.state.lockId) {
            co_return; // a lock without an identifier cannot carry an upload
        }
    }
    // The ticket may have changed while the lock was taken.
    const auto ticket = this->ticket(copy);
    if (!ticket) {
        throw HelperError::unauthorized();
    }
    const auto etag = co_await client_.put(ticket->url, ticket->token, *copy.state.lockId, file);
    reread(copy);
    copy.state.lastHash = digest;
    if (etag) {
        copy.state.lastEtag = etag;
    }
    // A change that another operation saw after this digest is still waiting
    // for its own upload and must stay marked.
    copy.state.dirty = changesSeen(copy.state.sessionId) != change;
    copy.state.lastError.reset();
    persistNow(copy);
    DeskLog::line("uploaded " + copy.state.logLabel());
}

asio::awaitable<void> SessionEngine::putThenUnlock(SessionSnapshot& copy) {
    co_await putIfReadable(copy);
    co_await unlockIfNeeded(copy);
}

asio::awaitable<bool> SessionEngine::handleUploadErrors(SessionSnapshot& copy, UploadBody body) {
    std::exception_ptr failure;
    try {
        co_await body(copy);
        co_return true;
    } catch (const SessionGone&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    recordUploadFailure(copy, failure);
    co_return false;
}

void SessionEngine::recordUploadFailure(SessionSnapshot& copy, std::exception_ptr failure) {
    const auto error = helperError(failure);
    const auto is = [&error](HelperError::Case kind) { return error && error->kind() == kind; };
    if (is(HelperError::Case::unreadable)) {
        return; // the next change report tries again
    }
    // The copy still holds the ticket that the failed call carried.
    const std::optional<std::string> usedToken = copy.state.token;
    if (is(HelperError::Case::unauthorized)) {
        stripToken(copy, usedToken);
        return;
    }
    if (!refresh(copy)) {
        return;
    }
    const std::string label = copy.state.logLabel();
    if (is(HelperError::Case::locked)) {
        copy.state.status = SessionStatus::conflict;
        copy.state.lastError = "423 locked by " + ownerText(*error);
        DeskLog::line("upload failed " + label + ": locked by " + ownerText(*error));
    } else if (is(HelperError::Case::preconditionFailed)) {
        copy.state.status = SessionStatus::conflict;
        copy.state.lastError = "412 server revision changed";
        DeskLog::line("upload failed " + label + ": file changed on server");
    } else {
        const std::string text = describe(failure, usedToken);
        copy.state.status = SessionStatus::error;
        copy.state.lastError = text;
        DeskLog::line("upload failed " + label + ": " + text);
    }
    persistQuietly(copy);
}

asio::awaitable<void> SessionEngine::maybePutOnStrand(std::string sessionId) {
    auto copy = current(sessionId);
    if (!copy || copy->state.viewOnly) {
        co_return;
    }
    try {
        co_await handleUploadErrors(*copy, [this](SessionSnapshot& s) { return putIfReadable(s); });
    } catch (const SessionGone&) {
    }
}

asio::awaitable<void> SessionEngine::retryUploadOnStrand(std::string sessionId) {
    auto copy = current(sessionId);
    if (!copy) {
        co_return;
    }
    if (!copy->state.token) {
        copy->state.status = SessionStatus::needsTicket;
        persistNow(*copy);
        throw HelperError::unauthorized();
    }
    try {
        if (!copy->state.lockId) {
            co_await acquireLock(*copy);
        }
        co_await putIfReadable(*copy);
    } catch (const SessionGone&) {
    }
}

// ---------------------------------------------------------------------------
// Heartbeat, close, discard and quit.

asio::awaitable<void> SessionEngine::heartbeatOnStrand() {
    std::vector<std::string> ids;
    for (const auto& entry : snapshots_) {
        ids.push_back(entry.first);
    }
    for (const auto& id : ids) {
        co_await refreshLock(id);
    }
}

asio::awaitable<void> SessionEngine::refreshLock(std::string sessionId) {
    auto copy = current(sessionId);
    if (!copy || copy->state.viewOnly || !copy->state.lockId) {
        co_return;
    }
    const auto ticket = this->ticket(*copy);
    if (!ticket) {
        co_return;
    }
    const std::string lockId = *copy->state.lockId;
    std::exception_ptr failure;
    try {
        const LockInfo info = co_await client_.refresh(ticket->url, ticket->token, lockId);
        if (!refresh(*copy)) {
            co_return;
        }
        // A lock taken anew meanwhile is newer than this answer.
        if (info.lock && copy->state.lockId == lockId) {
            copy->state.lockId = info.lock;
        }
        copy->state.lastError.reset();
        persistNow(*copy);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (isCase(failure, HelperError::Case::unauthorized)) {
        stripToken(*copy, ticket->token);
    } else if (refresh(*copy)) {
        copy->state.lastError = describe(failure, ticket->token);
        persistQuietly(*copy);
    }
}

asio::awaitable<void> SessionEngine::unlockIfNeeded(SessionSnapshot& copy) {
    const auto ticket = this->ticket(copy);
    if (!ticket || !copy.state.lockId) {
        co_return;
    }
    const std::string lockId = *copy.state.lockId;
    std::exception_ptr failure;
    try {
        co_await client_.unlock(ticket->url, ticket->token, lockId);
        reread(copy);
        if (copy.state.lockId == lockId) {
            copy.state.lockId.reset();
            persistNow(copy);
        }
        co_return;
    } catch (const SessionGone&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // The server no longer knows the lock: it counts as released.
    if (isCase(failure, HelperError::Case::conflict)) {
        if (refresh(copy) && copy.state.lockId == lockId) {
            copy.state.lockId.reset();
            persistNow(copy);
        }
        co_return;
    }
    std::rethrow_exception(failure);
}

asio::awaitable<std::optional<std::string>>
SessionEngine::editorClosedOnStrand(std::string sessionId) {
    auto copy = current(sessionId);
    if (!copy || copy->state.viewOnly) {
        co_return std::nullopt;
    }
    DeskLog::line("closed " + copy->state.logLabel());
    bool succeeded = false;
    try {
        succeeded = co_await handleUploadErrors(
            *copy, [this](SessionSnapshot& s) { return putThenUnlock(s); });
    } catch (const SessionGone&) {
        co_return std::nullopt;
    }
    if (!refresh(*copy) || !succeeded || !endedCleanly(copy->state)) {
        co_return std::nullopt;
    }
    try {
        store_.remove(*copy);
    } catch (...) {
        written_.erase(sessionId); // the removal may have taken the state file
        copy->state.lastError = describe(std::current_exception(), copy->state.token);
        copy->state.status = SessionStatus::error;
        persistQuietly(*copy);
        co_return std::nullopt;
    }
    forget(sessionId);
    co_return copy->state.filename;
}

asio::awaitable<void> SessionEngine::quitCleanupOnStrand() {
    std::vector<std::string> ids;
    for (const auto& entry : snapshots_) {
        ids.push_back(entry.first);
    }
    for (const auto& id : ids) {
        co_await quitOne(id);
    }
}

asio::awaitable<void> SessionEngine::quitOne(std::string sessionId) {
    auto copy = current(sessionId);
    if (!copy || copy->state.viewOnly || !copy->state.token) {
        co_return;
    }
    bool succeeded = false;
    try {
        succeeded = co_await handleUploadErrors(
            *copy, [this](SessionSnapshot& s) { return putThenUnlock(s); });
    } catch (const SessionGone&) {
        co_return;
    }
    if (!refresh(*copy) || !succeeded || !endedCleanly(copy->state)) {
        co_return;
    }
    try {
        store_.remove(*copy);
    } catch (...) {
        // Quitting goes on; whatever could not be removed stays on disk.
    }
    forget(sessionId);
}

asio::awaitable<void> SessionEngine::discardOnStrand(std::string sessionId) {
    auto copy = current(sessionId);
    if (!copy) {
        co_return;
    }
    if (!copy->state.viewOnly) {
        try {
            co_await unlockIfNeeded(*copy);
        } catch (...) {
            // The user wants the session gone whatever the server says.
        }
    }
    if (!refresh(*copy)) {
        co_return; // closed meanwhile: its directory is already gone
    }
    try {
        store_.remove(*copy);
    } catch (...) {
        written_.erase(sessionId); // the removal may have taken the state file
        throw;
    }
    forget(sessionId);
}

// ---------------------------------------------------------------------------
// Shared steps.

std::optional<SessionEngine::Ticket> SessionEngine::ticket(const SessionSnapshot& snapshot) const {
    const auto& token = snapshot.state.token;
    if (!token || token->empty()) {
        return std::nullopt;
    }
    try {
        return Ticket{FileLocator::makeFileURL(snapshot.state.origin, snapshot.state.objectId),
                      *token};
    } catch (...) {
        return std::nullopt;
    }
}

void SessionEngine::stripToken(SessionSnapshot& copy,
                               const std::optional<std::string>& refusedToken) {
    if (!refresh(copy)) {
        return;
    }
    if (copy.state.token && copy.state.token != refusedToken) {
        return;
    }
    copy.state.token.reset();
    copy.state.status = SessionStatus::needsTicket;
    copy.state.lastError = ticketExpired;
    persistQuietly(copy);
}

std::optional<SessionSnapshot> SessionEngine::current(const std::string& sessionId) const {
    const auto found = snapshots_.find(sessionId);
    if (found == snapshots_.end()) {
        return std::nullopt;
    }
    return found->second;
}

void SessionEngine::reread(SessionSnapshot& copy) const {
    if (!refresh(copy)) {
        throw SessionGone{};
    }
}

bool SessionEngine::refresh(SessionSnapshot& copy) const {
    auto now = current(copy.state.sessionId);
    if (!now) {
        return false;
    }
    copy = std::move(*now);
    return true;
}

void SessionEngine::persistNow(const SessionSnapshot& snapshot) {
    const std::string& id = snapshot.state.sessionId;
    snapshots_.insert_or_assign(id, snapshot);
    // Each save flushes the state file and its directory to disk; a record
    // that the file already holds is not written again.
    SessionState record = snapshot.state;
    record.token.reset();
    const auto written = written_.find(id);
    if (written != written_.end() && written->second == record) {
        return;
    }
    store_.save(snapshot);
    written_.insert_or_assign(id, std::move(record));
}

void SessionEngine::persistQuietly(const SessionSnapshot& snapshot) {
    try {
        persistNow(snapshot);
    } catch (...) {
        // The engine's copy holds the change; the next save writes it.
    }
}

void SessionEngine::forget(const std::string& sessionId) {
    snapshots_.erase(sessionId);
    changesSeen_.erase(sessionId);
    written_.erase(sessionId);
}

std::uint64_t SessionEngine::changesSeen(const std::string& sessionId) const {
    const auto found = changesSeen_.find(sessionId);
    return found == changesSeen_.end() ? 0 : found->second;
}

std::uint64_t SessionEngine::noteChange(const std::string& sessionId) {
    return ++changesSeen_[sessionId];
}

std::string SessionEngine::describe(std::exception_ptr failure,
                                    const std::optional<std::string>& token) {
    std::string text;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        text = error.what();
    } catch (...) {
        text = "unknown error";
    }
    if (token && !token->empty()) {
        for (auto at = text.find(*token); at != std::string::npos; at = text.find(*token, at)) {
            text.replace(at, token->size(), "<ticket>");
        }
    }
    return text;
}

} // namespace korvanel
