#pragma once

#include "GetResult.h"
#include "HTTPPerforming.h"
#include "LockInfo.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvanel {

// The agent's client of the file server's local-edit API. Each call builds
// one request, sends it through the transport and turns the answer into a
// result or a HelperError: 401 `unauthorized`, 409 `conflict`, 412
// `preconditionFailed`, 423 `locked`, any other status outside 2xx `http`.
// Transport, file and JSON failures pass through as they come. The client
// keeps no state; copies share the transport and may be used at once.
//
// `fileURL` is a file's resource URL (FileLocator::fileURL); a host
// "localhost" is asked at 127.0.0.1. `token` is the server ticket: it is sent
// as "Authorization: Bearer <token>" unless absent or empty. A ticket or a
// lock identifier holding CR, LF or NUL is never sent: the call fails with
// `unauthorized` or `conflict`, as the server would answer for it.
class LocalEditClient {
  public:
    // The lock lifetime assumed when the server's lock document names none.
    static constexpr std::int64_t defaultLockTimeoutSeconds = 600;
    // How long any request may stall before it fails.
    static constexpr double requestTimeoutSeconds = 60;

    // What the caller of a download or an upload may follow and stop (see
    // HTTPPerforming::Request); both are optional.
    struct Transfer {
        std::function<void(TransferProgress)> onProgress;
        std::shared_ptr<TransferCancel> cancel;
    };

    explicit LocalEditClient(std::shared_ptr<HTTPPerforming> http);

    // GET the file into `destination`, which is replaced only on success.
    asio::awaitable<GetResult> get(std::string fileURL, std::optional<std::string> token,
                                   std::filesystem::path destination, Transfer transfer = {}) const;
    // PUT `file` under the lock; returns the new ETag when the server sent one.
    asio::awaitable<std::optional<std::string>> put(std::string fileURL,
                                                    std::optional<std::string> token,
                                                    std::string lockId, std::filesystem::path file,
                                                    Transfer transfer = {}) const;
    // POST …/lock. The result always has `timeoutSeconds`.
    asio::awaitable<LockInfo> lock(std::string fileURL, std::optional<std::string> token) const;
    // POST …/lock/refresh. The result always has `timeoutSeconds`.
    asio::awaitable<LockInfo> refresh(std::string fileURL, std::optional<std::string> token,
                                      std::string lockId) const;
    // POST …/unlock.
    asio::awaitable<void> unlock(std::string fileURL, std::optional<std::string> token,
                                 std::string lockId) const;
    // GET <origin>/local-edit/origin without a ticket; returns the body bytes.
    // Throws HelperError::invalidFileURL when no URL can be formed.
    asio::awaitable<std::string> fetchOriginConfig(std::string origin) const;

    // Throws the HelperError that a status outside 2xx maps to; `body` gives
    // the owner and lock of a 423 and the text of `http`.
    static void throwIfNeeded(const HTTPPerforming::Response& response, std::string_view body);
    // Reads a lock document; an empty body gives an empty LockInfo. Throws
    // nlohmann::json::parse_error when the body is neither a JSON object nor
    // an array, or when its lock identifier holds CR, LF or NUL.
    static LockInfo decodeLock(std::string_view body);
    // The URL with its host "localhost" (exactly so) replaced by 127.0.0.1;
    // every other URL as it is.
    static std::string preferLoopback(std::string_view url);
    // The URL with all "/" at both ends removed and "/<segment>" appended.
    static std::string appendingSegment(std::string_view url, std::string_view segment);

  private:
    HTTPPerforming::Request baseRequest(std::string_view url, std::string method,
                                        const std::optional<std::string>& token) const;

    std::shared_ptr<HTTPPerforming> http_;
};

} // namespace korvanel
