#pragma once

#include "HTTPPerforming.h"

#include <curl/curl.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace korvanel {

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

    // `caFile` replaces the system's trusted certificates (tests only).
    static std::unique_ptr<CurlTransfer>
    perform(const HTTPPerforming::Request& request, std::optional<std::string> body,
            const std::optional<std::filesystem::path>& caFile);
    // Opens a temporary file beside `destination`; throws std::filesystem_error.
    static std::unique_ptr<CurlTransfer>
    download(const HTTPPerforming::Request& request, const std::filesystem::path& destination,
             const std::optional<std::filesystem::path>& caFile);
    // Opens `source` for reading; throws std::filesystem_error.
    static std::unique_ptr<CurlTransfer> upload(const HTTPPerforming::Request& request,
                                                const std::filesystem::path& source,
                                                const std::optional<std::filesystem::path>& caFile);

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

  private:
    CurlTransfer(const HTTPPerforming::Request& request,
                 const std::optional<std::filesystem::path>& caFile);

    void setHeaders(const std::vector<HTTPPerforming::Header>& headers, bool suppressContentType);
    // Returns whether the request carries a posted body (possibly empty).
    bool setPerformBody(const std::string& method, std::optional<std::string> body);
    void openDownload(const std::filesystem::path& destination);
    void openUpload(const std::filesystem::path& source);

    Outcome collect(CURLcode result);
    HTTPPerforming::Response responseHeaders() const;
    void keepDownload();
    void dropDownload();
    [[noreturn]] void throwTransportError(CURLcode result) const;

    static size_t onBody(char* data, size_t size, size_t count, void* self);
    static size_t onRead(char* buffer, size_t size, size_t count, void* self);
    static int onSeek(void* self, curl_off_t offset, int origin);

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
    bool downloading_ = false;
};

} // namespace korvanel
