#include "DownloadDigest.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <unistd.h>

namespace korvanel {

namespace {

// The thread reads back this much at a time, and the writer wakes it no more
// often than once per this much written.
constexpr off_t chunkBytes = 256 * 1024;

} // namespace

DownloadDigest::DownloadDigest(int fd) : fd_(fd), thread_([this] { run(); }) {}

DownloadDigest::~DownloadDigest() {
    stop();
}

void DownloadDigest::written(off_t bytes) {
    if (bytes - announced_ < chunkBytes) {
        return;
    }
    announced_ = bytes;
    {
        std::lock_guard lock(mutex_);
        written_ = bytes;
    }
    wake_.notify_one();
}

std::string DownloadDigest::finish(off_t bytes) {
    {
        std::lock_guard lock(mutex_);
        written_ = bytes;
        complete_ = true;
    }
    wake_.notify_one();
    thread_.join();
    if (error_) {
        std::rethrow_exception(error_);
    }
    return digest_.finish();
}

void DownloadDigest::stop() {
    if (!thread_.joinable()) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void DownloadDigest::run() {
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunkBytes);
    try {
        for (;;) {
            off_t end = 0;
            bool last = false;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] {
                    return stopping_ || complete_ || written_ - hashed_ >= chunkBytes;
                });
                if (stopping_) {
                    return;
                }
                end = written_;
                last = complete_;
            }
            hashUpTo(end, buffer.get());
            if (last) {
                return;
            }
        }
    } catch (...) {
        error_ = std::current_exception();
    }
}

void DownloadDigest::hashUpTo(off_t end, char* buffer) {
    while (hashed_ < end) {
        const auto want = static_cast<size_t>(std::min(chunkBytes, end - hashed_));
        const ssize_t n = ::pread(fd_, buffer, want, hashed_);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw std::system_error(n < 0 ? errno : EIO, std::generic_category(),
                                    "cannot read back the download to hash it");
        }
        digest_.update(buffer, static_cast<size_t>(n));
        hashed_ += n;
    }
}

} // namespace korvanel
