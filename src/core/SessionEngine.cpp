#include "SessionEngine.h"

#include "AtomicFile.h"
#include "DeskLog.h"
#include "FileHash.h"
#include "FileLocator.h"
#include "HelperError.h"
#include "Posix.h"
#include "SessionFailures.h"
#include "StateFile.h"

#include <asio/post.hpp>

#include <system_error>

namespace korvanel {

namespace {

// The working file's digest; throws HelperError::unreadable when it cannot
// be read.
std::string readableDigest(const std::filesystem::path& file) {
    std::error_code error;
    if (std::filesystem::is_regular_file(file, error) && Posix::mayRead(file)) {
        if (auto digest = attemptNow([&] { return FileHash::sha256(file); })) {
            return std::move(digest.value());
        }
    }
    throw HelperError::unreadable();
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

using SessionFailures::record;
using SessionFailures::Step;

// ---------------------------------------------------------------------------
// Open path.

asio::awaitable<SessionSnapshot> SessionEngine::launchOnStrand(LaunchRequest request) {
    SessionSnapshot copy = prepareLaunch(request);
    const std::uint64_t changesAtStart = book_.changesSeen(copy.state.sessionId);
    try {
        if (!copy.state.dirty && copy.state.viewOnly) {
            co_await download(copy, changesAtStart);
        } else if (!copy.state.dirty) {
            co_await takeLock(copy);
            co_await download(copy, changesAtStart, /*saveFirst=*/true);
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
    if (auto found = book_.stored(locator)) {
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
        copy = book_.create(locator, request.viewOnly());
    }
    copy.state.viewOnly = request.viewOnly();
    copy.state.lastError.reset();
    copy.state.token = request.token;
    copy.state.dirty = workingFileChanged(copy);
    if (copy.state.dirty) {
        book_.noteChange(copy.state.sessionId);
    }
    copy.state.status = SessionStatus::open;
    // Written before the lock call, but not worth a folder flush: a power cut
    // brings back the previous record, which holds the same lock, and an edit
    // made since then still shows in the working file's hash.
    book_.write(copy, AtomicFile::Durability::contentOnly);
    return copy;
}

bool SessionEngine::workingFileChanged(const SessionSnapshot& snapshot) {
    std::error_code error;
    if (!std::filesystem::exists(snapshot.fileURL(), error)) {
        return false;
    }
    const auto digest = attemptNow([&] { return FileHash::sha256(snapshot.fileURL()); });
    if (!digest) {
        return true;
    }
    if (!snapshot.state.lastHash) {
        return snapshot.state.dirty;
    }
    return digest.value() != *snapshot.state.lastHash;
}

asio::awaitable<void> SessionEngine::acquireLock(SessionSnapshot& copy) {
    co_await takeLock(copy);
    // Flushed before anything else goes to the server: a power cut must not
    // lose the lock that the server now holds for this session.
    book_.write(copy);
}

asio::awaitable<void> SessionEngine::takeLock(SessionSnapshot& copy) {
    const Ticket ticket = requireTicket(copy);
    auto answer = co_await attempt(client_.lock(ticket.url, ticket.token));
    if (!answer) {
        record(book_, copy, Step::lock, answer.failure(), ticket.token);
        answer.failure().rethrow();
    }
    book_.reread(copy);
    copy.state.lockId = answer.value().lock;
    copy.state.status = SessionStatus::open;
    copy.state.lastError.reset();
    book_.stage(copy);
}

asio::awaitable<void> SessionEngine::download(SessionSnapshot& copy, std::uint64_t changesAtStart,
                                              bool saveFirst) {
    const Ticket ticket = requireTicket(copy);
    // Two open requests for one file may download at the same time; each
    // needs a temporary file of its own, or one moves the other's away.
    const std::filesystem::path temporary =
        copy.directory /
        ("." + copy.state.filename + ".download-" + std::to_string(++downloadsStarted_));
    // A lock just taken is flushed to disk while the file is on its way
    // rather than before it is asked for: the request changes nothing on the
    // server, and nothing of the download is kept before the lock is on disk.
    const auto pending = saveFirst ? saveWhileWaiting(copy.state.sessionId) : nullptr;
    const TransferHandle transfer = beginTransfer(copy, TransferDirection::download);
    auto got = co_await attempt(client_.get(ticket.url, ticket.token, temporary, transfer.client));
    endTransfer(transfer);
    if (pending) {
        finishSave(*pending);
        if (pending->failure) {
            // As if the save had failed before the request: nothing else is
            // recorded, and the save's error is what the caller hears.
            removeQuietly(temporary);
            pending->failure->rethrow();
        }
    }
    if (!got) {
        failDownload(copy, ticket, temporary, got.failure());
    }
    if (!book_.refresh(copy)) {
        removeQuietly(temporary);
        throw SessionGone{};
    }
    if (book_.changesSeen(copy.state.sessionId) != changesAtStart) {
        // The user saved a change while the file was on its way, and another
        // operation has already taken it up: the local content wins.
        removeQuietly(temporary);
        co_return;
    }
    const auto kept = attemptNow([&] { keepDownload(copy, temporary, got.value()); });
    if (!kept) {
        failDownload(copy, ticket, temporary, kept.failure());
    }
}

std::shared_ptr<SessionEngine::PendingSave>
SessionEngine::saveWhileWaiting(const std::string& sessionId) {
    auto pending = std::make_shared<PendingSave>();
    pending->sessionId = sessionId;
    // Queued on the strand before the request leaves, so it runs as soon as
    // the request waits, and before the answer can come back. Once the
    // operation has finished the save itself, the engine is not touched.
    asio::post(strand_, [this, pending] {
        if (!pending->done) {
            finishSave(*pending);
        }
    });
    return pending;
}

void SessionEngine::finishSave(PendingSave& pending) {
    if (pending.done) {
        return;
    }
    pending.done = true;
    // The newest copy: another operation may have changed the session since;
    // one that ended it leaves nothing to save.
    if (auto current = book_.current(pending.sessionId)) {
        if (auto saved = attemptNow([&] { book_.write(*current); }); !saved) {
            pending.failure = saved.failure();
        }
    }
}

void SessionEngine::keepDownload(SessionSnapshot& copy, const std::filesystem::path& temporary,
                                 const GetResult& got) {
    // One rename over the working file: a failure leaves the old file. The
    // transport flushed the bytes; the record's flushed save below flushes
    // the folder once for this rename, the transport's and its own.
    AtomicFile::replace(temporary, copy.fileURL(), AtomicFile::Durability::contentOnly);
    copy.state.lastEtag = got.etag;
    // Digested while the bytes arrived; the file is not read back.
    copy.state.lastHash = got.sha256;
    copy.state.dirty = false;
    book_.write(copy);
}

void SessionEngine::failDownload(SessionSnapshot& copy, const Ticket& ticket,
                                 const std::filesystem::path& temporary, const Failure& failure) {
    removeQuietly(temporary);
    record(book_, copy, Step::download, failure, ticket.token);
    failure.rethrow();
}

// ---------------------------------------------------------------------------
// Upload path.

asio::awaitable<void> SessionEngine::putIfReadable(SessionSnapshot& copy) {
    if (copy.state.viewOnly) {
        co_return;
    }
    requireTicket(copy);
    const std::filesystem::path file = copy.fileURL();
    const std::string digest = readableDigest(file);
    if (copy.state.lastHash == digest) {
        copy.state.dirty = false;
        book_.write(copy);
        co_return;
    }
    DeskLog::line("changed " + copy.state.logLabel());
    copy.state.dirty = true;
    const std::uint64_t change = book_.noteChange(copy.state.sessionId);
    // The change itself is in the working file, and its hash differs from
    // the record's: a power cut that brings back the previous record loses
    // neither the change nor the lock, so no folder flush here.
    book_.write(copy, AtomicFile::Durability::contentOnly);

    if (!copy.state.lockId) {
        co_await acquireLock(copy);
        if (!copy.state.lockId) {
            co_return; // a lock without an identifier cannot carry an upload
        }
    }
    // The ticket may have changed while the lock was taken.
    const Ticket ticket = requireTicket(copy);
    const TransferHandle transfer = beginTransfer(copy, TransferDirection::upload);
    auto put = co_await attempt(
        client_.put(ticket.url, ticket.token, *copy.state.lockId, file, transfer.client));
    endTransfer(transfer);
    if (!put) {
        put.failure().rethrow();
    }
    const auto& etag = put.value();
    book_.reread(copy);
    copy.state.lastHash = digest;
    if (etag) {
        copy.state.lastEtag = etag;
    }
    // A change that another operation saw after this digest is still waiting
    // for its own upload and must stay marked.
    copy.state.dirty = book_.changesSeen(copy.state.sessionId) != change;
    copy.state.lastError.reset();
    book_.write(copy);
    DeskLog::line("uploaded " + copy.state.logLabel());
}

asio::awaitable<void> SessionEngine::putThenUnlock(SessionSnapshot& copy) {
    co_await putIfReadable(copy);
    co_await unlockIfNeeded(copy);
}

asio::awaitable<Outcome<void>> SessionEngine::recordingUpload(SessionSnapshot& copy,
                                                              UploadBody body) {
    auto done = co_await attempt(body(copy));
    if (!done) {
        // The copy still holds the ticket that the failed call carried.
        record(book_, copy, Step::upload, done.failure(), copy.state.token);
    }
    co_return done;
}

asio::awaitable<void> SessionEngine::maybePutOnStrand(std::string sessionId) {
    auto copy = book_.current(sessionId);
    if (!copy || copy->state.viewOnly) {
        co_return;
    }
    co_await uploadChange(*copy);
}

asio::awaitable<void> SessionEngine::retryUploadOnStrand(std::string sessionId) {
    auto copy = book_.current(sessionId);
    if (!copy) {
        co_return;
    }
    if (!copy->state.token) {
        SessionFailures::askForTicket(book_, *copy);
        throw HelperError::unauthorized();
    }
    // The user's retry runs now and starts the back-off afresh.
    retries_.erase(sessionId);
    try {
        const auto attempted = co_await attempt(lockAndPut(*copy));
        afterUpload(*copy, attempted);
        if (!attempted) {
            attempted.failure().rethrow();
        }
    } catch (const SessionGone&) {
        retries_.erase(sessionId);
    }
}

asio::awaitable<void> SessionEngine::lockAndPut(SessionSnapshot& copy) {
    if (!copy.state.lockId) {
        co_await acquireLock(copy);
    }
    co_await putIfReadable(copy);
}

// ---------------------------------------------------------------------------
// Heartbeat, close, discard and quit.

asio::awaitable<void> SessionEngine::heartbeatOnStrand() {
    for (const auto& id : book_.ids()) {
        co_await refreshLock(id);
    }
}

asio::awaitable<void> SessionEngine::refreshLock(std::string sessionId) {
    auto copy = book_.current(sessionId);
    if (!copy || copy->state.viewOnly || !copy->state.lockId) {
        co_return;
    }
    const auto ticket = this->ticket(*copy);
    if (!ticket) {
        co_return;
    }
    const std::string lockId = *copy->state.lockId;
    auto answer = co_await attempt(client_.refresh(ticket->url, ticket->token, lockId));
    if (!answer) {
        record(book_, *copy, Step::refresh, answer.failure(), ticket->token);
        co_return;
    }
    if (!book_.refresh(*copy)) {
        co_return;
    }
    // A lock taken anew meanwhile is newer than this answer.
    if (answer.value().lock && copy->state.lockId == lockId) {
        copy->state.lockId = answer.value().lock;
    }
    copy->state.lastError.reset();
    if (const auto saved = attemptNow([&] { book_.write(*copy); }); !saved) {
        record(book_, *copy, Step::refresh, saved.failure(), ticket->token);
    }
}

asio::awaitable<void> SessionEngine::unlockIfNeeded(SessionSnapshot& copy) {
    const auto ticket = this->ticket(copy);
    if (!ticket || !copy.state.lockId) {
        co_return;
    }
    const std::string lockId = *copy.state.lockId;
    const auto answer = co_await attempt(client_.unlock(ticket->url, ticket->token, lockId));
    if (answer) {
        book_.reread(copy);
    } else if (!answer.failure().is(HelperError::Case::conflict)) {
        answer.failure().rethrow();
    } else if (!book_.refresh(copy)) {
        co_return; // the server no longer knows the lock: it counts as released
    }
    if (copy.state.lockId == lockId) {
        copy.state.lockId.reset();
        book_.write(copy);
    }
}

asio::awaitable<std::optional<std::string>>
SessionEngine::editorClosedOnStrand(std::string sessionId) {
    auto copy = book_.current(sessionId);
    if (!copy || copy->state.viewOnly) {
        co_return std::nullopt;
    }
    DeskLog::line("closed " + copy->state.logLabel());
    if (!co_await endSession(*copy)) {
        co_return std::nullopt;
    }
    if (const auto removed = attemptNow([&] { book_.remove(*copy); }); !removed) {
        record(book_, *copy, Step::remove, removed.failure(), copy->state.token);
        co_return std::nullopt;
    }
    co_return copy->state.filename;
}

asio::awaitable<bool> SessionEngine::endSession(SessionSnapshot& copy) {
    try {
        if (!co_await recordingUpload(copy,
                                      [this](SessionSnapshot& s) { return putThenUnlock(s); })) {
            co_return false;
        }
    } catch (const SessionGone&) {
        co_return false;
    }
    co_return book_.refresh(copy) && endedCleanly(copy.state);
}

asio::awaitable<void> SessionEngine::quitCleanupOnStrand() {
    for (const auto& id : book_.ids()) {
        co_await quitOne(id);
    }
}

asio::awaitable<void> SessionEngine::quitOne(std::string sessionId) {
    auto copy = book_.current(sessionId);
    if (!copy || copy->state.viewOnly || !copy->state.token) {
        co_return;
    }
    if (co_await endSession(*copy)) {
        // Quitting goes on; whatever could not be removed stays on disk.
        attemptNow([&] { book_.remove(*copy); });
        book_.forget(sessionId);
    }
}

asio::awaitable<void> SessionEngine::discardOnStrand(std::string sessionId) {
    auto copy = book_.current(sessionId);
    if (!copy) {
        co_return;
    }
    if (!copy->state.viewOnly) {
        try {
            co_await unlockIfNeeded(*copy);
        } catch (...) {
            // The user wants the session gone whatever the server says, even
            // when it ended meanwhile.
        }
    }
    if (!book_.refresh(*copy)) {
        co_return; // closed meanwhile: its directory is already gone
    }
    book_.remove(*copy);
}

// ---------------------------------------------------------------------------
// Shared steps.

std::optional<SessionEngine::Ticket> SessionEngine::ticket(const SessionSnapshot& snapshot) const {
    const auto& token = snapshot.state.token;
    auto url = snapshot.state.authoringURL();
    if (!token || token->empty() || !url) {
        return std::nullopt;
    }
    return Ticket{std::move(*url), *token};
}

SessionEngine::Ticket SessionEngine::requireTicket(const SessionSnapshot& snapshot) const {
    auto found = ticket(snapshot);
    if (!found) {
        throw HelperError::unauthorized();
    }
    return std::move(*found);
}

} // namespace korvanel
