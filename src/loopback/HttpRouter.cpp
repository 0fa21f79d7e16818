#include "HttpRouter.h"

namespace korvanel {

namespace {

HttpResponse emptyAnswer(int status) {
    HttpResponse response(status);
    response.set("Content-Length", "0");
    return response;
}

} // namespace

HttpRouter::HttpRouter() : next_([this](HttpRequest& request) { return dispatch(request); }) {}

void HttpRouter::use(std::shared_ptr<const HttpMiddleware> middleware) {
    middleware_ = std::move(middleware);
}

void HttpRouter::route(std::string_view method, std::string_view path, HttpHandler handler) {
    routes_.push_back({std::string(method), std::string(path), std::move(handler)});
}

asio::awaitable<HttpResponse> HttpRouter::respond(HttpRequest& request) const {
    if (middleware_) {
        co_return co_await middleware_->handle(request, next_);
    }
    co_return co_await dispatch(request);
}

asio::awaitable<HttpResponse> HttpRouter::dispatch(HttpRequest& request) const {
    std::string allowed;
    for (const Route& route : routes_) {
        if (route.path != request.path()) {
            continue;
        }
        if (route.method == request.method()) {
            co_return co_await route.handler(request);
        }
        allowed.append(allowed.empty() ? "" : ", ").append(route.method);
    }
    if (allowed.empty()) {
        co_return emptyAnswer(404);
    }
    HttpResponse response = emptyAnswer(405);
    response.set("Allow", allowed);
    co_return response;
}

} // namespace korvanel
