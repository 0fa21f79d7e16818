#pragma once

// Standard headers come first: Asio 1.22 picks its allocation functions by
// macros of the standard library, and must pick the same in every file.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace korvanel {

// A listening socket as one worker sees it: either opened here (bind and
// listen) or shared from another listener, so that every worker accepts from
// the one queue of the port on its own thread. Accepted descriptors are
// handed on non-blocking and closed on exec, without a call of their own.
class HttpListener {
  public:
    using OnAccept = std::function<void(int descriptor)>;
    using Warn = std::function<void(std::string_view)>;

    // `executor` runs the accept loop and every call below.
    HttpListener(asio::any_io_executor executor, OnAccept onAccept, Warn warn);

    // Opens the acceptor with address reuse, binds and listens. Accepted
    // connections inherit the no-delay option set here.
    std::error_code open(const std::string& address, std::uint16_t port, int backlog);
    // A new descriptor for the same listening socket, for share(); -1 with
    // `error` set when none is left.
    int duplicate(std::error_code& error);
    // Takes a descriptor from duplicate() as this listener's socket.
    std::error_code share(int descriptor);
    std::uint16_t port() const;
    // The protocol of the accepted sockets.
    asio::generic::stream_protocol protocol() const { return protocol_; }

    // Accepts until close(). Running out of descriptors pauses accepting for
    // a moment rather than spinning or giving up.
    asio::awaitable<void> run();
    void close();

  private:
    asio::ip::tcp::acceptor acceptor_;
    asio::generic::stream_protocol protocol_{AF_INET, IPPROTO_TCP};
    OnAccept onAccept_;
    Warn warn_;
};

} // namespace korvanel
