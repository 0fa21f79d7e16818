#pragma once

#include "CurlTransfer.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korvanel {

// One libcurl multi handle and the one worker thread that drives it. Any
// thread hands in transfers with `start`; they all run at once on the worker,
// which reports each through its completion when it ends.
class CurlMulti {
  public:
    CurlMulti();
    // Stops the worker; transfers still running fail with a TransportError.
    ~CurlMulti();
    CurlMulti(const CurlMulti&) = delete;
    CurlMulti& operator=(const CurlMulti&) = delete;

    void start(std::unique_ptr<CurlTransfer> transfer);

  private:
    void run();
    bool adoptIncoming();
    void reapFinished();
    void reapCancelled();
    void failAll();

    CURLM* multi_ = nullptr;
    std::mutex mutex_;
    std::vector<std::unique_ptr<CurlTransfer>> incoming_;              // guarded by mutex_
    bool stopping_ = false;                                            // guarded by mutex_
    std::unordered_map<CURL*, std::unique_ptr<CurlTransfer>> running_; // worker only
    std::thread worker_;
};

} // namespace korvanel
