#pragma once

#include "LaunchRequest.h"
#include "LocalEditClient.h"
#include "Outcome.h"
#include "SessionBook.h"
#include "SessionSnapshot.h"
#include "SessionStatus.h"
#include "SessionStore.h"
#include "TransferActivity.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

namespace korvanel {

namespace detail {
template <typename> inline constexpr bool isAwaitable = false;
template <typename T, typename E> inline constexpr bool isAwaitable<asio::awaitable<T, E>> = true;
} // namespace detail

// When a change upload fails for a reason that can pass (no connection,
// a dropped one, a time-out, HTTP 500, 502, 503 or 504), the engine tries
// again after `first`, then after twice as long each time up to
// `longest`; every delay varies by up to `jitter` of itself either way,
// so that agents cut off together do not come back together.
struct UploadRetryTiming {
    std::chrono::milliseconds first = std::chrono::seconds(5);
    std::chrono::milliseconds longest = std::chrono::minutes(5);
    double jitter = 0.2;
};

// Drives every local-edit session from the open request to its end: takes
// the server lock, downloads the file, uploads saved changes, keeps the lock
// alive, releases it and forgets the session when the editor lets go. It is
// the only component that changes session records and the only caller of the
// store once the shell has built it.
//
// Every operation runs on the engine's strand, one at a time. A server call
// suspends its operation and frees the strand until the answer comes, so
// other operations (a change report, a heartbeat tick, a menu action,
// another open request) run meanwhile. An operation that resumes after such
// a wait reads its session again and writes back only what it changed; when
// the session has ended meanwhile it writes nothing, so it never brings a
// discarded or closed session back.
//
// The public operations are awaitables that hop onto the strand themselves,
// so a coroutine on any executor may simply `co_await` them. A thread that
// runs no coroutine (the desktop shell's main thread) starts one with
// co_spawn and gets the outcome back through a future or a handler:
//
//   auto opened = asio::co_spawn(engine.executor(), engine.handleLaunch(request),
//                                asio::use_future);
//   SessionSnapshot snapshot = opened.get(); // rethrows the operation's error
//
//   asio::co_spawn(engine.executor(), engine.maybePut(id),
//                  asio::bind_executor(mainExecutor, [](std::exception_ptr) { ... }));
//
// Without bind_executor the handler runs on the strand; a shell whose main
// loop is not an Asio executor posts the outcome to it from there (for Qt:
// QMetaObject::invokeMethod with a queued connection). The engine must
// outlive every operation started on it.
class SessionEngine {
  public:
    using Strand = asio::strand<asio::any_io_executor>;

    using RetryTiming = UploadRetryTiming;

    // Loads every saved session from the store. None of them has a ticket, so
    // all need recovery; no server call is made. `transfers` hears of every
    // download and upload of a working file (see TransferHook).
    SessionEngine(SessionStore store, LocalEditClient client, asio::any_io_executor executor,
                  RetryTiming retry = {}, TransferHook transfers = {});

    SessionEngine(const SessionEngine&) = delete;
    SessionEngine& operator=(const SessionEngine&) = delete;

    const Strand& executor() const { return strand_; }

    // Every session, sorted by file name in code-point order after NFC
    // normalisation (no locale, no case folding); equal names keep map order.
    asio::awaitable<std::vector<SessionSnapshot>> all();
    // Sessions whose status is open and which hold a ticket.
    asio::awaitable<int> openCount();
    // Sessions whose record needs recovery.
    asio::awaitable<int> recoveryCount();
    // Sets the engine's copy of the session and saves it; a save failure is
    // thrown and the engine keeps the new copy.
    asio::awaitable<void> persist(SessionSnapshot snapshot);

    // Finds or creates the file's session, gives it the request's ticket and
    // then locks and downloads, or uploads a local change under a new lock.
    // Throws what the failed step threw, after recording it in the session.
    asio::awaitable<SessionSnapshot> handleLaunch(LaunchRequest request);

    // Refreshes every lock the engine holds, one after another. Never fails.
    asio::awaitable<void> heartbeat();
    // Uploads the working file if its content changed. Never fails: refusals
    // become the session's status.
    asio::awaitable<void> maybePut(std::string sessionId);
    // Uploads what is left, releases the lock and forgets the session when it
    // ended cleanly; returns its file name then, absent otherwise.
    asio::awaitable<std::optional<std::string>> editorClosed(std::string sessionId);
    // The final upload and unlock of every session with a ticket; removes the
    // sessions that ended cleanly. Never fails.
    asio::awaitable<void> quitCleanup();
    // Releases the lock if it can and removes the session with its local file,
    // uploading nothing. Throws when the directory cannot be removed.
    asio::awaitable<void> discard(std::string sessionId);
    // The user's retry: uploads under a new lock if needed and throws the
    // refusal instead of recording it. Runs at once; the automatic retries
    // start again from the first delay.
    asio::awaitable<void> retryUpload(std::string sessionId);

    // Stops the session's running downloads and uploads; says whether there
    // was one. A cancelled download leaves no partial file and the session
    // needing recovery; a cancelled upload leaves the change pending (dirty)
    // and is not tried again automatically: the next save, the user's retry
    // or the editor's closing uploads it.
    asio::awaitable<bool> cancelTransfer(std::string sessionId);

    asio::awaitable<std::optional<std::filesystem::path>> localFile(std::string sessionId);
    asio::awaitable<std::optional<std::filesystem::path>> directory(std::string sessionId);

