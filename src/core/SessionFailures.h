#pragma once

#include "Outcome.h"
#include "SessionBook.h"
#include "SessionSnapshot.h"
#include "SessionStatus.h"

#include <optional>
#include <string>

// Every failure of a session's server call or file step reaches the session
// here, so that the texts the user sees and the log lines stay in one place.
namespace korvanel::SessionFailures {

// The step that failed; each leaves its own trace.
enum class Step { lock, download, upload, refresh, remove };

// What a failed step leaves in its session, a refused ticket aside.
struct Trace {
    std::optional<SessionStatus> status; // absent: the status stays
    std::string lastError;
    std::optional<std::string> logText; // for the "upload failed" line
    bool operator==(const Trace&) const = default;
};

// Absent when the step leaves nothing: a lock refused for other reasons than
// another client's lock is only thrown to the caller, and an unreadable
// working file is tried again at the next change report. `usedToken` is
// blanked out of every text.
std::optional<Trace> traceOf(Step step, const Failure& failure,
                             const std::optional<std::string>& usedToken);

// Drops the ticket when the server refused it, otherwise writes the trace
// into the session's current copy (nothing once the session has ended). The
// open path's steps (lock, download) throw a failed save in place of their
// own failure; the others keep the trace in memory for the next save.
void record(SessionBook& book, SessionSnapshot& copy, Step step, const Failure& failure,
            const std::optional<std::string>& usedToken);

// Drops the ticket that the server refused. A newer ticket that an open
// request brought meanwhile is kept: the refusal was not about it.
void stripToken(SessionBook& book, SessionSnapshot& copy,
                const std::optional<std::string>& refusedToken);

// A session without a ticket that the user asked to upload: its status says
// that it needs one. A save failure is thrown.
void askForTicket(SessionBook& book, SessionSnapshot& copy);

} // namespace korvanel::SessionFailures
