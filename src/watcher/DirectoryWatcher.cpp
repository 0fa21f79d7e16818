#include "DirectoryWatcher.h"

#include "EditorLockFiles.h"

#include <algorithm>
#include <sys/inotify.h>
#include <system_error>

#include <asio/post.hpp>

namespace korvanel {

namespace {

// Everything that changes the session directory's entries or the directory
// itself; reading a file (as the engine does to hash it) is not a change.
constexpr std::uint32_t directoryEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE |
                                          IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                          IN_MOVE_SELF | IN_ONLYDIR;
// Writes, size and attribute changes (a new hard link shows as an attribute
// change), rename and delete of the file itself. The kernel adds IN_IGNORED
// when it drops the watch, and the hub IN_Q_OVERFLOW when events were lost.
constexpr std::uint32_t changeEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF |
                                       IN_DELETE_SELF | IN_IGNORED | IN_Q_OVERFLOW;
// The holders of a file can only appear through an open and only all go
// through a close (the kernel reports the close when the last reference to an
// open file goes, at exit too); after any of these the next tick scans again.
constexpr std::uint32_t holderEvents =
    IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_IGNORED | IN_Q_OVERFLOW;
constexpr std::uint32_t fileEvents = (changeEvents | holderEvents) & ~(IN_IGNORED | IN_Q_OVERFLOW);

// The shortest gap between a watcher's first tick and its first tick on the
// pool's grid, as a share of the tick: 0.4 ticks. With the agent's timing every
// gap (0.4 to 1.4 ticks) stays below the debounce (1.5 ticks), so a change
// seen by the poll always falls into the burst that inotify already reported.
DirectoryWatcher::Clock::duration shortestGap(DirectoryWatcher::Clock::duration tick) {
    return tick * 2 / 5;
}
constexpr int emptyTicksForClose = 2;

std::optional<std::filesystem::file_time_type> modificationTime(const std::filesystem::path& file) {
    std::error_code error;
    const auto time = std::filesystem::last_write_time(file, error);
    if (error) {
        return std::nullopt;
    }
    return time;
}

// The first whole tick of the pool's clock at or after `at` (never before
// `epoch`).
DirectoryWatcher::Clock::time_point onGrid(DirectoryWatcher::Clock::time_point epoch,
                                           DirectoryWatcher::Clock::duration tick,
                                           DirectoryWatcher::Clock::time_point at) {
    const auto since = std::max(at - epoch, DirectoryWatcher::Clock::duration::zero());
    return epoch + (since + tick - DirectoryWatcher::Clock::duration(1)) / tick * tick;
}

} // namespace

DirectoryWatcher::DirectoryWatcher(Shared shared, Callback onChange, Callback onClose)
    : shared_(std::move(shared)), strand_(asio::make_strand(shared_.executor)), poll_(strand_),
      debounce_(strand_), rearm_(strand_), directoryToken_(shared_.hub->newToken()),
      fileToken_(shared_.hub->newToken()), onChange_(std::move(onChange)),
      onClose_(std::move(onClose)) {}

DirectoryWatcher::~DirectoryWatcher() {
    detach();
}

void DirectoryWatcher::start(const std::filesystem::path& directory,
                             const std::filesystem::path& file, const std::string& sessionId) {
    // These fields are written before the first watch exists, so every
    // handler that can run sees them complete.
    directory_ = directory;
    file_ = file;
    sessionId_ = sessionId;
    lastModified_ = modificationTime(file_);
    shared_.openers->add(fileToken_, file_);
    {
        std::lock_guard lock(lifeMutex_);
        running_ = true;
        startDirectoryWatch();
        startFileWatch();
    }
    asio::post(strand_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->startPoll();
        }
    });
}

void DirectoryWatcher::stop() {
    if (detach()) {
        asio::post(strand_, [self = shared_from_this()] { self->releaseOnStrand(); });
    }
}

// Ends the watch for every handler, queued or not: they all check `running_`.
// It is cleared before the lock is taken, so that a report queued behind the
// callback under way finds it cleared; the lock then waits for that callback.
// Returns whether it was running.
bool DirectoryWatcher::detach() {
    const bool wasRunning = running_.exchange(false);
    std::lock_guard lock(lifeMutex_);
    if (!wasRunning) {
        return false;
    }
    shared_.hub->remove(directoryToken_);
    shared_.hub->remove(fileToken_);
    shared_.openers->remove(fileToken_);
    return true;
}

void DirectoryWatcher::releaseOnStrand() {
    poll_.cancel();
    debounce_.cancel();
    rearm_.cancel();
    ++debounceRound_;
    ++rearmRound_;
    seenOpener_ = false;
    emptyTicks_ = 0;
}

void DirectoryWatcher::startDirectoryWatch() {
    const std::string name = file_.filename().string();
    directoryWatched_ = shared_.hub->add(
        directoryToken_, directory_, directoryEvents,
        [weak = weak_from_this(), strand = strand_, name](std::uint32_t, std::string_view entry) {
            // The directory also holds the session's state file, which the
            // engine rewrites after every change report; counting it would
            // report a change every 1.5 seconds for ever. Only the working
            // file's entry and the directory itself are changes; any other
            // entry may be an editor's lock or swap file coming or going.
            const bool change = entry.empty() || entry == name;
            const bool lockFiles = entry != name;
            asio::post(strand, [weak, change, lockFiles] {
                auto self = weak.lock();
                if (!self || !self->running_) {
                    return;
                }
                self->lockFilesMayHaveChanged_ = self->lockFilesMayHaveChanged_ || lockFiles;
                if (change) {
                    self->schedule();
                }
            });
        });
}

