#pragma once

#include "SessionStatus.h"

#include <optional>
#include <string>

namespace korvanel {

// The persisted record of one local-edit session. Everything but `token`
// survives a restart: the server ticket lives in memory only, so a record
// read back from disk always needs recovery until a new open request for the
// same file brings a ticket.
struct SessionState {
    std::string origin;                  // the server's origin in normal form
    std::string objectId;                // the file's lower-case UUID on the server
    std::string filename;                // the working file's name inside the session directory
    std::optional<std::string> token;    // the server ticket; never written anywhere
    std::optional<std::string> lockId;   // this agent's lock on the file
    std::optional<std::string> lastEtag; // the revision of the last download or upload
    std::optional<std::string> lastHash; // SHA-256 of the working file at that moment
    bool dirty = false;                  // local changes the server has not accepted
    SessionStatus status = SessionStatus::open;
    std::optional<std::string> lastError; // the last failure, for the user
    bool viewOnly = false;                // never locked, never uploaded
    std::string sessionId;                // random lower-case UUID

    // Status needs_ticket, conflict or error, or no ticket in memory.
    bool needsRecovery() const;
    // "<filename> <objectId>": how log lines name the session.
    std::string logLabel() const;
    // The host of `origin` without scheme and port; `origin` itself when it
    // has no host.
    std::string originHost() const;
    // The file's resource URL on the server; absent when it cannot be formed.
    std::optional<std::string> authoringURL() const;

    // A fresh random (version 4) UUID in lower-case text, 36 characters.
    static std::string newSessionId();

    bool operator==(const SessionState&) const = default;
};

} // namespace korvanel
