#include "LoopbackCorsMiddleware.h"

#include "LoopbackCors.h"
#include "OriginNorm.h"

namespace korvanel {

LoopbackCorsMiddleware::LoopbackCorsMiddleware(
    std::function<bool(const std::string&)> trustedOrigin)
    : trustedOrigin_(std::move(trustedOrigin)) {}

asio::awaitable<HttpResponse> LoopbackCorsMiddleware::handle(HttpRequest& request,
                                                             const HttpNext& next) const {
    if (request.method() != "OPTIONS") {
        co_return co_await next(request);
    }
    co_return answerPreflight(request);
}

HttpResponse LoopbackCorsMiddleware::answerPreflight(const HttpRequest& request) const {
    std::optional<std::string> origin;
    if (const auto header = request.header("Origin")) {
        origin.emplace(*header);
    }
    bool granted = false;
    if (request.path() == "/status") {
        granted = origin && OriginNorm::parse(*origin);
    } else {
        granted = LoopbackCors::originTrusted(origin, trustedOrigin_);
    }
    if (granted) {
        return preflight(204, LoopbackCors::exact(*origin));
    }
    return preflight(403, LoopbackCors::none());
}

} // namespace korvanel
