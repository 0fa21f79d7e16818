/*
 * Drives every transfer of one transport on one worker thread around a libcurl multi handle.
 * `start` queues a transfer under the mutex and wakes the worker; each loop of `run` adopts the
 * queue into `running_`, lets libcurl move data, completes finished and cancelled transfers and
 * polls. The destructor sets `stopping_`, wakes and joins the worker, then fails whatever is still
 * running or queued on its own thread.
 */
#include "CurlMulti.h"

#include "TransportError.h"

#include <limits>

namespace korvanel {

namespace {

std::once_flag globalInit;

} // namespace

CurlMulti::CurlMulti() {
    // libcurl's global setup is done once per process, before the first multi handle.
    std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    if (multi_ == nullptr) {
        throw TransportError(CURLE_FAILED_INIT, "cannot create the HTTP transfer set");
    }
    // Started last, once `multi_` exists, since `run` uses it at once.
    worker_ = std::thread([this] { run(); });
}

CurlMulti::~CurlMulti() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock, so a racing `start` either queues before the flag, and `failAll`
        // fails its transfer, or sees the flag and fails it itself.
        stopping_ = true;
    }
    // Breaks the poll even when it waits without a time limit.
    curl_multi_wakeup(multi_);
    worker_.join();
    // The worker has stopped, so `running_` and `incoming_` belong to this thread now.
    failAll();
    curl_multi_cleanup(multi_);
}

void CurlMulti::start(std::unique_ptr<CurlTransfer> transfer) {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            incoming_.push_back(std::move(transfer));
        }
    }
    // A queued transfer was moved from and is null here; only one refused while stopping is still
    // held.
    if (transfer) {
        transfer->fail(std::make_exception_ptr(
            TransportError(CURLE_ABORTED_BY_CALLBACK, "the HTTP transport is shutting down")));
        return;
    }
    curl_multi_wakeup(multi_);
}

void CurlMulti::run() {
    while (adoptIncoming()) {
        int running = 0;
        curl_multi_perform(multi_, &running);
        reapFinished();
        reapCancelled();
        // Sleeps until a socket is ready, libcurl's own timer is due, or
        // `start` or the destructor wakes it. Without a transfer nothing is
        // due, so an idle agent does not wake at all.
        const int waitMs = running_.empty() ? std::numeric_limits<int>::max() : 1000;
        curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr);
    }
}

bool CurlMulti::adoptIncoming() {
    std::vector<std::unique_ptr<CurlTransfer>> batch;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return false;
        }
        batch.swap(incoming_);
    }
    for (auto& transfer : batch) {
        // A transfer libcurl will not take fails at once and is destroyed with the batch.
        if (const CURLMcode rc = curl_multi_add_handle(multi_, transfer->easy()); rc != CURLM_OK) {
            transfer->fail(std::make_exception_ptr(
                TransportError(CURLE_FAILED_INIT, curl_multi_strerror(rc))));
            continue;
        }
        // A cancel wakes the worker, which then ends the transfer at once
        // rather than when libcurl next reports its progress.
        transfer->wakeOnCancel([multi = multi_] { curl_multi_wakeup(multi); });
        // The handle is read before the move, so the key is taken from a live transfer.
        CURL* easy = transfer->easy();
        running_.emplace(easy, std::move(transfer));
    }
    return true;
}

void CurlMulti::reapFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        // The handle leaves the multi before `finish`, and the extracted node destroys the
        // transfer after it.
        curl_multi_remove_handle(multi_, easy);
        auto node = running_.extract(easy);
        if (!node.empty()) {
            // An empty node means no running transfer holds this handle.
            node.mapped()->finish(result);
        }
    }
}

void CurlMulti::reapCancelled() {
    for (auto at = running_.begin(); at != running_.end();) {
        if (!at->second->cancelRequested()) {
            ++at;
            continue;
        }
        // The entry is erased before `fail`, so the completion never sees the transfer still
        // listed; it is destroyed at the end of this step.
        curl_multi_remove_handle(multi_, at->first);
        auto transfer = std::move(at->second);
        at = running_.erase(at);
        transfer->fail(std::make_exception_ptr(TransferCancelled()));
    }
}

// One shared error fails every transfer; `incoming_` is read without the lock because the worker
// has joined and `start` refuses new ones.
void CurlMulti::failAll() {
    const auto error = std::make_exception_ptr(
        TransportError(CURLE_ABORTED_BY_CALLBACK, "the HTTP transport was shut down"));
    for (auto& [easy, transfer] : running_) {
        curl_multi_remove_handle(multi_, easy);
        transfer->fail(error);
    }
    running_.clear();
    for (auto& transfer : incoming_) {
        transfer->fail(error);
    }
    incoming_.clear();
}

} // namespace korvanel
