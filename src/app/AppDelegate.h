#pragma once

#include "Desktop.h"
#include "EditMode.h"
#include "HTTPPerforming.h"
#include "LiveStatus.h"
#include "LocalEditClient.h"
#include "LoopbackServer.h"
#include "MainExecutor.h"
#include "OriginGate.h"
#include "OriginTrust.h"
#include "Paths.h"
#include "SessionEngine.h"
#include "TransferPacer.h"
#include "WatcherPool.h"

#include <QObject>
#include <QTimer>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvanel {

// The application controller: creates and wires every component in a fixed
// order at launch, takes launch URLs, runs the open and enrolment flows, the
// status menu and its actions, the heartbeat and the bounded shutdown.
//
// Everything here runs on the Qt main thread. Work from other threads (the
// loopback workers' open requests, the watchers' reports) becomes a
// main-thread task: a coroutine on the main executor that awaits the engine
// and resumes on the main thread. Tasks started for different events
// interleave at their awaits. Nothing blocks the main thread except the
// bounded wait for the engine's clean-up at shutdown.
class AppDelegate : public QObject {
    Q_OBJECT

  public:
    struct Options {
        // The process arguments, the program path first.
        std::vector<std::string> arguments;
        std::uint16_t loopbackPort = Paths::loopbackPort;
        std::chrono::milliseconds heartbeatInterval = std::chrono::seconds(120);
        std::chrono::milliseconds shutdownBound = std::chrono::seconds(30);
        // How long a session that nothing has shown held may go without a
        // change before the user is reminded that it keeps the file locked.
        std::chrono::milliseconds finishReminder = std::chrono::minutes(30);
        // Where the session store and the trust files live; the cache root
        // when absent.
        std::optional<std::filesystem::path> root;
        // The transport of the local-edit client; libcurl when absent.
        std::shared_ptr<HTTPPerforming> http;
        // The origin gate's clock; the system clock when absent.
        OriginGate::Clock now;
        // How often transfer progress reaches the menu and the tooltip, and
        // how long a transfer runs before it shows there.
        TransferPacing progress;
    };

