#include "HttpListener.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvanel {

namespace {

constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Connections taken per wake-up; waiting again after that lets the ones
// just accepted be served before more are taken.
constexpr int acceptBurst = 8;

enum class AcceptFailure { none, retry, wait, pause, stop };

AcceptFailure classify(int error) {
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return AcceptFailure::wait;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::pause;
    // The listening socket itself is gone.
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
        return AcceptFailure::stop;
    // Anything else concerns the one connection being taken (it went away,
    // a firewall refused it, its network failed): take the next.
    default:
        return AcceptFailure::retry;
    }
}

} // namespace

HttpListener::HttpListener(asio::any_io_executor executor, OnAccept onAccept, Warn warn)
    : acceptor_(std::move(executor)), onAccept_(std::move(onAccept)), warn_(std::move(warn)) {}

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
    // Set once here rather than on every connection: accepted sockets
    // inherit it. Answers go out at once instead of waiting for the
    // client's acknowledgement of the one before.
    if (!error) {
        acceptor_.set_option(asio::ip::tcp::no_delay(true), error);
    }
    if (!error) {
        acceptor_.bind(endpoint, error);
    }
    if (!error) {
        acceptor_.listen(backlog, error);
    }
    if (!error) {
        acceptor_.non_blocking(true, error);
    }
    if (error) {
        std::error_code ignored;
        acceptor_.close(ignored);
    }
    protocol_ = asio::generic::stream_protocol(endpoint.protocol());
    return error;
}

int HttpListener::duplicate(std::error_code& error) {
    const int descriptor = ::fcntl(acceptor_.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) {
        error = std::error_code(errno, std::system_category());
    }
    return descriptor;
}

std::error_code HttpListener::share(int descriptor) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    std::error_code error;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        error = std::error_code(errno, std::system_category());
        ::close(descriptor);
        return error;
    }
    const auto protocol = address.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    protocol_ = asio::generic::stream_protocol(protocol);
    acceptor_.assign(protocol, descriptor, error);
    if (error) {
        ::close(descriptor);
        return error;
    }
    acceptor_.non_blocking(true, error);
    return error;
}

std::uint16_t HttpListener::port() const {
    std::error_code error;
    const auto endpoint = acceptor_.local_endpoint(error);
    return error ? 0 : endpoint.port();
}

asio::awaitable<void> HttpListener::run() {
    while (acceptor_.is_open()) {
        AcceptFailure failure = AcceptFailure::none;
        for (int taken = 0; taken < acceptBurst && failure == AcceptFailure::none;) {
            const int descriptor = ::accept4(acceptor_.native_handle(), nullptr, nullptr,
                                             SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (descriptor >= 0) {
                onAccept_(descriptor);
                ++taken;
                continue;
            }
            const int error = errno;
            failure = classify(error);
            if (failure == AcceptFailure::retry) {
                // Counted like a connection taken, so that a failure that
                // repeats still lets the worker's connections run.
                failure = AcceptFailure::none;
                ++taken;
            } else if (failure == AcceptFailure::pause && warn_) {
                warn_("accept failed: " + std::system_category().message(error));
            }
        }
        if (failure == AcceptFailure::stop) {
            break;
        }
        if (failure == AcceptFailure::pause) {
            asio::steady_timer pause(acceptor_.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(useTuple);
            continue;
        }
        auto [error] = co_await acceptor_.async_wait(asio::socket_base::wait_read, useTuple);
        if (error) {
            break;
        }
    }
}

void HttpListener::close() {
    std::error_code ignored;
    acceptor_.close(ignored);
}

} // namespace korvanel
