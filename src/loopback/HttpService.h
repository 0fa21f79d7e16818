#pragma once

#include "HttpConnection.h"
#include "HttpListener.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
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

    // One thread with its own context, accepting from the shared listening
    // socket and serving what it accepted: a connection never changes
    // thread, and accepting one wakes no other thread.
    struct Worker {
        explicit Worker(HttpService& owner);

        void accepted(int descriptor);
        // A connection for the descriptor, one of the spare ones if any.
        std::shared_ptr<HttpConnection> connectionFor(int descriptor);
        // Where a connection goes when nothing holds it any more.
        void recycle(HttpConnection* connection);
        void connectionEnded(std::size_t slot);
        // Stops accepting and asks its connections to close.
        void stop();
        void abortConnections();
        void reportIfDrained();

        HttpService& service;
        // Connections that have ended, kept with their buffers for the next
        // ones. Declared before the context: a connection the context still
        // holds when it is destroyed comes back here.
        std::vector<std::unique_ptr<HttpConnection>> spare;
        asio::io_context context{1};
        HttpListener listener;
        // Touched on this worker's thread only. A connection's slot is its
        // index here; freed slots are used again, so that a connection costs
        // the list no allocation.
        std::vector<std::weak_ptr<HttpConnection>> connections;
        std::vector<std::size_t> freeSlots;
        std::size_t open = 0;
        bool stopping = false;
        bool drained = false;
    };

    void bind();
    void stop();
    void workerDrained();
    void finishIfDone();
    void countConnection(int change);
    void warn(std::string_view message) const;

    std::shared_ptr<const HttpRouter> router_;
    Options options_;
    OnEnd onEnd_;

    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    // The signals, the grace period and the end live on a strand of the
    // first worker's context; the listening socket is opened there before
    // each worker takes a descriptor of its own for it.
    asio::strand<asio::io_context::executor_type> strand_;
    HttpListener listener_;
    asio::signal_set signals_;
    asio::steady_timer graceTimer_;
    std::atomic<bool> stopRequested_{false};
    // Touched on the strand only.
    std::size_t drainedWorkers_ = 0;
    std::size_t openConnections_ = 0;
    bool stopping_ = false;
    bool ended_ = false;

    std::vector<std::thread> threads_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Phase phase_ = Phase::idle;
    Outcome outcome_;
    std::optional<std::uint16_t> port_;
    bool cancelRequested_ = false;
    // Workers whose listening descriptor is still open; cancel() returns
    // once none is.
    std::size_t listening_ = 0;
};

} // namespace korvanel