// Called by `start` on the caller's thread, while events of the new watch may
// already be handled on the strand: the flags are atomic, and `fileWatched_`
// is set before the watch exists so that an IN_IGNORED is never overwritten.
void DirectoryWatcher::startFileWatch() {
    holdersMayHaveChanged_ = true;
    fileWatched_ = true;
    const bool watched = shared_.hub->add(
        fileToken_, file_, fileEvents,
        [weak = weak_from_this(), strand = strand_](std::uint32_t mask, std::string_view) {
            asio::post(strand, [weak, mask] {
                if (auto self = weak.lock()) {
                    self->onFileEvent(mask);
                }
            });
        });
    if (!watched) {
        fileWatched_ = false;
    }
}

void DirectoryWatcher::onFileEvent(std::uint32_t mask) {
    if (!running_) {
        return;
    }
    if ((mask & holderEvents) != 0) {
        holdersMayHaveChanged_ = true;
    }
    if ((mask & IN_IGNORED) != 0) {
        fileWatched_ = false;
    }
    // Opening and reading the file, as the engine does to hash it, is no change.
    if ((mask & changeEvents) != 0) {
        schedule();
    }
    if ((mask & (IN_MOVE_SELF | IN_DELETE_SELF)) != 0) {
        rearmFileWatch();
    }
}

// After a rename or delete the watch follows the old file; a saving editor
// has usually put the new one in place a moment later.
void DirectoryWatcher::rearmFileWatch() {
    const std::uint64_t round = ++rearmRound_;
    rearm_.expires_after(shared_.timing.rearm);
    rearm_.async_wait([weak = weak_from_this(), round](const asio::error_code& error) {
        if (auto self = weak.lock(); self && !error && round == self->rearmRound_) {
            self->reopenFileWatch();
        }
    });
}

void DirectoryWatcher::reopenFileWatch() {
    std::lock_guard lock(lifeMutex_);
    if (!running_) {
        return;
    }
    shared_.hub->remove(fileToken_);
    // A file that is not back yet stays without a watch; the poll goes on.
    startFileWatch();
}

void DirectoryWatcher::startPoll() {
    if (!running_) {
        return;
    }
    poll_.expires_at(Clock::now() + shared_.timing.tick);
    waitForTick();
}

void DirectoryWatcher::waitForTick() {
    poll_.async_wait([weak = weak_from_this()](const asio::error_code& error) {
        if (auto self = weak.lock()) {
            self->onTick(error);
        }
    });
}

void DirectoryWatcher::onTick(const asio::error_code& error) {
    if (error || !running_) {
        return;
    }
    const Clock::time_point tick = poll_.expiry();
    // A time that cannot be read counts as unchanged, so a file that goes
    // away is no change, while one that appears is.
    auto current = modificationTime(file_);
    if (!current) {
        current = lastModified_;
    }
    if (current != lastModified_) {
        lastModified_ = current;
        schedule();
    }
    checkClosed(tick);
    // From the second tick on, every watcher of the pool ticks on the same
    // whole seconds (one wake-up and one holder scan for all of them). A tick
    // that ran late does not make up the ones it missed.
    const auto next = std::max(tick + shortestGap(shared_.timing.tick), Clock::now());
    poll_.expires_at(onGrid(shared_.epoch, shared_.timing.tick, next));
    waitForTick();
}

void DirectoryWatcher::checkClosed(Clock::time_point tick) {
    // Without a watch on the file nothing tells of opens and closes, so every
    // tick scans; with one, only a tick after an open or close does.
    if (!fileWatched_ || holdersMayHaveChanged_) {
        holdersMayHaveChanged_ = false;
        held_ = shared_.openers->held(fileToken_, tick);
    }
    // Editors that read the document and let go of it may keep a lock or swap
    // file beside it instead. Those come and go with directory events, but a
    // swap file's owner can die without one, so a lock file that was found is
    // checked again on every tick.
    if (!directoryWatched_ || lockFilesMayHaveChanged_ || lockFileHeld_) {
        lockFilesMayHaveChanged_ = false;
        lockFileHeld_ = EditorLockFiles::held(file_);
    }
    if (held_ || lockFileHeld_) {
        everHeld_ = true;
        seenOpener_ = true;
        emptyTicks_ = 0;
        return;
    }
    if (!seenOpener_) {
        return;
    }
    if (++emptyTicks_ >= emptyTicksForClose) {
        seenOpener_ = false;
        emptyTicks_ = 0;
        deliver(onClose_);
    }
}

void DirectoryWatcher::schedule() {
    const std::uint64_t round = ++debounceRound_;
    debounce_.expires_after(shared_.timing.debounce);
    debounce_.async_wait([weak = weak_from_this(), round](const asio::error_code& error) {
        // An expiry already queued when the debounce was pushed back carries
        // an old round and is dropped.
        if (auto self = weak.lock(); self && !error && round == self->debounceRound_) {
            self->deliver(self->onChange_);
        }
    });
}

void DirectoryWatcher::deliver(const Callback& callback) {
    std::lock_guard lock(lifeMutex_);
    if (running_ && callback) {
        callback(sessionId_);
    }
}

} // namespace korvanel
