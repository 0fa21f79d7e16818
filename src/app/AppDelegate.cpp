/*
 * Runs the desktop app's main-thread controller: at launch it builds the session store, session
 * engine, trust store, file watchers and loopback server, then turns menu clicks, loopback open
 * requests, watcher events, launch URLs and heartbeat ticks into coroutines spawned on the main
 * executor. The engine runs on its own thread through engineContext_, kept alive by a work guard,
 * while work from other threads reaches the main thread by posting to main_'s executor. Most flows
 * await engine calls and then call reloadMenu, which rebuilds the menu from engine snapshots,
 * counts and the pacer's latest transfers. Shutdown runs in two steps: applicationWillTerminate
 * waits a bounded time for the engine's clean-up, and the destructor stops the threads before
 * freeing what they use.
 */
#include "AppDelegate.h"

#include "ChallengeHistory.h"
#include "CurlHTTP.h"
#include "DeskLog.h"
#include "DeskVersion.h"
#include "FileLocator.h"
#include "HelperError.h"
#include "L10n.h"
#include "LaunchRequest.h"
#include "MenuModel.h"
#include "PairingMac.h"
#include "ProtocolURL.h"
#include "SessionStore.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <future>
#include <system_error>

// g++ 12 pairs the coroutine frame of openSteps with the global operator new
// after inlining and warns that Asio's own operator delete frees it; both
// come from Asio's frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace korvanel {

namespace {

// A command-line argument is a launch URL when it starts with exactly this.
constexpr std::string_view launchPrefix = "korvanel-desk:";
// The fixed title of open failures that have no title of their own.
constexpr std::string_view appTitle = "Korvanel Desk";

// Rethrows the captured exception to read its message: a std::exception gives what(), anything
// else the fixed text; every caller here passes a non-null pointer, which rethrow_exception
// requires.
std::string textOf(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

// Uses the client passed in options_.http, or a new CurlHTTP when none is given; http_ reads
// options_ after its move, so options_ must be declared before http_. The work guard keeps run()
// from returning while the engine has nothing queued, so the engine thread starts here and lives
// until the destructor.
AppDelegate::AppDelegate(Desktop& desktop, Options options)
    : desktop_(desktop), options_(std::move(options)),
      http_(options_.http ? options_.http : std::make_shared<CurlHTTP>()), editClient_(http_),
      engineWork_(asio::make_work_guard(engineContext_)),
      engineThread_([this] { engineContext_.run(); }) {}

AppDelegate::~AppDelegate() {
    // No other thread may call back once members start to go away: the
    // loopback workers first, then the watchers, then the engine's thread.
    loopback_.reset();
    // Empty callbacks replace the ones from wireWatchers, so a late watcher event cannot post a
    // task into this object.
    watchers_.onChange({});
    watchers_.onClose({});
    // Dropping the guard lets run() return once idle; stop() ends it even with work queued, so the
    // join cannot wait on pending engine work.
    engineWork_.reset();
    engineContext_.stop();
    engineThread_.join();
    // The transport fails its open transfers onto their executors, which
    // must still exist: the engine's context and this object.
    engine_.reset();
    editClient_.reset();
    // Both hold the same shared client; they are released only after the engine and the edit
    // client that use it.
    options_.http.reset();
    http_.reset();
    // Work still queued for the main thread refers to the members: drop it
    // while they exist. The threads that could post more have stopped.
    main_.close();
}

// ---- Launch -----------------------------------------------------------------

void AppDelegate::applicationDidFinishLaunching() {
    // Every menu click is routed through perform on the calling thread.
    desktop_.setMenuHandler([this](const MenuItem& item) { perform(item); });

    // Kept in an optional so a throwing constructor can be caught here; on success the store is
    // moved into the engine.
    std::optional<SessionStore> store;
    try {
        store.emplace(options_.root);
    } catch (const std::exception& error) {
        // Nothing after this runs, so engine_ stays null and postTask, perform and showTransfers
        // skip their work from then on.
        return launchFailed(error);
    }
    // The first callback receives the transfers to show; the second schedules delayed work for the
    // pacer, which may be asked from other threads.
    pacer_ = std::make_shared<TransferPacer>(
        [this](const std::vector<TransferActivity>& shown) { showTransfers(shown); },
        [this](std::chrono::milliseconds delay, std::function<void()> task) {
            // From the engine's and the transport's threads to the main one.
            asio::post(main_.executor(), [this, delay, task = std::move(task)] {
                // The timer is tied to this object as context, so Qt drops the task if the
                // delegate is destroyed before it fires.
                QTimer::singleShot(delay, this, task);
            });
        },
        options_.progress);
    // The engine gets the store, the edit client, the engine thread's executor and default retry
    // timing; each transfer event goes to a pacer copy held by the lambda itself.
    engine_ = std::make_unique<SessionEngine>(
        std::move(*store), *editClient_, engineContext_.get_executor(),
        SessionEngine::RetryTiming{},
        [pacer = pacer_](const TransferEvent& event) { pacer->report(event); });
    // Failure here ends the launch after the engine already exists; the same log line as for the
    // store is written.
    try {
        trust_ = std::make_shared<OriginTrust>(options_.root);
    } catch (const std::exception& error) {
        return launchFailed(error);
    }
    // settings_ records that the window exists, so perform only shows it once launch got this far.
    desktop_.createSettings(*trust_, [] {});
    settings_ = true;
    wireWatchers();
    desktop_.setupNotifications();
    startLoopback();
    desktop_.registerLoginItem();
    desktop_.showStatusItem();
    // Index 0 is skipped as the program path; e.g. arguments {app, launch URL, --flag} queue only
    // the second, which startupTask enrolls after the first menu load.
    const auto& arguments = options_.arguments;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i].starts_with(launchPrefix))
            pendingURLs_.push_back(arguments[i]);
    }
    startTask("startup", startupTask());
    scheduleHeartbeat();
}