  private:
    struct Ticket {
        std::string url;
        std::string token;
    };
    using UploadBody = std::function<asio::awaitable<void>(SessionSnapshot&)>;

    // Runs `body` (a coroutine of the engine, or plain code) on the strand
    // and hands its result to the awaiting coroutine, wherever that runs.
    template <typename Body> auto onStrand(Body body) {
        using Result = std::invoke_result_t<Body&>;
        if constexpr (detail::isAwaitable<Result>) {
            return asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
        } else {
            return asio::co_spawn(
                strand_,
                [body = std::move(body)]() mutable -> asio::awaitable<Result> { co_return body(); },
                asio::use_awaitable);
        }
    }

    asio::awaitable<SessionSnapshot> launchOnStrand(LaunchRequest request);
    asio::awaitable<void> heartbeatOnStrand();
    asio::awaitable<void> refreshLock(std::string sessionId);
    asio::awaitable<void> maybePutOnStrand(std::string sessionId);
    asio::awaitable<std::optional<std::string>> editorClosedOnStrand(std::string sessionId);
    asio::awaitable<void> quitCleanupOnStrand();
    asio::awaitable<void> quitOne(std::string sessionId);
    asio::awaitable<void> discardOnStrand(std::string sessionId);
    asio::awaitable<void> retryUploadOnStrand(std::string sessionId);

    // The open request's steps 1 to 5: the record rebuilt from disk with the
    // request's ticket, stored before any wait.
    SessionSnapshot prepareLaunch(const LaunchRequest& request);
    bool workingFileChanged(const SessionSnapshot& snapshot);

    asio::awaitable<void> acquireLock(SessionSnapshot& copy);
    // The lock call of `acquireLock`: the copy with its new lock becomes the
    // current one, but is not saved yet.
    asio::awaitable<void> takeLock(SessionSnapshot& copy);
    // With `saveFirst`, the session's current copy is saved, flushed, while
    // the download runs, and the download counts only once it is saved.
    asio::awaitable<void> download(SessionSnapshot& copy, std::uint64_t changesAtStart,
                                   bool saveFirst = false);

    // A flushed save of a session's current copy, run on the strand while the
    // operation that asked for it waits for the server.
    struct PendingSave {
        std::string sessionId;
        bool done = false;
        std::optional<Failure> failure;
    };
    std::shared_ptr<PendingSave> saveWhileWaiting(const std::string& sessionId);
    // Runs the save now unless it ran already.
    void finishSave(PendingSave& pending);
    void keepDownload(SessionSnapshot& copy, const std::filesystem::path& temporary,
                      const GetResult& got);
    [[noreturn]] void failDownload(SessionSnapshot& copy, const Ticket& ticket,
                                   const std::filesystem::path& temporary, const Failure& failure);
    asio::awaitable<void> putIfReadable(SessionSnapshot& copy);
    asio::awaitable<void> putThenUnlock(SessionSnapshot& copy);
    // Runs an upload and records its failure; says whether it succeeded.
    asio::awaitable<Outcome<void>> recordingUpload(SessionSnapshot& copy, UploadBody body);

    // Automatic retries of change uploads, one timer per session.
    static bool mayPass(const Failure& failure);
    // After an upload of the session: a failure that may pass schedules the
    // next try, anything else ends the retries.
    void afterUpload(const SessionSnapshot& copy, const Outcome<void>& done);
    void clearPassingError(const std::string& sessionId);
    // Uploads the session's change and follows it up as above; a session that
    // ends meanwhile ends its retries too.
    asio::awaitable<void> uploadChange(SessionSnapshot& copy);
    void scheduleRetry(const SessionSnapshot& copy);
    asio::awaitable<void> retryOnStrand(std::string sessionId);
    asio::awaitable<void> lockAndPut(SessionSnapshot& copy);
    asio::awaitable<void> unlockIfNeeded(SessionSnapshot& copy);
    // Uploads what is left and releases the lock; says whether the session
    // ended cleanly, so that it may go.
    asio::awaitable<bool> endSession(SessionSnapshot& copy);

    // A transfer of the session's working file that the hook follows and
    // the user may cancel, from `beginTransfer` until `endTransfer`.
    struct TransferHandle {
        std::uint64_t id = 0;
        LocalEditClient::Transfer client;
    };
    TransferHandle beginTransfer(const SessionSnapshot& copy, TransferDirection direction);
    void endTransfer(const TransferHandle& handle);
    bool cancelOnStrand(const std::string& sessionId);

    std::optional<Ticket> ticket(const SessionSnapshot& snapshot) const;
    Ticket requireTicket(const SessionSnapshot& snapshot) const;

    SessionBook book_;
    LocalEditClient client_;
    Strand strand_;
    // Numbers the temporary files of downloads.
    std::uint64_t downloadsStarted_ = 0;

    struct PendingRetry {
        std::unique_ptr<asio::steady_timer> timer;
        int failures = 0; // in a row, since the last success or manual retry
    };
    const RetryTiming retryTiming_;
    std::map<std::string, PendingRetry> retries_; // on the strand only
    std::minstd_rand jitterSource_{std::random_device{}()};

    const TransferHook transferHook_;
    struct RunningTransfer {
        TransferActivity activity;
        std::shared_ptr<TransferCancel> cancel;
    };
    std::map<std::uint64_t, RunningTransfer> transfers_; // on the strand only
    std::uint64_t transfersStarted_ = 0;
};

} // namespace korvanel
