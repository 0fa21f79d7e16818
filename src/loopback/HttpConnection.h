#pragma once

#include "HttpRequest.h"
#include "HttpRequestParser.h"
#include "HttpResponse.h"

#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace korvanel {

class HttpRouter;

// Serves one client connection: reads requests one after the other
// (keep-alive, pipelined requests answered in order), hands each to the
// router and writes its answer. Runs as one coroutine on the executor of its
// socket, which must be a strand when several threads run the context.
class HttpConnection final : public HttpBodySource,
                             public std::enable_shared_from_this<HttpConnection> {
  public:
    using Socket = asio::generic::stream_protocol::socket;

    struct Limits {
        // Request line and fields together; more is answered with 431.
        std::size_t maxHeadBytes = 16 * 1024;
        // A body that no handler read is read and thrown away up to this
        // size to keep the connection; a larger one closes it.
        std::size_t maxDiscardedBody = 256 * 1024;
    };
    // Receives the layer's own diagnostics (never request contents).
    using Warn = std::function<void(std::string_view)>;
    // Sees the head of every request before it is answered (a request log).
    using Observe = std::function<void(const HttpRequest&)>;

    HttpConnection(Socket socket, std::shared_ptr<const HttpRouter> router, Limits limits,
                   Warn warn, Observe observe = {});
    // A connected non-blocking stream socket, owned from here on. It is read
    // and written directly while that needs no waiting, and handed to the
    // executor's reactor only when the connection first waits: a client that
    // sends its request with the connection and reads the answer costs no
    // registration.
    // `serverStopping`, when given, is a flag the server sets before it shuts
    // its connections down: an answer made after that says the connection
    // closes, even before this connection's own shutdown() has run.
    HttpConnection(Socket::executor_type executor, Socket::protocol_type protocol, int descriptor,
                   std::shared_ptr<const HttpRouter> router, Limits limits, Warn warn,
                   Observe observe = {}, const std::atomic<bool>* serverStopping = nullptr);
    ~HttpConnection() override;

    // Takes a new descriptor as a connection just made, keeping the storage
    // of the last one. Only for a connection whose coroutine has ended and
    // that nothing else holds.
    void reuse(int descriptor);

    Socket::executor_type executor() { return socket_.get_executor(); }

    // Serves until the client leaves, the connection fails or shutdown. The
    // coroutine owns the connection from the moment it is created, whether it
    // starts at once or later.
    static asio::awaitable<void> serve(std::shared_ptr<HttpConnection> connection);

    // Safe from any thread: a connection waiting for its next request closes
    // now; one that is reading or answering a request closes after the answer.
    void shutdown();
    // Safe from any thread: closes the connection whatever it is doing.
    void abort();

    asio::awaitable<std::string> readBody(std::size_t limit) override;

  private:
    enum class Progress { head, message, failed, closed };

    bool stopping() const;
    asio::awaitable<void> run();
    asio::awaitable<Progress> advance();
    asio::awaitable<HttpResponse> answer(HttpRequest& request, bool& closing);
    asio::awaitable<bool> discardBody();
    // Writes the answers gathered in `pending_`; false when that fails.
    asio::awaitable<bool> flush();
    // Writes what of `pending_` the socket takes now; the rest is left for
    // a waiting write. False when the connection failed.
    bool writeNow();
    // Empties `pending_` after a write.
    void written();
    // Hands the descriptor to the reactor, once, before the first wait.
    bool registerSocket();
    asio::awaitable<void> linger();
    // Closes the descriptor, registered or not; later reads and writes fail.
    void closeSocket();
    static HttpResponse layerAnswer(int status);

    Socket socket_;
    // The descriptor, also held by `socket_` once registered; -1 once
    // closed.
    Socket::protocol_type protocol_{AF_INET, IPPROTO_TCP};
    int descriptor_;
    bool registered_;
    std::shared_ptr<const HttpRouter> router_;
    Limits limits_;
    Warn warn_;
    Observe observe_;
    const std::atomic<bool>* serverStopping_ = nullptr;
    HttpRequestParser parser_;
    // The request being answered; its storage serves every request in turn.
    HttpRequest request_;
    // Answers not yet written; the storage is kept for the next ones.
    std::string pending_;
    // How much of `pending_` is already written.
    std::size_t pendingSent_ = 0;
    // Left uninitialised: only what a read wrote is ever looked at, and a
    // new connection need not clear 4 KiB first.
    std::array<char, 4096> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool headStarted_ = false;
    bool idle_ = false;
    bool stopping_ = false;
    bool messageFinished_ = true;
    bool expectsContinue_ = false;
    bool bodyTaken_ = false;
};

} // namespace korvanel