void AppDelegate::launchFailed(const std::exception& error) {
    // The same text is logged whether the store or the trust store failed.
    DeskLog::line("cache dir failed: " + std::string(error.what()));
    desktop_.terminate();
}

void AppDelegate::wireWatchers() {
    // Watcher events are posted rather than run inline, so the flows always run on the main
    // executor with a copy of the session id.
    watchers_.onChange([this](const std::string& sessionId) {
        postTask("change", [this, sessionId] { return sessionChanged(sessionId); });
    });
    watchers_.onClose([this](const std::string& sessionId) {
        postTask("close", [this, sessionId] { return sessionClosed(sessionId); });
    });
}

void AppDelegate::startLoopback() {
    auto onOpen = [this](const std::string& origin, const std::string& objectId,
                         const std::string& filename, const std::string& token, EditMode mode,
                         const std::optional<std::string>& askingOrigin) {
        // The capture copies every argument, so the task keeps them after the loopback callback
        // returns.
        postTask("open", [=, this] {
            return openFile(origin, objectId, filename, token, mode, askingOrigin);
        });
    };
    // Holds its own reference to liveStatus_ and reports the counts last stored by reloadMenu.
    auto status = [live = liveStatus_] {
        const LiveStatus::Counts counts = live->counts();
        LoopbackStatus answer;
        answer.ok = true;
        answer.name = "Korvanel-Desk";
        answer.version = DeskVersion::shortVersion();
        answer.open = counts.open;
        answer.recovery = counts.recovery;
        return answer;
    };
    // These three callbacks hold their own reference to the trust store, so they read it without
    // touching the delegate.
    auto trustedOrigin = [trust = trust_](const std::string& origin) {
        return trust->isAllowed(origin);
    };
    // Builds MACs over the origin and challenge from every pairing secret stored for that origin.
    auto pairingMacs = [trust = trust_](const std::string& origin, const std::string& challenge) {
        return PairingMac::macs(trust->pairings(origin), origin, challenge);
    };
    auto pairingValid = [trust = trust_](const std::string& origin, const std::string& challenge,
                                         const std::string& mac) {
        // Accepts the given MAC only when it verifies against one of the origin's stored pairing
        // secrets.
        return PairingMac::verify(mac, trust->pairings(origin), origin, challenge);
    };
    loopback_ = std::make_unique<LoopbackServer>(options_.loopbackPort, std::move(onOpen),
                                                 std::move(status), std::move(trustedOrigin),
                                                 std::move(pairingMacs), std::move(pairingValid),
                                                 std::make_shared<ChallengeHistory>(300.0, 256));
    // SIGTERM and SIGINT run the controller's shutdown, which ends the
    // loopback server only after the sessions' final uploads.
    loopback_->setStopOnSignals(false);
    loopback_->start();
}

