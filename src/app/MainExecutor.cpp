#include "MainExecutor.h"

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <sys/eventfd.h>
#include <unistd.h>

namespace korvanel {

namespace detail {

MainQueueState::MainQueueState() : eventFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (eventFd_ < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

MainQueueState::~MainQueueState() {
    ::close(eventFd_);
}

void MainQueueState::post(std::unique_ptr<MainWork> work) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            wake = queue_.empty();
            queue_.push_back(std::move(work));
        }
    }
    // A closed queue's work is destroyed here, outside the lock, in case its
    // destruction posts again. The eventfd outlives every executor, so the
    // wake-up is safe even when the owner has just closed the queue.
    if (wake) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(eventFd_, &one, sizeof one);
    }
}

MainQueueState::Batch MainQueueState::take() {
    // Read before taking: a post in between leaves a spare wake-up, never a
    // queued item without one.
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(eventFd_, &count, sizeof count);
    Batch batch;
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
    return batch;
}

MainQueueState::Batch MainQueueState::close() {
    Batch batch;
    std::lock_guard lock(mutex_);
    closed_ = true;
    batch.swap(queue_);
    return batch;
}

bool MainQueueState::closed() {
    std::lock_guard lock(mutex_);
    return closed_;
}

} // namespace detail

MainQueue::MainQueue()
    : state_(std::make_shared<detail::MainQueueState>()),
      notifier_(state_->eventFd(), QSocketNotifier::Read) {
    QObject::connect(&notifier_, &QSocketNotifier::activated, [this] { runQueued(); });
}

MainQueue::~MainQueue() {
    close();
}

void MainQueue::close() {
    notifier_.setEnabled(false);
    // Destroyed here, on the main thread, after the lock is released.
    detail::MainQueueState::Batch dropped = state_->close();
}

void MainQueue::runQueued() {
    // The work may close this queue or even destroy it: from here on only
    // the shared state is used, and work still in the batch after a close is
    // dropped rather than run.
    const std::shared_ptr<detail::MainQueueState> state = state_;
    detail::MainQueueState::Batch batch = state->take();
    while (!batch.empty() && !state->closed()) {
        const std::unique_ptr<detail::MainWork> work = std::move(batch.front());
        batch.pop_front();
        work->run();
    }
}

} // namespace korvanel
