#pragma once

#include "HttpMiddleware.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel {

// Finds the handler for a request by its method and exact path, after one
// middleware. A path without a route gets 404 "Not Found"; a routed path with
// another method gets 405 "Method Not Allowed" with "Allow". Both answers are
// the router's own: an empty body and no headers of the application's.
class HttpRouter {
  public:
    HttpRouter();
    HttpRouter(const HttpRouter&) = delete;
    HttpRouter& operator=(const HttpRouter&) = delete;

    // Installs the middleware (replacing one installed before).
    void use(std::shared_ptr<const HttpMiddleware> middleware);
    void route(std::string_view method, std::string_view path, HttpHandler handler);

    // Answers a request: the middleware, then the route.
    asio::awaitable<HttpResponse> respond(HttpRequest& request) const;

  private:
    struct Route {
        std::string method;
        std::string path;
        HttpHandler handler;
    };

    asio::awaitable<HttpResponse> dispatch(HttpRequest& request) const;

    std::vector<Route> routes_;
    std::shared_ptr<const HttpMiddleware> middleware_;
    HttpNext next_;
};

} // namespace korvanel
