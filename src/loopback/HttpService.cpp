#include "HttpService.h"

#include "HttpRouter.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <csignal>
#include <future>
#include <unistd.h>

namespace korvanel {

namespace {

unsigned workerCount(unsigned requested) {
    return requested != 0 ? requested : std::clamp(std::thread::hardware_concurrency(), 2U, 4U);
}

} // namespace

HttpService::Worker::Worker(HttpService& owner)
    : service(owner), listener(
                          context.get_executor(), [this](int descriptor) { accepted(descriptor); },
                          [&owner](std::string_view message) { owner.warn(message); }) {}

void HttpService::Worker::accepted(int descriptor) {
    if (stopping) {
        ::close(descriptor);
        return;
    }
    auto connection = connectionFor(descriptor);
    std::size_t slot = connections.size();
    if (freeSlots.empty()) {
        connections.push_back(connection);
    } else {
        slot = freeSlots.back();
        freeSlots.pop_back();
        connections[slot] = connection;
    }
    ++open;
    service.countConnection(+1);
    asio::co_spawn(context.get_executor(), HttpConnection::serve(std::move(connection)),
                   [this, slot](std::exception_ptr failure) {
                       if (failure) {
                           service.warn("connection failed");
                       }
                       connectionEnded(slot);
                   });
}

std::shared_ptr<HttpConnection> HttpService::Worker::connectionFor(int descriptor) {
    HttpConnection* connection = nullptr;
    if (spare.empty()) {
        const Options& options = service.options_;
        connection = new HttpConnection(context.get_executor(), listener.protocol(), descriptor,
                                        service.router_, options.limits, options.warn,
                                        options.observe, &service.stopRequested_);
    } else {
        connection = spare.back().release();
        spare.pop_back();
        connection->reuse(descriptor);
    }
    // The last owner gives the connection back to its worker rather than
    // freeing it: a new connection then reuses its buffers, parser and
    // answer storage, and allocates only the shared count and the coroutine
    // frames beyond those Asio keeps per thread.
    return std::shared_ptr<HttpConnection>(connection,
                                           [this](HttpConnection* ended) { recycle(ended); });
}

void HttpService::Worker::recycle(HttpConnection* connection) {
    // Enough for a burst of clients; more would hold memory an idle agent
    // does not need.
    constexpr std::size_t keptSpare = 32;
    if (stopping || spare.size() >= keptSpare) {
        delete connection;
        return;
    }
    spare.emplace_back(connection);
}

void HttpService::Worker::connectionEnded(std::size_t slot) {
    connections[slot].reset();
    freeSlots.push_back(slot);
    --open;
    service.countConnection(-1);
    reportIfDrained();
}

void HttpService::Worker::stop() {
    if (stopping) {
        return;
    }
    stopping = true;
    listener.close();
    {
        std::lock_guard guard(service.mutex_);
        --service.listening_;
    }
    service.changed_.notify_all();
    for (const auto& weak : connections) {
        if (const auto connection = weak.lock()) {
            connection->shutdown();
        }
    }
    reportIfDrained();
}

void HttpService::Worker::abortConnections() {
    for (const auto& weak : connections) {
        if (const auto connection = weak.lock()) {
            connection->abort();
        }
    }
}

void HttpService::Worker::reportIfDrained() {
    if (stopping && open == 0 && !drained) {
        drained = true;
        asio::post(service.strand_, [&owner = service] { owner.workerDrained(); });
    }
}

HttpService::HttpService(std::shared_ptr<const HttpRouter> router, Options options, OnEnd onEnd)
    : router_(std::move(router)), options_(std::move(options)), onEnd_(std::move(onEnd)),
      workers_([this] {
          std::vector<std::unique_ptr<Worker>> workers;
          for (unsigned i = 0, n = workerCount(options_.threads); i < n; ++i) {
              workers.push_back(std::make_unique<Worker>(*this));
          }
          return workers;
      }()),
      strand_(asio::make_strand(workers_.front()->context)),
      listener_(
          strand_, [](int descriptor) { ::close(descriptor); },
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
        listening_ = workers_.size();
    }
    for (const auto& worker : workers_) {
        work_.push_back(asio::make_work_guard(worker->context));
    }
    asio::post(strand_, [this] { bind(); });
    for (const auto& worker : workers_) {
        threads_.emplace_back([this, context = &worker->context] {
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
    // Every worker closes its own descriptor of the listening socket; the
    // port is free once the last has.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return listening_ == 0; });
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
    std::error_code error = listener_.open(options_.address, options_.port, options_.backlog);
    std::vector<int> descriptors;
    for (std::size_t i = 0; !error && i < workers_.size(); ++i) {
        const int descriptor = listener_.duplicate(error);
        if (!error) {
            descriptors.push_back(descriptor);
        }
    }
    const std::uint16_t port = listener_.port();
    listener_.close();
    if (error) {
        for (const int descriptor : descriptors) {
            ::close(descriptor);
        }
        {
            std::lock_guard guard(mutex_);
            outcome_.error = error;
        }
        stop();
        return;
    }
    for (std::size_t i = 0; i < workers_.size(); ++i) {
        Worker& worker = *workers_[i];
        asio::post(worker.context, [this, &worker, descriptor = descriptors[i]] {
            if (worker.stopping) {
                ::close(descriptor);
                return;
            }
            if (const std::error_code failure = worker.listener.share(descriptor)) {
                warn("cannot accept on a worker: " + failure.message());
                return;
            }
            asio::co_spawn(worker.context, worker.listener.run(), asio::detached);
        });
    }
    {
        std::lock_guard guard(mutex_);
        port_ = port;
        phase_ = Phase::listening;
    }
    changed_.notify_all();
}

void HttpService::stop() {
    if (stopping_) {
        return;
    }
    stopping_ = true;
    // Seen by every connection at once; each worker's shutdown of its
    // connections follows through its own queue.
    stopRequested_.store(true, std::memory_order_release);
    {
        std::lock_guard guard(mutex_);
        if (phase_ != Phase::ended) {
            phase_ = Phase::stopping;
        }
    }
    changed_.notify_all();
    std::error_code ignored;
    signals_.clear(ignored);
    signals_.cancel(ignored);
    for (const auto& worker : workers_) {
        asio::post(worker->context, [worker = worker.get()] { worker->stop(); });
    }
    graceTimer_.expires_after(options_.shutdownGrace);
    graceTimer_.async_wait([this](std::error_code error) {
        if (error) {
            return;
        }
        for (const auto& worker : workers_) {
            asio::post(worker->context, [worker = worker.get()] { worker->abortConnections(); });
        }
    });
    finishIfDone();
}

void HttpService::workerDrained() {
    ++drainedWorkers_;
    finishIfDone();
}

void HttpService::countConnection(int change) {
    // Only a test watches the count; without one, a connection costs the
    // strand nothing.
    if (!options_.connections) {
        return;
    }
    asio::post(strand_, [this, change] {
        openConnections_ = change > 0 ? openConnections_ + 1 : openConnections_ - 1;
        options_.connections(openConnections_);
    });
}

void HttpService::finishIfDone() {
    if (!stopping_ || ended_ || drainedWorkers_ < workers_.size()) {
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