void AppDelegate::scheduleHeartbeat() {
    // A repeating timer: each timeout starts a new heartbeat task, which pings the engine and then
    // reloads the menu.
    heartbeat_ = std::make_unique<QTimer>();
    heartbeat_->setInterval(options_.heartbeatInterval);
    QObject::connect(heartbeat_.get(), &QTimer::timeout, this,
                     [this] { startTask("heartbeat", heartbeatTick()); });
    heartbeat_->start();
}

asio::awaitable<void> AppDelegate::startupTask() {
    co_await reloadMenu();
    // Iterates a copy, so the vector may change while each enrolment awaits a dialog.
    const std::vector<std::string> queued = pendingURLs_;
    for (const std::string& url : queued)
        co_await enrollFromProtocol(url);
    pendingURLs_.clear();
}

void AppDelegate::handleGetURL(const std::string& url) {
    // Before the engine exists, URLs wait for startupTask; after a failed launch they stay queued
    // and are never enrolled.
    if (!engine_) {
        pendingURLs_.push_back(url);
        return;
    }
    startTask("enroll", enrollFromProtocol(url));
}

void AppDelegate::handleReopen() {
    desktop_.showWindow();
}

// ---- Tasks ------------------------------------------------------------------

void AppDelegate::startTask(const char* name, asio::awaitable<void> task) {
    // Runs the task on the main executor; the completion logs any exception that escaped and emits
    // taskEnded in every case. name must outlive the task, which holds for the string literals
    // callers pass.
    asio::co_spawn(main_.executor(), std::move(task), [this, name](std::exception_ptr failure) {
        // The flows catch their own failures; this is the last resort.
        if (failure)
            DeskLog::line(std::string(name) + " task failed: " + textOf(failure));
        emit taskEnded(QString::fromLatin1(name));
    });
}

void AppDelegate::postTask(const char* name, std::function<asio::awaitable<void>()> makeTask) {
    // The task is built only when the post runs on the main thread, and never once engine_ is
    // null.
    asio::post(main_.executor(), [this, name, makeTask = std::move(makeTask)] {
        if (engine_)
            startTask(name, makeTask());
    });
}

asio::awaitable<void> AppDelegate::sessionChanged(std::string sessionId) {
    // Restarting the single-shot reminder pushes it back a full interval after each change to the
    // file.
    if (const auto found = reminders_.find(sessionId); found != reminders_.end())
        found->second.timer->start();
    co_await engine_->maybePut(sessionId);
    co_await reloadMenu();
}

asio::awaitable<void> AppDelegate::sessionClosed(std::string sessionId) {
    // The reminder goes first so it cannot fire for a closing session; the watcher is removed only
    // after the engine has finished the close.
    dropReminder(sessionId);
    const std::optional<std::string> name = co_await engine_->editorClosed(sessionId);
    watchers_.unwatch(sessionId);
    // A name comes back only when the engine reports a finished session, which is when the user is
    // told.
    if (name)
        notify(L10n::t("notify-closed-title", *name), L10n::t("notify-closed-body"));
    co_await reloadMenu();
}

asio::awaitable<void> AppDelegate::heartbeatTick() {
    co_await engine_->heartbeat();
    co_await reloadMenu();
}

// ---- Shutdown ---------------------------------------------------------------

bool AppDelegate::applicationWillTerminate() {
    // Repeated calls return true at once and do no second clean-up.
    if (terminated_)
        return true;
    terminated_ = true;
    if (heartbeat_)
        heartbeat_->stop();
    bool finished = true;
    if (engine_) {
        // The clean-up runs on the engine's thread, so the main thread may wait.
        std::future<void> cleanup =
            asio::co_spawn(engine_->executor(), engine_->quitCleanup(), asio::use_future);
        // False when the bound passes first, e.g. a five-second bound and a seven-second clean-up;
        // that clean-up is then cut off when the destructor stops the engine thread.
        finished = cleanup.wait_for(options_.shutdownBound) == std::future_status::ready;
    }
    if (loopback_)
        loopback_->cancel();
    return finished;
}

