#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace korvanel {

// How far the body of a download or an upload has come.
struct TransferProgress {
    std::int64_t done = 0;  // bytes moved so far
    std::int64_t total = 0; // the body's size; 0 while it is not known
};

// Lets the user stop a download or an upload from any thread. The transfer
// then fails with TransferCancelled; a download leaves its destination as it
// was and no partial file behind.
class TransferCancel {
  public:
    // Idempotent; calls the transport's wake-up, if one is set.
    void cancel();
    bool cancelled() const;
    // For the transport: `wake` is called once on `cancel` (at once when it
    // already happened). An empty function removes it; once that returns,
    // the previous one is not running and is never called again.
    void onCancel(std::function<void()> wake);

  private:
    mutable std::mutex mutex_;
    bool cancelled_ = false;
    std::function<void()> wake_;
};

// A transfer that the user stopped through its TransferCancel.
class TransferCancelled : public std::runtime_error {
  public:
    TransferCancelled() : std::runtime_error("transfer cancelled") {}
};

// The one door to the network for the local-edit client: complete HTTP
// requests go in, status and headers come out. An implementation judges no
// status code and adds no header of its own beyond what the protocol needs.
// Every operation completes on the executor of the coroutine that awaits it
// and never blocks that executor's threads while the transfer runs.
class HTTPPerforming {
  public:
    using Header = std::pair<std::string, std::string>;

    struct Request {
        std::string url;
        std::string method = "GET";
        std::vector<Header> headers;
        // How long the transfer may stall (no connection, or no byte moving)
        // before it fails; a long transfer that keeps moving is never cut.
        double timeoutSeconds = 60;
        // For `download` and `upload`: told how far the body has come, on
        // the transport's own thread (the receiver moves it where it is
        // needed), at most once per the transport's progress interval.
        std::function<void(TransferProgress)> onProgress;
        // For `download` and `upload`: stops the transfer when cancelled.
        std::shared_ptr<TransferCancel> cancel;
    };

    struct Response {
        int status = 0;
        // In the order received; names as the server wrote them.
        std::vector<Header> headers;
        // A download that kept its body: the SHA-256 of the bytes written, as
        // 64 lower-case hexadecimal digits, computed while they arrived. Empty
        // for anything else.
        std::string bodySha256;

        // The first header of that name, compared without regard to case.
        std::optional<std::string> header(std::string_view name) const;
    };

    virtual ~HTTPPerforming() = default;

    // Sends the request with `body` (none: no body) and returns the whole
    // answer body, whatever the status. For small documents only.
    virtual asio::awaitable<std::pair<std::string, Response>>
    perform(Request request, std::optional<std::string> body) = 0;

    // Streams the answer body into `destination`, which is replaced, in one
    // rename, only after a complete 2xx answer; on any other answer or failure
    // it is left untouched. The answer then carries the body's digest. The
    // bytes are on disk before the rename; the destination's folder is not
    // flushed: a caller that needs the new name to survive a power cut
    // flushes it, once for every rename made there.
    virtual asio::awaitable<Response> download(Request request,
                                               std::filesystem::path destination) = 0;

    // Streams `source` as the request body and returns the whole answer body.
    virtual asio::awaitable<std::pair<std::string, Response>>
    upload(Request request, std::filesystem::path source) = 0;
};

} // namespace korvanel
