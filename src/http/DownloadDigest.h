#pragma once

#include "FileHash.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>

namespace korvanel {

// The SHA-256 of a file that another thread is still writing, taken on a
// thread of its own: hashing costs about as much as receiving and writing the
// bytes together, and on the receiving thread it held the download up. The
// writer says how far the file is written; the digest reads those bytes back
// while they are still in memory.
class DownloadDigest {
  public:
    // Does not take `fd`, which must stay open until `finish` returns or the
    // digest is gone. Throws std::system_error when no thread can start.
    explicit DownloadDigest(int fd);
    // Stops the thread; a digest not finished is dropped.
    ~DownloadDigest();
    DownloadDigest(const DownloadDigest&) = delete;
    DownloadDigest& operator=(const DownloadDigest&) = delete;

    // The file now holds `bytes` bytes. Called by the writer only.
    void written(off_t bytes);
    // Waits until the first `bytes` bytes are hashed and returns their digest
    // as 64 lower-case hexadecimal digits. Called once. Throws
    // std::system_error when the file cannot be read back.
    std::string finish(off_t bytes);

  private:
    void run();
    void hashUpTo(off_t end, char* buffer);
    void stop();

    const int fd_;
    off_t announced_ = 0; // writer only: what the thread was last told
    off_t hashed_ = 0;    // the thread only, until it is joined
    FileHash::Sha256 digest_;
    std::exception_ptr error_; // the thread only, until it is joined

    std::mutex mutex_;
    std::condition_variable wake_;
    off_t written_ = 0;     // guarded by mutex_
    bool complete_ = false; // guarded by mutex_: `written_` is the whole file
    bool stopping_ = false; // guarded by mutex_

    std::thread thread_; // last, so it starts after everything it uses
};

} // namespace korvanel
