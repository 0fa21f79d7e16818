#pragma once

// Standard headers come first: Asio 1.22 picks its allocation functions by
// macros of the standard library, and must pick the same in every file.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace korvanel {

// The listening socket: binds, listens and hands every accepted connection
// on, each socket on the executor that `nextExecutor` names for it.
class HttpListener {
  public:
    using OnAccept = std::function<void(asio::ip::tcp::socket)>;
    using NextExecutor = std::function<asio::any_io_executor()>;
    using Warn = std::function<void(std::string_view)>;

    // `executor` runs the accept loop and every call below.
    HttpListener(asio::any_io_executor executor, NextExecutor nextExecutor, OnAccept onAccept,
                 Warn warn);

    // Opens the acceptor with address reuse, binds and listens.
    std::error_code open(const std::string& address, std::uint16_t port, int backlog);
    std::uint16_t port() const;

    // Accepts until close(). Running out of descriptors pauses accepting for
    // a moment rather than spinning or giving up.
    asio::awaitable<void> run();
    void close();

  private:
    asio::ip::tcp::acceptor acceptor_;
    NextExecutor nextExecutor_;
    OnAccept onAccept_;
    Warn warn_;
};

} // namespace korvanel
