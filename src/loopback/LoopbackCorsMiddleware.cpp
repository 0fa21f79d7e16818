#include "LoopbackCorsMiddleware.h"

#include "LoopbackCors.h"

namespace korvanel {

LoopbackCorsMiddleware::LoopbackCorsMiddleware(
    std::function<bool(const std::string&)> trustedOrigin)
    : trustedOrigin_(std::move(trustedOrigin)) {}

// Not a coroutine itself: a request that passes through costs no frame of
// its own.
asio::awaitable<HttpResponse> LoopbackCorsMiddleware::handle(HttpRequest& request,
                                                             const HttpNext& next) const {
    if (request.method() != "OPTIONS") {
        return next(request);
    }
    return readyAnswer(answerPreflight(request));
}

HttpResponse LoopbackCorsMiddleware::answerPreflight(const HttpRequest& request) const {
    const std::string* origin = request.field("Origin");
    bool granted = false;
    if (origin != nullptr) {
        granted = request.path() == "/status" ? normalOrigin(*origin) != nullptr
                                              : trustedOrigin_(*origin);
    }
    if (granted) {
        return preflight(204, LoopbackCors::exact(*origin));
    }
    return preflight(403, LoopbackCors::none());
}

} // namespace korvanel