    AppDelegate(Desktop& desktop, Options options);
    // Stops the loopback server, the watchers and the engine's threads before
    // anything they call back into goes away.
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Creates the components in their fixed order (store, engine, trust,
    // settings, watcher callbacks, notifications, loopback, login item,
    // status item, command-line URLs, start-up task, heartbeat). When a store
    // cannot be created, logs "cache dir failed: " and asks the desktop to
    // terminate.
    void applicationDidFinishLaunching();
    // A launch URL from the system or another instance: queued until the
    // engine exists, then enrolled in a task of its own.
    void handleGetURL(const std::string& url);
    // Another launch without a URL: show the agent's window.
    void handleReopen();
    // Stops the heartbeat, waits at most the shutdown bound for the engine's
    // final uploads and unlocks, then stops the loopback server. Runs once;
    // later calls return at once. Returns whether the clean-up finished in time.
    bool applicationWillTerminate();

    // Rebuilds the menu and the loopback counts from the engine.
    asio::awaitable<void> reloadMenu();
    asio::awaitable<void> enrollFromProtocol(std::string url);
    asio::awaitable<void> openFile(std::string origin, std::string objectId, std::string filename,
                                   std::string token, EditMode mode,
                                   std::optional<std::string> askingOrigin);
    // Performs a chosen menu item.
    void perform(const MenuItem& item);
    void notify(const std::string& title, const std::string& body);

    const std::vector<std::string>& pendingURLs() const { return pendingURLs_; }
    const std::shared_ptr<LiveStatus>& liveStatus() const { return liveStatus_; }
    SessionEngine* engine() const { return engine_.get(); }
    const std::shared_ptr<OriginTrust>& trust() const { return trust_; }
    LoopbackServer* loopback() const { return loopback_.get(); }
    WatcherPool& watchers() { return watchers_; }
    const QTimer* heartbeat() const { return heartbeat_.get(); }
    MainExecutor mainExecutor() const { return main_.executor(); }

  signals:
    // A main-thread task ended ("startup", "open", "enroll", "heartbeat",
    // "change", "close", "menu"); for tests and diagnostics.
    void taskEnded(const QString& task);

  private:
    void launchFailed(const std::exception& error);
    void wireWatchers();
    void startLoopback();
    void scheduleHeartbeat();
    asio::awaitable<void> startupTask();
    asio::awaitable<void> sessionChanged(std::string sessionId);
    asio::awaitable<void> sessionClosed(std::string sessionId);
    asio::awaitable<void> heartbeatTick();
    // Starts a main-thread task; `name` is reported by taskEnded.
    void startTask(const char* name, asio::awaitable<void> task);
    // Posts a main-thread task from any thread.
    void postTask(const char* name, std::function<asio::awaitable<void>()> makeTask);

    // The open flow's steps; every failure is thrown to openFile.
    asio::awaitable<void> openSteps(std::string origin, std::string objectId, std::string filename,
                                    std::string token, EditMode mode,
                                    std::optional<std::string> askingOrigin);
    asio::awaitable<void> openFailed(std::exception_ptr failure);
    // Opens a downloaded file unless it would run; then reveals it instead.
    void openDownloaded(const SessionState& state, const std::filesystem::path& file);
    bool confirmSite(std::string_view titleKey, std::string_view actionKey,
                     const std::string& site);
    OriginGate gate() const;

    asio::awaitable<void> showInFolder(std::string sessionId);
    asio::awaitable<void> openLocal(std::string sessionId);
    asio::awaitable<void> saveCopy(std::string sessionId);
    asio::awaitable<void> retryUpload(std::string sessionId);
    asio::awaitable<void> discardSession(std::string sessionId);
    asio::awaitable<void> finishEditing(std::string sessionId);
    asio::awaitable<void> openWith(std::string sessionId, std::string applicationId);
    asio::awaitable<void> cancelTransfer(std::string sessionId);
    // The pacer's hand-over on the main thread: the transfers to show now.
    void showTransfers(const std::vector<TransferActivity>& shown);
    // Adds "Open With" to the entries of open sessions whose file may be
    // handed to an application.
    void addOpenWith(MenuModel& menu, const std::vector<SessionSnapshot>& sessions);

    // The one-time reminder of a watched session: (re)started at open and at
    // every change, dropped when it fired or the session ended.
    void armReminder(const std::string& sessionId, const std::string& filename);
    void dropReminder(const std::string& sessionId);
    void remind(const std::string& sessionId);

    Desktop& desktop_;
    Options options_;
    // Main-thread tasks and the work other threads hand to the main thread.
    MainQueue main_;

    std::shared_ptr<LiveStatus> liveStatus_ = std::make_shared<LiveStatus>();
    // The engine's strand runs on this context's thread. Declared before the
    // transport, whose transfers still complete onto it when it goes away.
    asio::io_context engineContext_;
    std::shared_ptr<HTTPPerforming> http_;
    std::optional<LocalEditClient> editClient_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> engineWork_;
    std::thread engineThread_;
    // Created before the engine, whose transfer hook holds it until the
    // transport has gone.
    std::shared_ptr<TransferPacer> pacer_;
    std::vector<TransferActivity> transfers_; // as the pacer last handed them over
    std::unique_ptr<SessionEngine> engine_;
    std::shared_ptr<OriginTrust> trust_;
    bool settings_ = false;
    WatcherPool watchers_;
    std::unique_ptr<LoopbackServer> loopback_;
    std::unique_ptr<QTimer> heartbeat_;
    std::vector<std::string> pendingURLs_;
    bool terminated_ = false;
    struct Reminder {
        std::unique_ptr<QTimer> timer;
        std::string filename;
    };
    std::map<std::string, Reminder> reminders_;
};

} // namespace korvanel
