#pragma once

#include "ChallengeHistory.h"
#include "EditMode.h"
#include "HttpRequest.h"
#include "HttpResponse.h"
#include "HttpService.h"
#include "LoopbackCors.h"
#include "LoopbackStatus.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel {

class HttpRouter;

// The agent's HTTP entry point on 127.0.0.1: `GET /status` tells a page
// whether the agent runs (and proves which pairing secrets it holds), `POST
// /open` asks it to open a file. The server owns no policy: trust, status,
// pairing MACs and the open flow are the five functions it is given, each
// called concurrently from the worker threads. Requests are judged by their
// Origin, challenge and MAC headers and their body; the Host header and the
// peer address play no part.
class LoopbackServer {
  public:
    using OnOpen = std::function<void(
        const std::string& origin, const std::string& objectId, const std::string& filename,
        const std::string& token, EditMode mode, const std::optional<std::string>& askingOrigin)>;
    using Status = std::function<LoopbackStatus()>;
    using TrustedOrigin = std::function<bool(const std::string& origin)>;
    using PairingMacs = std::function<std::vector<std::string>(const std::string& origin,
                                                               const std::string& challenge)>;
    using PairingValid = std::function<bool(const std::string& origin, const std::string& challenge,
                                            const std::string& mac)>;

    static constexpr std::string_view challengeHeader = "X-Korvanel-Desk-Challenge";
    static constexpr std::string_view macHeader = "X-Korvanel-Desk-Mac";
    static constexpr std::string_view privateNetworkHeader = "Access-Control-Allow-Private-Network";
    // The largest `POST /open` body read; a body of exactly this size is fine.
    static constexpr std::size_t maxOpenBodyBytes = 65536;
    static constexpr std::string_view okBody = R"({"ok":true})";
    static constexpr std::string_view failBody = R"({"ok":false})";

    LoopbackServer(std::uint16_t port, OnOpen onOpen, Status status, TrustedOrigin trustedOrigin,
                   PairingMacs pairingMacs, PairingValid pairingValid,
                   std::shared_ptr<ChallengeHistory> challenges);
    // Cancels the running service and waits for it to end, so that no worker
    // thread outlives the functions it calls.
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Serves in the background and returns at once. A service started before
    // is cancelled first (silently: a cancelled service logs nothing). When
    // the port cannot be bound, the log gets "loopback bind failed: " and the
    // reason, and the agent goes on without the loopback entry point.
    void start();
    // Cancels the running service (the shell's shutdown) and clears runTask.
    void cancel();
    // The running service, empty before start() and after cancel().
    const std::shared_ptr<HttpService>& runTask() const { return runTask_; }

    // Sees every request head before it is answered; for test hosts. Takes
    // effect at the next start().
    void setRequestLog(HttpConnection::Observe log) { requestLog_ = std::move(log); }
    // Whether SIGTERM and SIGINT end the service (the default, for a host of
    // its own). The desktop shell turns it off: it owns those signals, and
    // its shutdown cancels the service after the sessions' final uploads.
    // Takes effect at the next start().
    void setStopOnSignals(bool stop) { stopOnSignals_ = stop; }
    // Told the number of open connections whenever it changes (see
    // HttpService::Options::connections); for tests. Takes effect at the
    // next start().
    void setConnectionCount(std::function<void(std::size_t open)> count) {
        connectionCount_ = std::move(count);
    }

    // The middleware and the two routes as start() installs them, with the
    // functions as they are now.
    std::shared_ptr<HttpRouter> makeRouter() const;

    // Every JSON answer: the body, "Content-Length", "Content-Type:
    // application/json", then the CORS fields of `cors`.
    static HttpResponse json(int status, std::string_view body, const LoopbackCors& cors);
    static HttpResponse statusResponse(const HttpRequest& request, const Status& status,
                                       const TrustedOrigin& trustedOrigin,
                                       const PairingMacs& pairingMacs);
    static asio::awaitable<HttpResponse> openResponse(HttpRequest& request, const OnOpen& onOpen,
                                                      const TrustedOrigin& trustedOrigin,
                                                      const PairingValid& pairingValid,
                                                      ChallengeHistory& challenges);

  private:
    static HttpResponse build(int status, std::string_view body, const LoopbackCors& cors);

    std::uint16_t port_;
    OnOpen onOpen_;
    Status status_;
    TrustedOrigin trustedOrigin_;
    PairingMacs pairingMacs_;
    PairingValid pairingValid_;
    std::shared_ptr<ChallengeHistory> challenges_;
    HttpConnection::Observe requestLog_;
    bool stopOnSignals_ = true;
    std::function<void(std::size_t)> connectionCount_;
    std::shared_ptr<HttpService> runTask_;
};

} // namespace korvanel