// ---- Menu -------------------------------------------------------------------

asio::awaitable<void> AppDelegate::reloadMenu() {
    // Each engine query is awaited on its own, so sessions and counts can come from slightly
    // different moments.
    const std::vector<SessionSnapshot> sessions = co_await engine_->all();
    const int open = co_await engine_->openCount();
    const int recovery = co_await engine_->recoveryCount();
    // These counts are what the loopback status callback reports.
    liveStatus_->store(open, recovery);
    MenuModel menu = buildMenu(sessions, open, recovery, transfers_);
    addOpenWith(menu, sessions);
    desktop_.setMenu(menu);
}

void AppDelegate::addOpenWith(MenuModel& menu, const std::vector<SessionSnapshot>& sessions) {
    for (MenuItem& entry : menu.items) {
        // Only entries whose submenu has a finish action get the list, and that action must carry
        // a session id, which is dereferenced here.
        auto finish = std::find_if(entry.submenu.begin(), entry.submenu.end(), [](const auto& i) {
            return i.action == MenuAction::finishEditing;
        });
        if (finish == entry.submenu.end())
            continue;
        const std::string id = *finish->sessionId;
        // An entry whose session is no longer among the snapshots is left without the list.
        const auto session = std::find_if(sessions.begin(), sessions.end(),
                                          [&](const auto& s) { return s.state.sessionId == id; });
        if (session == sessions.end())
            continue;
        const std::filesystem::path file = session->fileURL();
        // A file that would run is never handed to any application.
        if (desktop_.openRefusal(file))
            continue;
        MenuItem list = MenuItem::label(L10n::t("menu-open-with"));
        list.enabled = true;
        for (const OpenWith::Application& app : desktop_.applicationsFor(file)) {
            MenuItem item = MenuItem::command(app.name, MenuAction::openWith, id);
            item.icon = app.icon;
            item.argument = app.id;
            list.submenu.push_back(std::move(item));
        }
        // The list goes right after the finish action, and only when at least one application can
        // open the file.
        if (!list.submenu.empty())
            entry.submenu.insert(finish + 1, std::move(list));
    }
}

void AppDelegate::perform(const MenuItem& item) {
    // The first switch handles actions that need no session; every other action needs a session id
    // and a running engine.
    switch (item.action) {
    case MenuAction::openSettings:
        // On the next turn of the event loop, so the menu closes first.
        QTimer::singleShot(0, this, [this] {
            // Before launch reached createSettings, or after it failed, there is no window to
            // show.
            if (settings_)
                desktop_.showSettings();
        });
        return;
    case MenuAction::quit:
        desktop_.terminate();
        return;
    case MenuAction::none:
        return;
    default:
        break;
    }
    if (!item.sessionId || !engine_)
        return;
    const std::string& id = *item.sessionId;
    switch (item.action) {
    case MenuAction::showInFolder:
        return startTask("menu", showInFolder(id));
    case MenuAction::openLocal:
        return startTask("menu", openLocal(id));
    case MenuAction::saveCopy:
        return startTask("menu", saveCopy(id));
    case MenuAction::retryUpload:
        return startTask("menu", retryUpload(id));
    case MenuAction::discardSession:
        return startTask("menu", discardSession(id));
    case MenuAction::finishEditing:
        return startTask("menu", finishEditing(id));
    case MenuAction::openWith:
        return startTask("menu", openWith(id, item.argument));
    case MenuAction::cancelTransfer:
        return startTask("menu", cancelTransfer(id));
    default:
        return;
    }
}

asio::awaitable<void> AppDelegate::showInFolder(std::string sessionId) {
    if (const auto folder = co_await engine_->directory(sessionId))
        desktop_.reveal(*folder);
}

asio::awaitable<void> AppDelegate::openLocal(std::string sessionId) {
    // The file is opened through openDownloaded, so a runnable file is refused here as it is on
    // first open.
    const auto file = co_await engine_->localFile(sessionId);
    if (!file)
        co_return;
    const std::vector<SessionSnapshot> sessions = co_await engine_->all();
    for (const SessionSnapshot& snapshot : sessions) {
        if (snapshot.state.sessionId == sessionId)
            openDownloaded(snapshot.state, *file);
    }
}

