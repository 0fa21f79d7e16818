#pragma once

#include "InotifyHub.h"
#include "OpenerScanner.h"
#include "Paths.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

namespace korvanel {

// Watches one session's working file and reports, with its session id, a
// change one debounce (1.5 seconds) after the last of a burst of signals, and
// the editor's closing of the file. Three sources feed the change report: an
// inotify watch on the session directory (events about the working file's
// name), one on the file itself (re-armed 0.25 seconds after a rename or
// delete, because the watch stays with the old file), and a poll of the
// modification time every tick (1 second). The times are those of the default
// `Timing`. After each poll tick the watcher asks which other processes hold the
// file open (through a descriptor or a memory mapping), and whether an
// editor keeps its lock or swap file for it in the directory: once either was
// seen, two ticks in a row without any report the close. The answer is scanned afresh only after
// the file watch told of an open or a close, or while there is no file watch; otherwise it cannot
// have changed.
//
// All handlers of a watcher run one at a time on its own strand, and the
// callbacks are called there. Once `stop` is called, or the watcher is gone,
// no callback starts any more. `start` and `stop` are called from one thread
// (the shell's main thread); the watcher must be owned by a shared_ptr.
class DirectoryWatcher : public std::enable_shared_from_this<DirectoryWatcher> {
  public:
    using Callback = std::function<void(const std::string& sessionId)>;
    using Clock = std::chrono::steady_clock;

    // The watcher's three durations. The agent keeps the defaults; tests
    // shorten them. With a debounce shorter than 1.4 ticks, a change that the
    // poll sees late may be reported twice.
    struct Timing {
        Clock::duration tick = std::chrono::seconds(1); // the poll
        Clock::duration debounce = std::chrono::nanoseconds(Paths::debounceNs);
        Clock::duration rearm = std::chrono::milliseconds(250); // the file watch after a rename
    };

    // What the watchers of one pool share: the executor their strands run
    // on, the one inotify descriptor, the holder scan, the instant from which
    // their poll ticks count whole ticks (so that all watchers tick together
    // and one scan serves them all), and the timing.
    struct Shared {
        asio::any_io_executor executor;
        std::shared_ptr<InotifyHub> hub;
        std::shared_ptr<OpenerScanner> openers;
        Clock::time_point epoch;
        Timing timing;
    };

    // The callbacks are called on the watcher's strand and must not block on
    // the thread that calls `stop`.
    DirectoryWatcher(Shared shared, Callback onChange, Callback onClose);
    ~DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    // Starts the three sources; each that cannot be set up is simply missing
    // (the poll always runs). The first poll tick comes one tick later, the
    // next ones on the whole ticks of the pool's clock, the first of them
    // between 0.4 and 1.4 ticks after that. Called once.
    void start(const std::filesystem::path& directory, const std::filesystem::path& file,
               const std::string& sessionId);

    // Releases all sources and resets the close detection. No callback starts
    // once it is called, and one under way is waited for.
    void stop();

    // Whether any tick since `start` has found the file held, by a process or
    // an editor's lock file. May be called from any thread.
    bool everHeld() const { return everHeld_; }

  private:
    bool detach();
    void startDirectoryWatch();
    void startFileWatch();
    void startPoll();
    void onFileEvent(std::uint32_t mask);
    void rearmFileWatch();
    void reopenFileWatch();
    void waitForTick();
    void onTick(const asio::error_code& error);
    void checkClosed(Clock::time_point tick);
    void schedule();
    void releaseOnStrand();
    void deliver(const Callback& callback);

    const Shared shared_;
    asio::strand<asio::any_io_executor> strand_;
    asio::steady_timer poll_;
    asio::steady_timer debounce_;
    asio::steady_timer rearm_;
    const std::uint64_t directoryToken_;
    const std::uint64_t fileToken_;
    const Callback onChange_;
    const Callback onClose_;

    // Set by `start` before any handler can run, read-only afterwards.
    std::filesystem::path directory_;
    std::filesystem::path file_;
    std::string sessionId_;

    // Touched only on the strand, and by `start` before the first handler.
    std::optional<std::filesystem::file_time_type> lastModified_;
    bool held_ = false;                   // what the last holder scan found
    bool lockFileHeld_ = false;           // what the last look for editor lock files found
    bool lockFilesMayHaveChanged_ = true; // an entry of the directory came or went since
    std::atomic<bool> directoryWatched_{false};
    std::atomic<bool> everHeld_{false};
    // Also set when the file watch is armed, which `start` does on its thread.
    std::atomic<bool> fileWatched_{false};          // the file watch exists
    std::atomic<bool> holdersMayHaveChanged_{true}; // an open or close since the last scan
    bool seenOpener_ = false;
    int emptyTicks_ = 0;
    std::uint64_t debounceRound_ = 0; // tells a stale debounce expiry from the current one
    std::uint64_t rearmRound_ = 0;

    // Serialises stopping with callbacks and with re-arming the file watch.
    std::mutex lifeMutex_;
    std::atomic<bool> running_{false};
};

} // namespace korvanel
