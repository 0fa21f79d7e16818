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

// Neither function is a coroutine: handing a request on costs no frame, only
// the handler that answers it has one.
asio::awaitable<HttpResponse> HttpRouter::respond(HttpRequest& request) const {
    if (middleware_) {
        return middleware_->handle(request, next_);
    }
    return dispatch(request);
}

asio::awaitable<HttpResponse> HttpRouter::dispatch(HttpRequest& request) const {
    std::string allowed;
    for (const Route& route : routes_) {
        if (route.path != request.path()) {
            continue;
        }
        if (route.method == request.method()) {
            return route.handler(request);
        }
        allowed.append(allowed.empty() ? "" : ", ").append(route.method);
    }
    if (allowed.empty()) {
        return readyAnswer(emptyAnswer(404));
    }
    HttpResponse response = emptyAnswer(405);
    response.set("Allow", allowed);
    return readyAnswer(std::move(response));
}

} // namespace korvanel