asio::awaitable<void> AppDelegate::saveCopy(std::string sessionId) {
    const auto file = co_await engine_->localFile(sessionId);
    if (!file)
        co_return;
    // The suggested name is the local file's name; a cancelled dialog ends the flow.
    const auto destination = desktop_.askSaveLocation(file->filename().string());
    if (!destination)
        co_return;
    // An existing destination is left as it is; a failed copy is not reported.
    std::error_code ignored;
    // With copy_options::none an existing target makes the copy fail, and the error_code overload
    // keeps that from throwing.
    std::filesystem::copy_file(*file, *destination, std::filesystem::copy_options::none, ignored);
}

asio::awaitable<void> AppDelegate::retryUpload(std::string sessionId) {
    // The exception is captured and rethrown outside the handler because co_await cannot appear
    // inside a catch block, and the menu reload below must be awaited.
    std::exception_ptr failure;
    try {
        co_await engine_->retryUpload(sessionId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const HelperError& error) {
            // An expired ticket gets its own notice; any other helper failure shows the helper's
            // message for users.
            if (error.kind() == HelperError::Case::unauthorized)
                notify(L10n::t("notify-ticket-expired-title"),
                       L10n::t("notify-ticket-rebind-body"));
            else
                notify(L10n::t("notify-upload-failed-title"), error.userMessage());
        } catch (const TransferCancelled&) {
            // The user stopped it; the change stays pending.
        } catch (...) {
            notify(L10n::t("notify-upload-failed-title"), textOf(failure));
        }
    }
    co_await reloadMenu();
}

asio::awaitable<void> AppDelegate::discardSession(std::string sessionId) {
    Alert alert;
    alert.style = Alert::Style::informational;
    alert.message = L10n::t("alert-discard-title");
    alert.informative = L10n::t("alert-discard-body");
    alert.buttons = {L10n::t("alert-discard"), L10n::t("alert-cancel")};
    alert.defaultButton = 0;
    // Only the first button proceeds; a dismissed alert yields no index and cancels.
    if (desktop_.runAlert(alert) != std::optional<std::size_t>(0))
        co_return;
    try {
        co_await engine_->discard(sessionId);
    } catch (...) {
        // The session is gone from the menu either way; nothing to report.
    }
    // The reminder and watcher are dropped even when the discard threw.
    dropReminder(sessionId);
    watchers_.unwatch(sessionId);
    co_await reloadMenu();
}

// Ends the session as the editor's closing would: what is left is uploaded,
// the lock released, and a refused upload leaves the session for recovery.
// Ending it under an editor that still shows the file would lose what the
// user saves next, so that needs the user's word.
asio::awaitable<void> AppDelegate::finishEditing(std::string sessionId) {
    const auto file = co_await engine_->localFile(sessionId);
    if (!file)
        co_return;
    // The question is asked only while an editor holds the file; otherwise the session ends at
    // once.
    if (WatcherPool::heldNow(*file)) {
        Alert alert;
        alert.style = Alert::Style::warning;
        alert.message = L10n::t("alert-finish-title", file->filename().string());
        alert.informative = L10n::t("alert-finish-body");
        alert.buttons = {L10n::t("alert-cancel"), L10n::t("alert-finish")};
        alert.defaultButton = 0; // Return keeps editing
        // Only the second button confirms; the first and a dismissed alert keep the session.
        if (desktop_.runAlert(alert) != std::optional<std::size_t>(1))
            co_return;
    }
    // Ends the session on the same path as an editor closing the file.
    co_await sessionClosed(sessionId);
}

asio::awaitable<void> AppDelegate::openWith(std::string sessionId, std::string applicationId) {
    const auto file = co_await engine_->localFile(sessionId);
    // Checked again here because the action runs later than the menu that offered it.
    if (!file || desktop_.openRefusal(*file))
        co_return;
    if (!desktop_.openWith(applicationId, *file))
        DeskLog::line("open with failed " + applicationId);
}

