#pragma once

#include "HttpMiddleware.h"

#include <functional>
#include <string>

namespace korvanel {

// Answers every preflight (OPTIONS) before routing and passes every other
// request on untouched; the routes add their own CORS headers. "/status" may
// be read by any well-formed origin, every other path only by a trusted one.
// The preflight's own request headers are not examined: a granted preflight
// grants the full method and header lists. Immutable, shared by all threads.
class LoopbackCorsMiddleware final : public HttpMiddleware {
  public:
    explicit LoopbackCorsMiddleware(std::function<bool(const std::string&)> trustedOrigin);

    asio::awaitable<HttpResponse> handle(HttpRequest& request, const HttpNext& next) const override;

  private:
    HttpResponse answerPreflight(const HttpRequest& request) const;

    std::function<bool(const std::string&)> trustedOrigin_;
};

} // namespace korvanel
