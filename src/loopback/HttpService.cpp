#include "HttpService.h"

#include "HttpRouter.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <csignal>
#include <future>

namespace korvanel {

namespace {

std::vector<std::unique_ptr<asio::io_context>> makeContexts(unsigned requested) {
    const unsigned count =
        requested != 0 ? requested : std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    for (unsigned i = 0; i < count; ++i) {
        contexts.push_back(std::make_unique<asio::io_context>(1));
    }
    return contexts;
}

} // namespace

HttpService::HttpService(std::shared_ptr<const HttpRouter> router, Options options, OnEnd onEnd)
    : router_(std::move(router)), options_(std::move(options)), onEnd_(std::move(onEnd)),
      contexts_(makeContexts(options_.threads)), strand_(asio::make_strand(*contexts_.front())),
      listener_(
          strand_,
          [this] {
              const std::size_t index = nextContext_++ % contexts_.size();
              return asio::any_io_executor(contexts_[index]->get_executor());
          },
          [this](asio::ip::tcp::socket socket) { accepted(std::move(socket)); },
          [this](std::string_view message) { warn(message); }),
      signals_(strand_), graceTimer_(strand_) {}

HttpService::~HttpService() {
    cancel();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void HttpService::start() {
    {
        std::lock_guard guard(mutex_);
        if (phase_ != Phase::idle) {
            return;
        }
        phase_ = Phase::starting;
    }
    for (const auto& context : contexts_) {
        work_.push_back(asio::make_work_guard(*context));
    }
    asio::post(strand_, [this] { bind(); });
    for (const auto& context : contexts_) {
        threads_.emplace_back([this, context = context.get()] {
            for (;;) {
                try {
                    context->run();
                    return;
                } catch (const std::exception& error) {
                    warn(std::string("worker failed: ") + error.what());
                }
            }
        });
    }
}

void HttpService::cancel() {
    std::promise<void> stopped;
    {
        std::lock_guard guard(mutex_);
        cancelRequested_ = true;
        if (phase_ == Phase::idle || phase_ == Phase::ended) {
            return;
        }
        // Posted under the lock: the service cannot end in between, so the
        // handler is certain to run.
        asio::post(strand_, [this, &stopped] {
            stop();
            stopped.set_value();
        });
    }
    stopped.get_future().wait();
}

std::optional<std::uint16_t> HttpService::waitUntilListening() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return phase_ != Phase::idle && phase_ != Phase::starting; });
    return port_;
}

HttpService::Outcome HttpService::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return phase_ == Phase::ended; });
    return outcome_;
}

void HttpService::bind() {
    if (stopping_) {
        finishIfDone();
        return;
    }
    if (options_.stopOnSignals) {
        std::error_code ignored;
        signals_.add(SIGTERM, ignored);
        signals_.add(SIGINT, ignored);
        signals_.async_wait([this](std::error_code error, int) {
            if (!error) {
                stop();
            }
        });
    }
    const std::error_code error = listener_.open(options_.address, options_.port, options_.backlog);
    if (error) {
        {
            std::lock_guard guard(mutex_);
            outcome_.error = error;
        }
        stop();
        return;
    }
    {
        std::lock_guard guard(mutex_);
        port_ = listener_.port();
        phase_ = Phase::listening;
    }
    changed_.notify_all();
    asio::co_spawn(strand_, listener_.run(), asio::detached);
}

void HttpService::accepted(asio::ip::tcp::socket socket) {
    if (stopping_) {
        std::error_code ignored;
        socket.close(ignored);
        return;
    }
    auto connection =
        std::make_shared<HttpConnection>(HttpConnection::Socket(std::move(socket)), router_,
                                         options_.limits, options_.warn, options_.observe);
    const std::uint64_t id = nextConnectionId_++;
    connections_.emplace(id, connection);
    if (options_.connections)
        options_.connections(connections_.size());
    asio::co_spawn(connection->executor(), HttpConnection::serve(connection),
                   [this, id](std::exception_ptr failure) {
                       if (failure) {
                           warn("connection failed");
                       }
                       asio::post(strand_, [this, id] { connectionEnded(id); });
                   });
}

void HttpService::stop() {
    if (stopping_) {
        return;
    }
    stopping_ = true;
    {
        std::lock_guard guard(mutex_);
        if (phase_ != Phase::ended) {
            phase_ = Phase::stopping;
        }
    }
    changed_.notify_all();
    listener_.close();
    std::error_code ignored;
    signals_.clear(ignored);
    signals_.cancel(ignored);
    for (const auto& [id, weak] : connections_) {
        if (const auto connection = weak.lock()) {
            connection->shutdown();
        }
    }
    graceTimer_.expires_after(options_.shutdownGrace);
    graceTimer_.async_wait([this](std::error_code error) {
        if (error) {
            return;
        }
        for (const auto& [id, weak] : connections_) {
            if (const auto connection = weak.lock()) {
                connection->abort();
            }
        }
    });
    finishIfDone();
}

void HttpService::connectionEnded(std::uint64_t id) {
    connections_.erase(id);
    if (options_.connections)
        options_.connections(connections_.size());
    finishIfDone();
}

void HttpService::finishIfDone() {
    if (!stopping_ || ended_ || !connections_.empty()) {
        return;
    }
    ended_ = true;
    graceTimer_.cancel();
    Outcome outcome;
    {
        std::lock_guard guard(mutex_);
        outcome_.cancelled = cancelRequested_;
        outcome = outcome_;
    }
    // The end is reported before waiters wake, so that what onEnd does (a
    // log line) has happened when wait() returns.
    if (onEnd_) {
        onEnd_(outcome);
    }
    {
        std::lock_guard guard(mutex_);
        phase_ = Phase::ended;
    }
    changed_.notify_all();
    work_.clear();
}

void HttpService::warn(std::string_view message) const {
    if (options_.warn) {
        options_.warn(message);
    }
}

} // namespace korvanel
