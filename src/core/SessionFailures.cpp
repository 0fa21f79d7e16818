#include "SessionFailures.h"

#include "DeskLog.h"
#include "HTTPPerforming.h"
#include "HelperError.h"
#include "Text.h"

namespace korvanel::SessionFailures {

namespace {

const std::string ticketExpired = "401 ticket expired";

// A session's last error is shown in the menu and written to the log; a
// server's error page is cut down to a line of this size.
constexpr size_t errorTextLimit = 1024;

std::string ownerText(const HelperError& error) {
    return error.owner().value_or("another client");
}

std::optional<Trace> uploadTrace(const Failure& failure, const std::string& text) {
    using Case = HelperError::Case;
    if (failure.is(Case::unreadable)) {
        return std::nullopt;
    }
    // The user stopped it: nothing is wrong with the session, whose change
    // simply stays pending.
    if (failure.holds<TransferCancelled>()) {
        return Trace{std::nullopt, text, "cancelled"};
    }
    if (failure.is(Case::locked)) {
        const std::string owner = ownerText(*failure.error());
        return Trace{SessionStatus::conflict, "423 locked by " + owner, "locked by " + owner};
    }
    if (failure.is(Case::preconditionFailed)) {
        return Trace{SessionStatus::conflict, "412 server revision changed",
                     "file changed on server"};
    }
    return Trace{SessionStatus::error, text, text};
}

std::optional<Trace> rawTraceOf(Step step, const Failure& failure, const std::string& text) {
    switch (step) {
    case Step::lock:
        if (failure.is(HelperError::Case::locked)) {
            return Trace{SessionStatus::error, "locked by " + ownerText(*failure.error()), {}};
        }
        return std::nullopt;
    case Step::upload:
        return uploadTrace(failure, text);
    case Step::refresh:
        return Trace{std::nullopt, text, {}};
    case Step::download:
    case Step::remove:
        break;
    }
    return Trace{SessionStatus::error, text, {}};
}

} // namespace

std::optional<Trace> traceOf(Step step, const Failure& failure,
                             const std::optional<std::string>& usedToken) {
    auto trace = rawTraceOf(step, failure, failure.describe(usedToken));
    if (trace) {
        // The texts carry what the server answered: no line breaks, bounded.
        trace->lastError = Text::oneLine(trace->lastError, errorTextLimit);
        if (trace->logText) {
            trace->logText = Text::oneLine(*trace->logText, errorTextLimit);
        }
    }
    return trace;
}

void record(SessionBook& book, SessionSnapshot& copy, Step step, const Failure& failure,
            const std::optional<std::string>& usedToken) {
    if (failure.is(HelperError::Case::unauthorized)) {
        stripToken(book, copy, usedToken);
        return;
    }
    const auto trace = traceOf(step, failure, usedToken);
    if (!trace || !book.refresh(copy)) {
        return;
    }
    if (trace->status) {
        copy.state.status = *trace->status;
    }
    copy.state.lastError = trace->lastError;
    if (trace->logText) {
        DeskLog::line("upload failed " + copy.state.logLabel() + ": " + *trace->logText);
    }
    if (step == Step::lock || step == Step::download) {
        book.write(copy);
    } else {
        book.writeQuietly(copy);
    }
}

void stripToken(SessionBook& book, SessionSnapshot& copy,
                const std::optional<std::string>& refusedToken) {
    if (!book.refresh(copy)) {
        return;
    }
    if (copy.state.token && copy.state.token != refusedToken) {
        return;
    }
    copy.state.token.reset();
    copy.state.status = SessionStatus::needsTicket;
    copy.state.lastError = ticketExpired;
    book.writeQuietly(copy);
}

void askForTicket(SessionBook& book, SessionSnapshot& copy) {
    copy.state.status = SessionStatus::needsTicket;
    book.write(copy);
}

} // namespace korvanel::SessionFailures
