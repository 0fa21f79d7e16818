#include "HttpConnection.h"

#include "HttpError.h"
#include "HttpFieldName.h"
#include "HttpRouter.h"

#include <asio/bind_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <cerrno>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace korvanel {

namespace {

constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);
// After an answer that ends a request early, the client may still be
// sending; reading that briefly lets the answer reach it before the close
// instead of a connection reset.
constexpr std::size_t lingerBytes = 1024 * 1024;
constexpr auto lingerTime = std::chrono::seconds(2);
// Answers to pipelined requests are gathered up to this size before a write.
constexpr std::size_t flushThreshold = 32 * 1024;
// Room kept for the next answers after a write: a batch of 16 status
// answers (about 6 KiB, in a buffer grown to 12 KiB) fits, so a client that
// pipelines is answered without allocating again; a larger batch's buffer
// goes back to the heap.
constexpr std::size_t keptPendingCapacity = 16 * 1024;

bool expectsContinue(const HttpRequest& request) {
    const auto expect = request.header("Expect");
    return expect && HttpFieldName::equal(*expect, "100-continue");
}

} // namespace

HttpConnection::HttpConnection(Socket socket, std::shared_ptr<const HttpRouter> router,
                               Limits limits, Warn warn, Observe observe)
    : socket_(std::move(socket)), descriptor_(socket_.native_handle()), registered_(true),
      router_(std::move(router)), limits_(limits), warn_(std::move(warn)),
      observe_(std::move(observe)), parser_(limits.maxHeadBytes) {
    // Writes go to the descriptor directly first; they must not block.
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
}

HttpConnection::HttpConnection(Socket::executor_type executor, Socket::protocol_type protocol,
                               int descriptor, std::shared_ptr<const HttpRouter> router,
                               Limits limits, Warn warn, Observe observe,
                               const std::atomic<bool>* serverStopping)
    : socket_(std::move(executor)), protocol_(protocol), descriptor_(descriptor),
      registered_(false), router_(std::move(router)), limits_(limits), warn_(std::move(warn)),
      observe_(std::move(observe)), serverStopping_(serverStopping), parser_(limits.maxHeadBytes) {}

bool HttpConnection::stopping() const {
    return stopping_ ||
           (serverStopping_ != nullptr && serverStopping_->load(std::memory_order_acquire));
}

HttpConnection::~HttpConnection() {
    closeSocket();
}

void HttpConnection::reuse(int descriptor) {
    closeSocket();
    descriptor_ = descriptor;
    registered_ = false;
    parser_.reset();
    written();
    begin_ = 0;
    end_ = 0;
    headStarted_ = false;
    idle_ = false;
    stopping_ = false;
    messageFinished_ = true;
    expectsContinue_ = false;
    bodyTaken_ = false;
}

bool HttpConnection::registerSocket() {
    if (descriptor_ < 0) {
        return false;
    }
    if (!registered_) {
        std::error_code error;
        socket_.assign(protocol_, descriptor_, error);
        if (error) {
            closeSocket();
            return false;
        }
        registered_ = true;
    }
    return true;
}

void HttpConnection::closeSocket() {
    if (registered_) {
        std::error_code ignored;
        socket_.close(ignored);
    } else if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
    descriptor_ = -1;
}

void HttpConnection::shutdown() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->stopping_ = true;
        if (self->idle_) {
            std::error_code ignored;
            self->socket_.cancel(ignored);
        }
    });
}

void HttpConnection::abort() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->stopping_ = true;
        self->closeSocket();
    });
}

asio::awaitable<void> HttpConnection::serve(std::shared_ptr<HttpConnection> connection) {
    co_await connection->run();
}

