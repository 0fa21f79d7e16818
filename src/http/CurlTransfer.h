#pragma once

#include "DownloadDigest.h"
#include "HTTPPerforming.h"

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace korvanel {

// What a transport sets for every transfer.
struct CurlSettings {
    // Trust only the certificates in this PEM file instead of the system's.
    // For tests with a certificate of their own; the agent leaves it empty.
    std::optional<std::filesystem::path> caFile;
    // The shortest gap between two progress reports of one transfer: four a
    // second are enough for a progress bar and keep the receiver idle.
    std::chrono::milliseconds progressInterval{250};
};

// One HTTP exchange on one libcurl easy handle: the request's options, where
// the bodies come from and go to, and the outcome once the multi handle
// reports it done. Lives on the transport's worker thread from `start` on.
class CurlTransfer {
  public:
    struct Outcome {
        std::string body;
        HTTPPerforming::Response response;
    };
    // Called once, on the worker thread, with either an error or the outcome.
    using Completion = std::function<void(std::exception_ptr, Outcome)>;

    static std::unique_ptr<CurlTransfer> perform(const HTTPPerforming::Request& request,
                                                 std::optional<std::string> body,
                                                 const CurlSettings& settings);
    // Opens a temporary file beside `destination`; throws std::filesystem_error.
    static std::unique_ptr<CurlTransfer> download(const HTTPPerforming::Request& request,
                                                  const std::filesystem::path& destination,
                                                  const CurlSettings& settings);
    // Opens `source` for reading; throws std::filesystem_error.
    static std::unique_ptr<CurlTransfer> upload(const HTTPPerforming::Request& request,
                                                const std::filesystem::path& source,
                                                const CurlSettings& settings);

    ~CurlTransfer();
    CurlTransfer(const CurlTransfer&) = delete;
    CurlTransfer& operator=(const CurlTransfer&) = delete;

    CURL* easy() const { return easy_; }
    void setCompletion(Completion completion) { completion_ = std::move(completion); }

    // Turns libcurl's result into the outcome (moving a downloaded body into
    // place) and hands it to the completion.
    void finish(CURLcode result);
    // Hands `error` to the completion without looking at the transfer.
    void fail(std::exception_ptr error);

    // Whether the caller has cancelled the transfer.
    bool cancelRequested() const { return cancel_ && cancel_->cancelled(); }
    // Has `wake` called when the caller cancels; cleared when the transfer
    // ends or goes.
    void wakeOnCancel(std::function<void()> wake);

  private:
    CurlTransfer(const HTTPPerforming::Request& request, const CurlSettings& settings);

    void setHeaders(const std::vector<HTTPPerforming::Header>& headers, bool suppressContentType);
    // Returns whether the request carries a posted body (possibly empty).
    bool setPerformBody(const std::string& method, std::optional<std::string> body);
    void openDownload(const std::filesystem::path& destination);
    void openUpload(const std::filesystem::path& source);

    Outcome collect(CURLcode result);
    HTTPPerforming::Response responseHeaders() const;
    // Writes a received piece to the download's file and starts the disk on
    // every stretch that is complete. Returns false once a write failed.
    bool writePiece(const char* data, size_t size);
    // Flushes the download and moves it into place; returns its digest.
    std::string keepDownload();
    void dropDownload();
    [[noreturn]] void throwTransportError(CURLcode result) const;

    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static size_t onRead(char* buffer, size_t size, size_t count, void* self);
    static int onSeek(void* self, curl_off_t offset, int origin);
    static int onProgress(void* self, curl_off_t downloadTotal, curl_off_t downloaded,
                          curl_off_t uploadTotal, curl_off_t uploaded);
    void release();

    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::optional<std::string> requestBody_;
    char errorText_[CURL_ERROR_SIZE] = {};
    Completion completion_;

    std::string responseBody_;
    int fd_ = -1;                       // the download's temporary file or the upload's source
    std::filesystem::path temporary_;   // a download's temporary file, until it is moved
    std::filesystem::path destination_; // a download's destination
    int fileError_ = 0;                 // errno of a failed write or read of `fd_`
    off_t written_ = 0;                 // bytes of the download in its file so far
    off_t writtenBack_ = 0;             // of those, the ones whose write-back has begun
    bool downloading_ = false;
    // A download's digest, taken while its bytes arrive, so that nobody
    // reads the whole file again afterwards.
    std::unique_ptr<DownloadDigest> digest_;

    std::shared_ptr<TransferCancel> cancel_;
    std::function<void(TransferProgress)> progress_;
    std::chrono::steady_clock::duration progressInterval_{};
    std::chrono::steady_clock::time_point lastReport_;
    TransferProgress reported_;
};

} // namespace korvanel
