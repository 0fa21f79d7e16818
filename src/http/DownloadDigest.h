#pragma once

#include "FileHash.h"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace korvanel {

// The SHA-256 of a file that another thread is writing from its start, piece
// by piece. The writer hashes the first `inlineBytes` itself, as it writes
// them: for a file of a few mebibytes that costs less than starting a thread,
// waking it and waiting at the end for what it has not yet read. Past that,
// a thread of its own takes over, since hashing costs about as much as
// receiving and writing the bytes together and on the receiving thread it
// held a large download up. The thread reads the bytes back from the file
// while they are still in memory.
class DownloadDigest {
  public:
    static constexpr off_t defaultInlineBytes = 4 << 20;

    // Does not take `fd`, which must stay open until `finish` returns or the
    // digest is gone.
    explicit DownloadDigest(int fd, off_t inlineBytes = defaultInlineBytes);
    // Stops the thread; a digest not finished is dropped.
    ~DownloadDigest();
    DownloadDigest(const DownloadDigest&) = delete;
    DownloadDigest& operator=(const DownloadDigest&) = delete;

    // The `size` bytes at `data` were written at the file's end. Called by
    // the writer only; never throws: a failure comes out of `finish`.
    void written(const char* data, std::size_t size);
    // Waits until everything written is hashed and returns the digest as 64
    // lower-case hexadecimal digits. Called once, by the writer. Throws
    // std::system_error when the file cannot be read back, and
    // std::runtime_error when the digest fails.
    std::string finish();

  private:
    void hashInline(const char* data, std::size_t size);
    void startThread();
    void run();
    void hashUpTo(off_t end, char* buffer);
    void stop();

    const int fd_;
    const off_t inlineBytes_;
    off_t total_ = 0;     // writer only: the bytes written so far
    off_t announced_ = 0; // writer only: what the thread was last told
    // The writer's until the thread starts, then the thread's until it is
    // joined.
    off_t hashed_ = 0;
    FileHash::Sha256 digest_;
    std::exception_ptr writerError_; // writer only
    std::exception_ptr threadError_; // the thread only, until it is joined

    std::mutex mutex_;
    std::condition_variable wake_;
    off_t written_ = 0;     // guarded by mutex_
    bool complete_ = false; // guarded by mutex_: `written_` is the whole file
    bool stopping_ = false; // guarded by mutex_

    std::thread thread_; // started by the writer once the file passes `inlineBytes_`
};

} // namespace korvanel