asio::awaitable<void> HttpConnection::run() {
    bool lingering = false;
    request_.setBodySource(this);
    for (;;) {
        headStarted_ = false;
        const Progress progress = co_await advance();
        if (progress == Progress::closed) {
            break;
        }
        if (progress != Progress::head) {
            const bool tooLarge = parser_.failure() == HttpRequestParser::Failure::headTooLarge;
            layerAnswer(tooLarge ? 431 : 400).appendTo(pending_, true);
            lingering = true;
            break;
        }
        messageFinished_ = false;
        bodyTaken_ = false;
        bool targetOk = true;
        try {
            request_.assign(parser_.method(), parser_.targetBuffer(), parser_.fieldBuffer(),
                            parser_.fieldCount());
        } catch (const HttpError&) {
            targetOk = false;
        }
        if (!targetOk) {
            layerAnswer(400).appendTo(pending_, true);
            lingering = true;
            break;
        }
        if (observe_) {
            observe_(request_);
        }
        expectsContinue_ = expectsContinue(request_);

        bool closing = !parser_.keepAlive();
        const HttpResponse response = co_await answer(request_, closing);
        // A body nobody read is thrown away after the answer, unless it is too
        // large for that or the client waits for a go-ahead it never got.
        const auto remaining = parser_.bodyRemaining();
        const bool discardable = remaining && *remaining <= limits_.maxDiscardedBody &&
                                 !(expectsContinue_ && *remaining > 0);
        closing = closing || stopping() || (!messageFinished_ && !discardable);
        // Answers wait in `pending_` while more requests are already here, so
        // that pipelined requests are answered with one write; it goes out
        // before the connection waits for the client again (see advance).
        response.appendTo(pending_, closing);
        if (closing) {
            // Closing with unread bytes makes the kernel reset the connection,
            // which can destroy the answer before the client reads it; those
            // bytes are a body still to come or requests already sent after
            // this one. A request that had no body left has nothing to wait
            // for.
            const bool bodyLeft = !messageFinished_ && parser_.bodyRemaining() != std::size_t{0};
            lingering = bodyLeft || begin_ < end_;
            break;
        }
        if (pending_.size() >= flushThreshold && !co_await flush()) {
            break;
        }
        if (!messageFinished_ && !co_await discardBody()) {
            break;
        }
    }
    // Most answers go out in one call here; a waiting write is a coroutine
    // frame more.
    bool flushed = writeNow();
    if (flushed && pendingSent_ < pending_.size()) {
        flushed = co_await flush();
    }
    written();
    if (flushed && lingering) {
        co_await linger();
    }
    closeSocket();
}

asio::awaitable<HttpConnection::Progress> HttpConnection::advance() {
    for (;;) {
        const auto step = parser_.feed(std::string_view(buffer_.data() + begin_, end_ - begin_));
        begin_ += step.consumed;
        headStarted_ = headStarted_ || step.consumed > 0;
        switch (step.event) {
        case HttpRequestParser::Event::head:
            co_return Progress::head;
        case HttpRequestParser::Event::message:
            co_return Progress::message;
        case HttpRequestParser::Event::failed:
            co_return Progress::failed;
        case HttpRequestParser::Event::needMore:
            break;
        }
        begin_ = 0;
        end_ = 0;
        // Written here rather than through flush(): one coroutine frame less
        // per request keeps the nesting within what Asio recycles per thread
        // (two frames), so a request costs no heap allocation.
        if (!pending_.empty()) {
            bool sent = writeNow();
            if (sent && pendingSent_ < pending_.size()) {
                sent = registerSocket();
                if (sent) {
                    auto [error, count] =
                        co_await asio::async_write(socket_,
                                                   asio::buffer(pending_.data() + pendingSent_,
                                                                pending_.size() - pendingSent_),
                                                   useTuple);
                    sent = !error;
                }
            }
            written();
            if (!sent) {
                co_return Progress::closed;
            }
        }
        // Waiting for the first byte of a request is the one state in which
        // a shutdown closes the connection at once.
        idle_ = messageFinished_ && !headStarted_;
        if (idle_ && stopping()) {
            idle_ = false;
            co_return Progress::closed;
        }
        if (!registered_) {
            // A new connection: its request has mostly arrived with it, and
            // is read without a wait.
            const ssize_t count = ::recv(descriptor_, buffer_.data(), buffer_.size(), 0);
            if (count > 0) {
                idle_ = false;
                end_ = static_cast<std::size_t>(count);
                continue;
            }
            if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                idle_ = false;
                co_return Progress::closed;
            }
        }
        if (!registerSocket()) {
            idle_ = false;
            co_return Progress::closed;
        }
        auto [error, count] = co_await socket_.async_read_some(asio::buffer(buffer_), useTuple);
        idle_ = false;
        if (error) {
            co_return Progress::closed;
        }
        end_ = count;
    }
}

