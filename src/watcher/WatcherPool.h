#pragma once

#include "DirectoryWatcher.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace korvanel {

// One `DirectoryWatcher` per session id. The whole pool shares one inotify
// descriptor, one poll clock (one wake-up and one pass over the process table
// per tick, whatever the number of sessions) and one executor: its own
// single thread, or one the caller passes in. `watch` and `unwatch` are
// called from one thread, the shell's main thread; `onChange` and `onClose`
// are called on a watcher's strand, never on that thread.
class WatcherPool {
  public:
    using Callback = DirectoryWatcher::Callback;

    // Runs the watchers on a thread of the pool's own.
    explicit WatcherPool(DirectoryWatcher::Timing timing = {});
    // Runs the watchers on `executor`, which must be backed by an io_context.
    explicit WatcherPool(asio::any_io_executor executor, DirectoryWatcher::Timing timing = {});
    ~WatcherPool();
    WatcherPool(const WatcherPool&) = delete;
    WatcherPool& operator=(const WatcherPool&) = delete;

    // Starts watching `file` in `directory` for `sessionId`, replacing the
    // session's previous watcher, which never calls back afterwards.
    void watch(const std::filesystem::path& directory, const std::filesystem::path& file,
               const std::string& sessionId);
    // Stops and forgets the session's watcher: no report of it starts once
    // this is called, and one under way is waited for. Nothing happens for
    // an id that is not watched.
    void unwatch(const std::string& sessionId);

    // Whether the session's file was ever found held (by another process's
    // descriptor or mapping, or by an editor's lock or swap file) since it is
    // watched; false for an id that is not watched. An editor that never
    // keeps any of these lets the session run until the user ends it.
    bool everHeld(const std::string& sessionId) const;

    // Whether `file` is held right now, by any of the signals above.
    static bool heldNow(const std::filesystem::path& file);

    // Replace the callbacks; initially they do nothing. They may be set at
    // any time, and must not block on the thread that calls `unwatch`.
    void onChange(Callback callback);
    void onClose(Callback callback);

  private:
    struct Callbacks {
        std::mutex mutex;
        Callback onChange;
        Callback onClose;
    };
    static Callback forward(std::weak_ptr<Callbacks> callbacks, Callback Callbacks::*which);

    // Declared first so that it outlives everything that runs on it.
    std::unique_ptr<asio::io_context> ownContext_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning_;
    std::thread thread_;

    DirectoryWatcher::Shared shared_;
    std::shared_ptr<Callbacks> callbacks_ = std::make_shared<Callbacks>();
    std::unordered_map<std::string, std::shared_ptr<DirectoryWatcher>> watchers_;
};

} // namespace korvanel
