#pragma once

#include "CurlTransfer.h"
#include "HTTPPerforming.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace korvanel {

class CurlMulti;

// The agent's HTTP transport: libcurl with its defaults (certificate and
// host-name verification on, the proxy environment honoured, no redirects
// followed), http and https only. All transfers of one transport run at once
// on one worker thread; each awaiting coroutine resumes on its own executor.
// A download or upload reports its progress and may be cancelled through its
// request; a cancelled one throws TransferCancelled.
// Transport failures throw TransportError; an answer that is not HTTP throws
// HelperError::io("no HTTP response"); file failures throw
// std::filesystem_error.
//
// The executors of the awaiting coroutines must outlive the transport or
// their transfers: a transfer still running when the transport goes away
// fails with TransportError.
class CurlHTTP final : public HTTPPerforming {
  public:
    using Options = CurlSettings;

    CurlHTTP();
    explicit CurlHTTP(Options options);
    ~CurlHTTP() override;

    asio::awaitable<std::pair<std::string, Response>>
    perform(Request request, std::optional<std::string> body) override;
    asio::awaitable<Response> download(Request request, std::filesystem::path destination) override;
    asio::awaitable<std::pair<std::string, Response>> upload(Request request,
                                                             std::filesystem::path source) override;

  private:
    Options options_;
    std::unique_ptr<CurlMulti> multi_;
};

} // namespace korvanel
