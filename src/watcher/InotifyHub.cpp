#include "InotifyHub.h"

#include <algorithm>
#include <cstring>
#include <sys/inotify.h>

#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

namespace korvanel {

std::shared_ptr<InotifyHub> InotifyHub::create(const asio::any_io_executor& executor) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    std::shared_ptr<InotifyHub> hub(new InotifyHub(executor, fd));
    if (fd >= 0) {
        asio::post(hub->strand_, [hub] { hub->read(); });
    }
    return hub;
}

InotifyHub::InotifyHub(const asio::any_io_executor& executor, int fd)
    : strand_(asio::make_strand(executor)), descriptor_(strand_), fd_(fd), closed_(fd < 0) {
    if (fd >= 0) {
        descriptor_.assign(fd);
    }
}

bool InotifyHub::add(std::uint64_t token, const std::filesystem::path& path, std::uint32_t mask,
                     Handler handler) {
    std::lock_guard lock(mutex_);
    removeLocked(token);
    if (closed_) {
        return false;
    }
    // Several tokens may watch one inode; IN_MASK_ADD keeps what the others
    // asked for instead of replacing it.
    const int wd = ::inotify_add_watch(fd_, path.c_str(), mask | IN_MASK_ADD);
    if (wd < 0) {
        return false;
    }
    subscribers_[wd].push_back({token, std::move(handler)});
    watchOf_[token] = wd;
    return true;
}

void InotifyHub::remove(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    removeLocked(token);
}

void InotifyHub::removeLocked(std::uint64_t token) {
    const auto watch = watchOf_.find(token);
    if (watch == watchOf_.end()) {
        return;
    }
    const int wd = watch->second;
    watchOf_.erase(watch);
    auto& list = subscribers_[wd];
    std::erase_if(list, [token](const Subscriber& s) { return s.token == token; });
    if (list.empty()) {
        subscribers_.erase(wd);
        // The kernel answers with IN_IGNORED for this watch; the read loop
        // finds no subscriber for it any more and drops it.
        ::inotify_rm_watch(fd_, wd);
    }
}

void InotifyHub::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        subscribers_.clear();
        watchOf_.clear();
    }
    // The descriptor object belongs to the strand; closing it there cancels
    // the pending read, which then ends the loop.
    asio::post(strand_, [self = shared_from_this()] {
        asio::error_code ignored;
        self->descriptor_.close(ignored);
    });
}

void InotifyHub::read() {
    descriptor_.async_read_some(
        asio::buffer(buffer_),
        asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& error,
                                                                 std::size_t length) {
            // A failed read (the descriptor closed) ends the loop; the
            // watchers keep their poll.
            if (!error) {
                self->dispatch(length);
                self->read();
            }
        }));
}

void InotifyHub::dispatch(std::size_t length) {
    std::size_t offset = 0;
    while (offset + sizeof(inotify_event) <= length) {
        inotify_event event;
        std::memcpy(&event, buffer_.data() + offset, sizeof event);
        const char* nameStart = buffer_.data() + offset + sizeof event;
        offset += sizeof event + event.len;
        // The name is padded with NULs up to `len`.
        const std::string_view name(nameStart,
                                    event.len == 0 ? 0 : ::strnlen(nameStart, event.len));
        deliver(event.wd, event.mask, name);
    }
}

void InotifyHub::deliver(int wd, std::uint32_t mask, std::string_view name) {
    // Handlers run under the lock so that a token removed meanwhile is never
    // called; they only pass the event on, and never call back into the hub.
    std::lock_guard lock(mutex_);
    // The kernel's queue overflowed and events were lost: everybody hears of it.
    if ((mask & IN_Q_OVERFLOW) != 0) {
        for (const auto& [watch, subscribers] : subscribers_) {
            for (const Subscriber& subscriber : subscribers) {
                subscriber.handler(mask, {});
            }
        }
        return;
    }
    const auto found = subscribers_.find(wd);
    if (found == subscribers_.end()) {
        return;
    }
    for (const Subscriber& subscriber : found->second) {
        subscriber.handler(mask, name);
    }
    // The kernel dropped the watch (its file was deleted, or its file system
    // unmounted); the tokens on it watch nothing now.
    if ((mask & IN_IGNORED) != 0) {
        for (const Subscriber& subscriber : found->second) {
            watchOf_.erase(subscriber.token);
        }
        subscribers_.erase(found);
    }
}

} // namespace korvanel
