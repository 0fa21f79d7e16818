#pragma once

#include "HttpConnection.h"
#include "HttpListener.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korvanel {

class HttpRouter;

// A running HTTP server: the listener, the connections and the worker
// threads that serve them. It binds in the background after start(), and
// ends after a bind failure, a shutdown signal or cancel(). Ending is
// graceful: accepting stops at once, connections waiting for a request close,
// answers in flight are finished; what is still open after the grace period
// is closed.
class HttpService {
  public:
    struct Options {
        std::string address = "127.0.0.1";
        std::uint16_t port = 0; // 0: any free port
        int backlog = 256;
        unsigned threads = 0;      // 0: two to four, after the machine's cores
        bool stopOnSignals = true; // SIGTERM and SIGINT end the service
        std::chrono::milliseconds shutdownGrace{5000};
        HttpConnection::Limits limits;
        HttpConnection::Warn warn;
        HttpConnection::Observe observe;
        // Told the number of open connections on the service's strand when a
        // connection is accepted and when one has closed its socket; lets a
        // test wait for the server's side of its connections.
        std::function<void(std::size_t open)> connections;
    };
    struct Outcome {
        std::error_code error;  // why the listener could not be opened
        bool cancelled = false; // cancel() was called before the end
    };
    // Called once, on a worker thread, when the service has ended and before
    // wait() returns.
    using OnEnd = std::function<void(const Outcome&)>;

    HttpService(std::shared_ptr<const HttpRouter> router, Options options, OnEnd onEnd = {});
    // Cancels the service and waits for it to end.
    ~HttpService();
    HttpService(const HttpService&) = delete;
    HttpService& operator=(const HttpService&) = delete;

    // Starts the worker threads, which bind and serve; returns at once.
    void start();
    // Stops accepting before it returns (the port is free again), then ends
    // as described above. Must not be called from the service's own threads.
    void cancel();

    // The bound port once listening; nothing when the service ended without
    // binding.
    std::optional<std::uint16_t> waitUntilListening();
    // Waits for the end.
    Outcome wait();

  private:
    enum class Phase { idle, starting, listening, stopping, ended };

    void bind();
    void accepted(asio::ip::tcp::socket socket);
    void stop();
    void connectionEnded(std::uint64_t id);
    void finishIfDone();
    void warn(std::string_view message) const;

    std::shared_ptr<const HttpRouter> router_;
    Options options_;
    OnEnd onEnd_;

    // One context per worker thread. A connection stays on one of them for
    // its whole life and so needs no strand; the listener, the signals and
    // the connection list live on a strand of the first.
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    asio::strand<asio::io_context::executor_type> strand_;
    HttpListener listener_;
    asio::signal_set signals_;
    asio::steady_timer graceTimer_;
    // Touched on the strand only.
    std::unordered_map<std::uint64_t, std::weak_ptr<HttpConnection>> connections_;
    std::uint64_t nextConnectionId_ = 0;
    std::size_t nextContext_ = 0;
    bool stopping_ = false;
    bool ended_ = false;

    std::vector<std::thread> threads_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Phase phase_ = Phase::idle;
    Outcome outcome_;
    std::optional<std::uint16_t> port_;
    bool cancelRequested_ = false;
};

} // namespace korvanel