asio::awaitable<HttpResponse> HttpConnection::answer(HttpRequest& request, bool& closing) {
    int status = 500;
    try {
        co_return co_await router_->respond(request);
    } catch (const HttpError& error) {
        status = error.status();
    } catch (const std::exception& error) {
        if (warn_) {
            warn_(std::string("request handler failed: ") + error.what());
        }
    }
    closing = true;
    co_return layerAnswer(status);
}

asio::awaitable<std::string> HttpConnection::readBody(std::size_t limit) {
    if (bodyTaken_) {
        throw HttpError(500, "request body read twice");
    }
    bodyTaken_ = true;
    const auto remaining = parser_.bodyRemaining();
    if (remaining && *remaining > limit) {
        throw HttpError(413, "request body too large");
    }
    if (expectsContinue_ && remaining != std::size_t{0}) {
        expectsContinue_ = false;
        pending_.append("HTTP/1.1 100 Continue\r\n\r\n");
        if (!co_await flush()) {
            throw HttpError(400, "request body unreadable");
        }
    }
    std::string body;
    parser_.collectBody(&body, limit);
    const Progress progress = co_await advance();
    parser_.collectBody(nullptr, 0);
    if (progress == Progress::message) {
        messageFinished_ = true;
        co_return body;
    }
    if (parser_.failure() == HttpRequestParser::Failure::bodyTooLarge) {
        throw HttpError(413, "request body too large");
    }
    throw HttpError(400, "request body unreadable");
}

asio::awaitable<bool> HttpConnection::discardBody() {
    parser_.collectBody(nullptr, 0);
    const Progress progress = co_await advance();
    messageFinished_ = progress == Progress::message;
    co_return messageFinished_;
}

asio::awaitable<bool> HttpConnection::flush() {
    bool sent = writeNow();
    if (sent && pendingSent_ < pending_.size()) {
        sent = registerSocket();
        if (sent) {
            auto [error, count] = co_await asio::async_write(
                socket_,
                asio::buffer(pending_.data() + pendingSent_, pending_.size() - pendingSent_),
                useTuple);
            sent = !error;
        }
    }
    written();
    co_return sent;
}

bool HttpConnection::writeNow() {
    while (pendingSent_ < pending_.size()) {
        const ssize_t count = ::send(descriptor_, pending_.data() + pendingSent_,
                                     pending_.size() - pendingSent_, MSG_NOSIGNAL);
        if (count >= 0) {
            pendingSent_ += static_cast<std::size_t>(count);
        } else if (errno != EINTR) {
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
    return true;
}

void HttpConnection::written() {
    pending_.clear();
    pendingSent_ = 0;
    // An idle connection keeps room for a few answers, not for the largest
    // batch it ever wrote.
    if (pending_.capacity() > keptPendingCapacity) {
        std::string().swap(pending_);
    }
}

asio::awaitable<void> HttpConnection::linger() {
    if (!registerSocket()) {
        co_return;
    }
    std::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
    asio::steady_timer timer(socket_.get_executor(), lingerTime);
    timer.async_wait([self = shared_from_this()](std::error_code error) {
        if (!error) {
            std::error_code ignoredToo;
            self->socket_.cancel(ignoredToo);
        }
    });
    std::size_t drained = 0;
    while (drained < lingerBytes) {
        auto [error, count] = co_await socket_.async_read_some(asio::buffer(buffer_), useTuple);
        if (error) {
            break;
        }
        drained += count;
    }
    timer.cancel();
}

HttpResponse HttpConnection::layerAnswer(int status) {
    HttpResponse response(status);
    response.set("Content-Length", "0");
    return response;
}

} // namespace korvanel