// The transfer's own operation reports how it ended; the pacer takes its
// progress away.
asio::awaitable<void> AppDelegate::cancelTransfer(std::string sessionId) {
    const bool running = co_await engine_->cancelTransfer(sessionId);
    // Logged only when the engine reports that a transfer was running.
    if (running)
        DeskLog::line("transfer cancelled by the user");
}

void AppDelegate::showTransfers(const std::vector<TransferActivity>& shown) {
    transfers_ = shown;
    // The latest transfers are kept for the next menu build; a rebuild starts only once the engine
    // exists.
    if (engine_)
        startTask("progress", reloadMenu());
}

void AppDelegate::armReminder(const std::string& sessionId, const std::string& filename) {
    // operator[] creates the entry or reuses it; the new timer replaces any earlier one, whose
    // destruction also ends its connection.
    Reminder& reminder = reminders_[sessionId];
    reminder.filename = filename;
    reminder.timer = std::make_unique<QTimer>();
    reminder.timer->setSingleShot(true);
    reminder.timer->setInterval(options_.finishReminder);
    QObject::connect(reminder.timer.get(), &QTimer::timeout, this,
                     [this, sessionId] { remind(sessionId); });
    reminder.timer->start();
}

void AppDelegate::dropReminder(const std::string& sessionId) {
    reminders_.erase(sessionId);
}

// Once per session, and only for an editor that gave no sign of holding the
// file: for the others, their closing ends the session.
void AppDelegate::remind(const std::string& sessionId) {
    const auto found = reminders_.find(sessionId);
    // A missing entry means the session was closed or discarded before the timer fired.
    if (found == reminders_.end())
        return;
    const std::string filename = found->second.filename;
    // Not erased here: the timer is the sender of the running signal.
    found->second.timer->disconnect();
    if (watchers_.everHeld(sessionId))
        return;
    notify(L10n::t("notify-reminder-title", filename), L10n::t("notify-reminder-body"));
}

void AppDelegate::notify(const std::string& title, const std::string& body) {
    desktop_.notify(title, body);
}

// ---- Open flow --------------------------------------------------------------

OriginGate AppDelegate::gate() const {
    // An injected clock, when given, replaces the gate's default one.
    if (options_.now)
        return OriginGate(*trust_, *editClient_, options_.now);
    return OriginGate(*trust_, *editClient_);
}

asio::awaitable<void> AppDelegate::openFile(std::string origin, std::string objectId,
                                            std::string filename, std::string token, EditMode mode,
                                            std::optional<std::string> askingOrigin) {
    // Caught here and handled after the handler because co_await is not allowed inside a catch
    // block.
    std::exception_ptr failure;
    try {
        co_await openSteps(std::move(origin), std::move(objectId), std::move(filename),
                           std::move(token), mode, std::move(askingOrigin));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_await openFailed(failure);
}

asio::awaitable<void> AppDelegate::openSteps(std::string origin, std::string objectId,
                                             std::string filename, std::string token, EditMode mode,
                                             std::optional<std::string> askingOrigin) {
    {
        FileLocator locator = FileLocator::make(origin, objectId, filename);
        const OriginGate gate = this->gate();
        // The gate decides from the locator and the asking page's origin whether this open may
        // proceed.
        const OriginEvaluate verdict = co_await gate.evaluate(locator, askingOrigin);
        // Only enrolment asks the user; a page that needs asking gets nothing.
        if (verdict.kind == OriginEvaluate::Kind::prompt)
            co_return;
        notify(L10n::t("notify-opening-title", locator.filename), L10n::t("notify-opening-body"));
        LaunchRequest request;
        request.mode = mode;
        request.locator = std::move(locator);
        request.token = std::move(token);
        // The engine downloads and locks the file and returns the session it made.
        const SessionSnapshot snapshot = co_await engine_->handleLaunch(std::move(request));
        const std::filesystem::path file = snapshot.fileURL();
        // The watcher and reminder are set up before the menu reload, so the new session is
        // tracked even if the download failed.
        watchers_.watch(snapshot.directory, file, snapshot.state.sessionId);
        armReminder(snapshot.state.sessionId, snapshot.state.filename);
        co_await reloadMenu();
        std::error_code ignored;
        // An error while checking counts as a missing file and leads to the failure notice.
        if (std::filesystem::exists(file, ignored)) {
            openDownloaded(snapshot.state, file);
            co_return;
        }
        const std::string reason =
            snapshot.state.lastError.value_or(L10n::t("notify-file-not-downloaded"));
        DeskLog::line("could not download " + snapshot.state.logLabel() + ": " + reason);
        notify(L10n::t("notify-could-not-open-title", snapshot.state.filename), reason);
    }
}

asio::awaitable<void> AppDelegate::openFailed(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HelperError& error) {
        // A lock held elsewhere names its owner when the helper knows one.
        if (error.kind() == HelperError::Case::locked) {
            DeskLog::line("could not lock: held by " + error.owner().value_or("another client"));
            notify(L10n::t("notify-file-locked-title"),
                   error.owner() ? L10n::t("notify-locked-by", *error.owner())
                                 : L10n::t("notify-locked-other"));
        } else if (error.kind() == HelperError::Case::unauthorized) {
            DeskLog::line("ticket expired — use Edit locally again");
            notify(L10n::t("notify-ticket-expired-title"), L10n::t("notify-ticket-expired-body"));
        } else {
            DeskLog::line("could not open: " + error.description());
            notify(std::string(appTitle), error.userMessage());
        }
    } catch (const TransferCancelled&) {
        // The user stopped the download; the session waits for recovery.
        DeskLog::line("could not open: download cancelled");
    } catch (...) {
        const std::string text = textOf(failure);
        DeskLog::line("could not open: " + text);
        notify(std::string(appTitle), text);
    }
    // The menu is reloaded after every kind of failure.
    co_await reloadMenu();
}

