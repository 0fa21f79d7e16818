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

DownloadDigest::DownloadDigest(int fd, off_t inlineBytes) : fd_(fd), inlineBytes_(inlineBytes) {}

DownloadDigest::~DownloadDigest() {
    stop();
}

void DownloadDigest::written(const char* data, std::size_t size) {
    total_ += static_cast<off_t>(size);
    if (writerError_) {
        return;
    }
    if (!thread_.joinable() && total_ > inlineBytes_) {
        startThread();
    }
    if (!thread_.joinable()) {
        hashInline(data, size);
        return;
    }
    if (total_ - announced_ < chunkBytes) {
        return;
    }
    announced_ = total_;
    {
        std::lock_guard lock(mutex_);
        written_ = total_;
    }
    wake_.notify_one();
}

void DownloadDigest::hashInline(const char* data, std::size_t size) {
    try {
        digest_.update(data, size);
        hashed_ += static_cast<off_t>(size);
    } catch (...) {
        writerError_ = std::current_exception();
    }
}

// The thread reads on from where the writer stopped hashing; the piece that
// crossed the limit is in the file already.
void DownloadDigest::startThread() {
    announced_ = hashed_;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // Nothing started: the writer goes on hashing.
    }
}

std::string DownloadDigest::finish() {
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            written_ = total_;
            complete_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    for (const auto& error : {writerError_, threadError_}) {
        if (error) {
            std::rethrow_exception(error);
        }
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
        threadError_ = std::current_exception();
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
