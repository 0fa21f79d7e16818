#include "HttpListener.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

namespace korvanel {

namespace {

constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

bool outOfResources(const std::error_code& error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error.value() == ENFILE;
}

} // namespace

HttpListener::HttpListener(asio::any_io_executor executor, NextExecutor nextExecutor,
                           OnAccept onAccept, Warn warn)
    : acceptor_(std::move(executor)), nextExecutor_(std::move(nextExecutor)),
      onAccept_(std::move(onAccept)), warn_(std::move(warn)) {}

std::error_code HttpListener::open(const std::string& address, std::uint16_t port, int backlog) {
    std::error_code error;
    const auto ip = asio::ip::make_address(address, error);
    if (error) {
        return error;
    }
    const asio::ip::tcp::endpoint endpoint(ip, port);
    acceptor_.open(endpoint.protocol(), error);
    if (!error) {
        acceptor_.set_option(asio::socket_base::reuse_address(true), error);
    }
    if (!error) {
        acceptor_.bind(endpoint, error);
    }
    if (!error) {
        acceptor_.listen(backlog, error);
    }
    if (error) {
        std::error_code ignored;
        acceptor_.close(ignored);
    }
    return error;
}

std::uint16_t HttpListener::port() const {
    std::error_code error;
    const auto endpoint = acceptor_.local_endpoint(error);
    return error ? 0 : endpoint.port();
}

asio::awaitable<void> HttpListener::run() {
    while (acceptor_.is_open()) {
        auto [error, socket] = co_await acceptor_.async_accept(nextExecutor_(), useTuple);
        if (!error) {
            std::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            onAccept_(std::move(socket));
            continue;
        }
        if (error == asio::error::operation_aborted || !acceptor_.is_open()) {
            break;
        }
        if (outOfResources(error)) {
            if (warn_) {
                warn_("accept failed: " + error.message());
            }
            asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(useTuple);
        }
    }
}

void HttpListener::close() {
    std::error_code ignored;
    acceptor_.close(ignored);
}

} // namespace korvanel
