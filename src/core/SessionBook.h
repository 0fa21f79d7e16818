#pragma once

#include "FileLocator.h"
#include "Outcome.h"
#include "SessionSnapshot.h"
#include "SessionStore.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvanel {

// The session engine's bookkeeping: the current copy of every session, the
// record each state file holds, and how many changes operations have seen.
//
// An operation takes a copy of its session, waits for the server, reads the
// current copy again and writes back only what it changed. Since it writes
// only after a successful re-read, a late answer cannot bring a discarded or
// closed session back. Not thread-safe: the engine calls it from its strand
// only.
class SessionBook {
  public:
    // Loads every saved session from the store.
    explicit SessionBook(SessionStore store);

    const std::map<std::string, SessionSnapshot>& sessions() const { return snapshots_; }
    std::vector<std::string> ids() const;
    // Every session, sorted by file name in code-point order after NFC
    // normalisation (no locale, no case folding); equal names keep map order.
    std::vector<SessionSnapshot> byName() const;
    // Sessions whose status is open and which hold a ticket.
    int openCount() const;
    int recoveryCount() const;

    // The session the store holds for the file, read from disk.
    std::optional<SessionSnapshot> stored(const FileLocator& locator) const;
    // A new session for a file that `stored` has just shown to have none,
    // saved by the store; see SessionStore::createNew.
    SessionSnapshot create(const FileLocator& locator, bool viewOnly);

    // The current copy of the session, or absent once it has ended.
    std::optional<SessionSnapshot> current(const std::string& sessionId) const;
    // After a wait the caller's copy becomes the current one. `refresh` says
    // whether the session still exists; `reread` throws SessionGone if not.
    bool refresh(SessionSnapshot& copy) const;
    void reread(SessionSnapshot& copy) const;

    // Makes the copy current and saves it, unless its state file already
    // holds that record (the ticket is never saved, so it does not count).
    // A save failure is thrown; the copy stays current either way.
    // `durability` says how far a save reaches the disk before it returns.
    void write(const SessionSnapshot& copy,
               AtomicFile::Durability durability = AtomicFile::Durability::flushed);
    // Makes the copy current without saving it; the caller saves it soon.
    void stage(const SessionSnapshot& copy);
    // The same, but a save failure is dropped: the next write saves it.
    void writeQuietly(const SessionSnapshot& copy);

    // Removes the session's directory and forgets the session. A failure is
    // thrown and keeps the session; its state file may be gone then, so the
    // next write saves it again.
    void remove(const SessionSnapshot& copy);
    void forget(const std::string& sessionId);

    // How many times an operation has seen this session's working file hold
    // a change; a later answer must not clear a change seen after its own.
    std::uint64_t changesSeen(const std::string& sessionId) const;
    std::uint64_t noteChange(const std::string& sessionId);

  private:
    SessionStore store_;
    std::map<std::string, SessionSnapshot> snapshots_;
    std::map<std::string, std::uint64_t> changesSeen_;
    // The record each session's state file holds, as this book wrote it.
    std::map<std::string, SessionState> written_;
};

} // namespace korvanel
