#pragma once

#include "HttpRequest.h"
#include "HttpResponse.h"

#include <asio/awaitable.hpp>

#include <functional>

namespace korvanel {

// A request handler: answers one request, reading its body if it needs it.
using HttpHandler = std::function<asio::awaitable<HttpResponse>(HttpRequest&)>;
// What a middleware calls to pass a request on to the routes.
using HttpNext = HttpHandler;

// An answer known at once, for handlers that are not coroutines themselves.
inline asio::awaitable<HttpResponse> readyAnswer(HttpResponse response) {
    co_return response;
}

// Runs for every request before routing. It may answer on its own or pass
// the request on with `next`; errors from `next` pass through it.
class HttpMiddleware {
  public:
    virtual ~HttpMiddleware() = default;
    virtual asio::awaitable<HttpResponse> handle(HttpRequest& request,
                                                 const HttpNext& next) const = 0;
};

} // namespace korvanel
