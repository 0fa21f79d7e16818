#include "LoopbackServer.h"

#include "DeskLog.h"
#include "FileLocator.h"
#include "HttpRouter.h"
#include "LaunchRequest.h"
#include "LoopbackCorsMiddleware.h"
#include "OriginNorm.h"
#include "PairingMac.h"
#include "Text.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

namespace korvanel {

namespace {

// The HTTP layer's own diagnostics go to standard error under the server's
// label, warnings only; the agent's log file gets the bind failure alone.
void layerWarning(std::string_view message) {
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::fprintf(stderr, "korvanel-desk.loopback: warning: %.*s\n",
                 static_cast<int>(message.size()), message.data());
}

std::optional<std::string> headerText(const HttpRequest& request, std::string_view name) {
    if (const auto header = request.header(name)) {
        return std::string(*header);
    }
    return std::nullopt;
}

// The status body is built with the JSON library only when the status
// changed since the thread last built it: the same document would come out.
std::string_view statusBody(const LoopbackStatus& current) {
    struct Cache {
        std::optional<LoopbackStatus> status;
        std::string body;
    };
    thread_local Cache cache;
    if (cache.status != current) {
        nlohmann::json document = {{"ok", current.ok},
                                   {"name", current.name},
                                   {"version", current.version},
                                   {"open", current.open},
                                   {"recovery", current.recovery}};
        try {
            cache.body = document.dump();
        } catch (const nlohmann::json::exception&) {
            cache.body = LoopbackServer::okBody;
        }
        cache.status = current;
    }
    return cache.body;
}

} // namespace

LoopbackServer::LoopbackServer(std::uint16_t port, OnOpen onOpen, Status status,
                               TrustedOrigin trustedOrigin, PairingMacs pairingMacs,
                               PairingValid pairingValid,
                               std::shared_ptr<ChallengeHistory> challenges)
    : port_(port), onOpen_(std::move(onOpen)), status_(std::move(status)),
      trustedOrigin_(std::move(trustedOrigin)), pairingMacs_(std::move(pairingMacs)),
      pairingValid_(std::move(pairingValid)), challenges_(std::move(challenges)) {
    // Every worker checks the file names of the opens it serves; the tables
    // for that are made here, on the thread that starts the workers.
    FileLocator::prepareNameChecks();
}

LoopbackServer::~LoopbackServer() {
    cancel();
}

void LoopbackServer::start() {
    cancel();
    HttpService::Options options;
    options.address = "127.0.0.1";
    options.port = port_;
    options.backlog = 256;
    options.stopOnSignals = stopOnSignals_;
    options.warn = &layerWarning;
    options.observe = requestLog_;
    options.connections = connectionCount_;
    runTask_ = std::make_shared<HttpService>(
        makeRouter(), std::move(options), [](const HttpService::Outcome& outcome) {
            if (outcome.error && !outcome.cancelled) {
                DeskLog::line("loopback bind failed: " + outcome.error.message());
            }
        });
    runTask_->start();
}

void LoopbackServer::cancel() {
    if (runTask_) {
        runTask_->cancel();
        runTask_.reset();
    }
}

std::shared_ptr<HttpRouter> LoopbackServer::makeRouter() const {
    auto router = std::make_shared<HttpRouter>();
    router->use(std::make_shared<LoopbackCorsMiddleware>(trustedOrigin_));
    router->route("GET", "/status",
                  [status = status_, trusted = trustedOrigin_,
                   macs = pairingMacs_](HttpRequest& request) -> asio::awaitable<HttpResponse> {
                      co_return statusResponse(request, status, trusted, macs);
                  });
    router->route(
        "POST", "/open",
        [onOpen = onOpen_, trusted = trustedOrigin_, valid = pairingValid_,
         challenges = challenges_](HttpRequest& request) -> asio::awaitable<HttpResponse> {
            co_return co_await openResponse(request, onOpen, trusted, valid, *challenges);
        });
    return router;
}

HttpResponse LoopbackServer::json(int status, std::string_view body, const LoopbackCors& cors) {
    // A page polls the status with the same origin and gets the same bytes
    // each time: the thread keeps the last answer it built and copies it
    // when status, body and grant are the same again.
    struct Last {
        int status = 0;
        std::string body;
        // The origin the answer grants, if any.
        std::optional<std::string> origin;
        // Made with the thread's stock of answer storage already in place,
        // so that the stock outlives it at the thread's end.
        HttpResponse response;
        bool filled = false;
    };
    thread_local Last last;
    const auto& origin = cors.origin();
    if (last.filled && last.status == status && last.body == body && last.origin == origin) {
        return last.response;
    }
    HttpResponse response = build(status, body, cors);
    last.status = status;
    last.body.assign(body);
    last.origin = origin;
    last.response = response;
    last.filled = true;
    return response;
}

HttpResponse LoopbackServer::build(int status, std::string_view body, const LoopbackCors& cors) {
    HttpResponse response(status);
    response.setBody(body);
    char length[24];
    const auto end = std::to_chars(length, length + sizeof length, body.size()).ptr;
    response.set("Content-Length",
                 std::string_view(length, static_cast<std::size_t>(end - length)));
    response.set("Content-Type", "application/json");
    applyCors(response, cors);
    return response;
}

HttpResponse LoopbackServer::statusResponse(const HttpRequest& request, const Status& status,
                                            const TrustedOrigin& trustedOrigin,
                                            const PairingMacs& pairingMacs) {
    const std::string* origin = request.field("Origin");
    if (origin == nullptr) {
        return json(403, failBody, LoopbackCors::none());
    }
    const std::string* normal = normalOrigin(*origin);
    if (normal == nullptr) {
        return json(403, failBody, LoopbackCors::none());
    }
    if (!trustedOrigin(*origin)) {
        return json(403, failBody, LoopbackCors::exact(*origin));
    }
    const LoopbackStatus current = status();
    const auto c = request.queryParameter("c");
    const auto challenge = c ? PairingMac::parseChallenge(*c) : std::nullopt;
    if (!challenge) {
        return json(200, statusBody(current), LoopbackCors::exact(*origin));
    }
    nlohmann::json document = {{"ok", current.ok},
                               {"name", current.name},
                               {"version", current.version},
                               {"open", current.open},
                               {"recovery", current.recovery},
                               {"macs", pairingMacs(*normal, *challenge)}};
    std::string body;
    try {
        body = document.dump();
    } catch (const nlohmann::json::exception&) {
        body = okBody;
    }
    return json(200, body, LoopbackCors::exact(*origin));
}

asio::awaitable<HttpResponse> LoopbackServer::openResponse(HttpRequest& request,
                                                           const OnOpen& onOpen,
                                                           const TrustedOrigin& trustedOrigin,
                                                           const PairingValid& pairingValid,
                                                           ChallengeHistory& challenges) {
    const std::string* originField = request.field("Origin");
    if (originField == nullptr || !trustedOrigin(*originField)) {
        co_return json(403, failBody, LoopbackCors::none());
    }
    // A copy: the body is read below, and the request's storage is only
    // certain to hold the head until then.
    const std::string origin = *originField;
    const LoopbackCors cors = LoopbackCors::exact(origin);
    const auto challengeText = headerText(request, challengeHeader);
    const auto challenge =
        challengeText ? PairingMac::parseChallenge(*challengeText) : std::optional<std::string>();
    const auto macText = headerText(request, macHeader);
    const std::string mac = macText ? Text::trim(*macText) : std::string();
    const auto normal = OriginNorm::parse(origin);
    if (!normal || !challenge || mac.empty()) {
        co_return json(401, failBody, cors);
    }
    if (!pairingValid(*normal, *challenge, mac)) {
        co_return json(401, failBody, cors);
    }
    if (!challenges.checkFreshAndRecord(*challenge, std::chrono::system_clock::now())) {
        co_return json(401, failBody, cors);
    }
    // From here on the challenge is used up, whatever the body turns out to
    // be. A body over the limit or unreadable fails in the HTTP layer.
    const std::string body = co_await request.body(maxOpenBodyBytes);
    std::optional<LaunchRequest> parsed;
    try {
        parsed = LaunchRequest::parseOpenBody(body);
    } catch (const std::exception&) {
    }
    if (!parsed) {
        co_return json(400, failBody, cors);
    }
    onOpen(parsed->locator.origin, parsed->locator.objectId, parsed->locator.filename,
           parsed->token, parsed->mode, std::optional<std::string>(origin));
    co_return json(200, okBody, cors);
}

} // namespace korvanel
