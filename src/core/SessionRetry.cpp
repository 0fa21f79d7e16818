// The session engine's automatic retries of change uploads.
#include "SessionEngine.h"

#include "DeskLog.h"
#include "HTTPPerforming.h"

#include <asio/detached.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace korvanel {

// A server that is down, overloaded or restarting, and a network that drops
// or times out, may be back a moment later. A refusal (ticket, lock,
// revision), a file that cannot be read and a transfer the user cancelled
// stay as they are however often they are tried.
bool SessionEngine::mayPass(const Failure& failure) {
    if (const auto& error = failure.error()) {
        const auto status = error->statusCode();
        return error->kind() == HelperError::Case::io ||
               (error->kind() == HelperError::Case::http &&
                (status == 500 || status == 502 || status == 503 || status == 504));
    }
    try {
        failure.rethrow();
    } catch (const std::filesystem::filesystem_error&) {
        return false;
    } catch (const TransferCancelled&) {
        return false;
    } catch (const nlohmann::json::exception&) {
        return false;
    } catch (...) {
        // The transport's own failures: no connection, a dropped one, a
        // stall that timed out.
        return true;
    }
}

void SessionEngine::afterUpload(const SessionSnapshot& copy, const Outcome<void>& done) {
    const std::string& id = copy.state.sessionId;
    if (done) {
        if (retries_.erase(id) > 0) {
            clearPassingError(id);
        }
        return;
    }
    if (!mayPass(done.failure()) || !copy.state.token) {
        retries_.erase(id);
        return;
    }
    scheduleRetry(copy);
}

// The error that started the retries was one that passes, and it has passed:
// left in place it would keep the session in the recovery list and its folder
// on disk after the editor closes, although the server holds every change. A
// retry the user asked for leaves the status alone, as any upload does.
void SessionEngine::clearPassingError(const std::string& sessionId) {
    auto current = book_.current(sessionId);
    if (current && current->state.status == SessionStatus::error && !current->state.dirty) {
        current->state.status = SessionStatus::open;
        book_.write(*current);
    }
}

void SessionEngine::scheduleRetry(const SessionSnapshot& copy) {
    const std::string id = copy.state.sessionId;
    PendingRetry& pending = retries_[id];
    // 5 s, 10 s, 20 s … doubled until the longest delay.
    double delay = static_cast<double>(retryTiming_.first.count());
    for (int i = 0; i < pending.failures && delay < retryTiming_.longest.count(); ++i) {
        delay *= 2;
    }
    delay = std::min(delay, static_cast<double>(retryTiming_.longest.count()));
    std::uniform_real_distribution<double> spread(1 - retryTiming_.jitter, 1 + retryTiming_.jitter);
    delay =
        std::min(delay * spread(jitterSource_), static_cast<double>(retryTiming_.longest.count()));
    ++pending.failures;
    const auto wait = std::chrono::milliseconds(std::llround(delay));
    DeskLog::line("upload retry " + copy.state.logLabel() + " in " +
                  std::to_string(std::llround(delay / 1000)) + " s");
    pending.timer = std::make_unique<asio::steady_timer>(strand_, wait);
    pending.timer->async_wait(
        [this, id, timer = pending.timer.get()](const asio::error_code& error) {
            // A timer replaced or dropped meanwhile is no longer this retry's.
            const auto found = retries_.find(id);
            if (error || found == retries_.end() || found->second.timer.get() != timer) {
                return;
            }
            asio::co_spawn(strand_, retryOnStrand(id), asio::detached);
        });
}

asio::awaitable<void> SessionEngine::uploadChange(SessionSnapshot& copy) {
    try {
        const auto done =
            co_await recordingUpload(copy, [this](SessionSnapshot& s) { return putIfReadable(s); });
        afterUpload(copy, done);
    } catch (const SessionGone&) {
        retries_.erase(copy.state.sessionId);
    }
}

asio::awaitable<void> SessionEngine::retryOnStrand(std::string sessionId) {
    auto copy = book_.current(sessionId);
    // The retries end with the session, and with its ticket.
    if (!copy || copy->state.viewOnly || !copy->state.token) {
        retries_.erase(sessionId);
        co_return;
    }
    co_await uploadChange(*copy);
}

} // namespace korvanel