void AppDelegate::openDownloaded(const SessionState& state, const std::filesystem::path& file) {
    // A refused file is revealed in its folder instead of opened, and the user is told why.
    if (const auto refusal = desktop_.openRefusal(file)) {
        // A downloaded program must not start by a click in the browser.
        DeskLog::line("not opening runnable file " + state.logLabel() + ": " + *refusal);
        desktop_.reveal(file);
        notify(L10n::t("notify-not-opened-title", state.filename),
               L10n::t("notify-not-opened-body"));
        return;
    }
    desktop_.openWithDefaultApp(file);
}

// ---- Enrolment flow ---------------------------------------------------------

bool AppDelegate::confirmSite(std::string_view titleKey, std::string_view actionKey,
                              const std::string& site) {
    // Shared by both enrolment questions: the title names the site, and only the second button
    // means yes.
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.message = L10n::t(titleKey, site);
    alert.informative = L10n::t("alert-site-body");
    alert.buttons = {L10n::t("alert-deny"), L10n::t(actionKey)};
    alert.defaultButton = 0; // Return denies
    // A dismissed alert returns no index and so counts as a denial.
    return desktop_.runAlert(alert) == std::optional<std::size_t>(1);
}

asio::awaitable<void> AppDelegate::enrollFromProtocol(std::string url) {
    try {
        // A URL that fails to parse throws, and the failure is only logged below.
        const EnrollRequest request = ProtocolURL::parse(url);
        // A pairing already stored for the site ends enrolment with no question.
        if (PairingMac::containsSecret(trust_->pairings(request.site), request.pairing))
            co_return;
        const SiteEvaluate verdict = gate().evaluateSite(request.site);
        // A prompt verdict means the site is not yet allowed: confirming both allows it and stores
        // the pairing.
        if (verdict.kind == SiteEvaluate::Kind::prompt) {
            DeskLog::line("setup prompt origin=" + verdict.site);
            if (!confirmSite("alert-allow-title", "alert-allow", verdict.site)) {
                DeskLog::line("setup deny origin=" + verdict.site);
                co_return;
            }
            trust_->allow(verdict.site);
            trust_->addPairing(verdict.site, request.pairing);
        } else {
            DeskLog::line("setup connect origin=" + request.site);
            if (!confirmSite("alert-connect-title", "alert-connect", request.site)) {
                DeskLog::line("setup deny origin=" + request.site);
                co_return;
            }
            trust_->addPairing(request.site, request.pairing);
        }
    } catch (const std::exception& error) {
        DeskLog::line("setup failed: " + std::string(error.what()));
    }
}

} // namespace korvanel
