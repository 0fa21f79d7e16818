#include "WatcherPool.h"

#include "EditorLockFiles.h"
#include "FileOpeners.h"

namespace korvanel {

namespace {

DirectoryWatcher::Shared makeShared(const asio::any_io_executor& executor,
                                    const DirectoryWatcher::Timing& timing) {
    return {executor, InotifyHub::create(executor), std::make_shared<OpenerScanner>(),
            DirectoryWatcher::Clock::now(), timing};
}

} // namespace

WatcherPool::WatcherPool(DirectoryWatcher::Timing timing)
    : ownContext_(std::make_unique<asio::io_context>(1)) {
    keepRunning_.emplace(ownContext_->get_executor());
    shared_ = makeShared(ownContext_->get_executor(), timing);
    thread_ = std::thread([context = ownContext_.get()] {
        // A callback that throws must not end the watching of every session.
        for (;;) {
            try {
                context->run();
                return;
            } catch (...) {
            }
        }
    });
}

WatcherPool::WatcherPool(asio::any_io_executor executor, DirectoryWatcher::Timing timing)
    : shared_(makeShared(executor, timing)) {}

WatcherPool::~WatcherPool() {
    for (auto& [id, watcher] : watchers_) {
        watcher->stop();
    }
    watchers_.clear();
    shared_.hub->close();
    if (ownContext_) {
        keepRunning_.reset();
        ownContext_->stop();
        thread_.join();
    }
}

void WatcherPool::watch(const std::filesystem::path& directory, const std::filesystem::path& file,
                        const std::string& sessionId) {
    unwatch(sessionId);
    auto watcher =
        std::make_shared<DirectoryWatcher>(shared_, forward(callbacks_, &Callbacks::onChange),
                                           forward(callbacks_, &Callbacks::onClose));
    watcher->start(directory, file, sessionId);
    watchers_.emplace(sessionId, std::move(watcher));
}

void WatcherPool::unwatch(const std::string& sessionId) {
    const auto found = watchers_.find(sessionId);
    if (found != watchers_.end()) {
        found->second->stop();
        watchers_.erase(found);
    }
}

bool WatcherPool::everHeld(const std::string& sessionId) const {
    const auto found = watchers_.find(sessionId);
    return found != watchers_.end() && found->second->everHeld();
}

bool WatcherPool::heldNow(const std::filesystem::path& file) {
    return !FileOpeners::foreignPids(file).empty() || EditorLockFiles::held(file);
}

void WatcherPool::onChange(Callback callback) {
    std::lock_guard lock(callbacks_->mutex);
    callbacks_->onChange = std::move(callback);
}

void WatcherPool::onClose(Callback callback) {
    std::lock_guard lock(callbacks_->mutex);
    callbacks_->onClose = std::move(callback);
}

// A watcher's callback that holds the pool's callbacks weakly and calls the
// one current at the time of the report.
WatcherPool::Callback WatcherPool::forward(std::weak_ptr<Callbacks> callbacks,
                                           Callback Callbacks::*which) {
    return [callbacks = std::move(callbacks), which](const std::string& sessionId) {
        const auto alive = callbacks.lock();
        if (!alive) {
            return;
        }
        Callback current;
        {
            std::lock_guard lock(alive->mutex);
            current = (*alive).*which;
        }
        if (current) {
            current(sessionId);
        }
    };
}

} // namespace korvanel
