#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanel {

// Incremental HTTP/1.1 request parsing over llhttp. It stops at the end of
// each request's head, so the head can be judged before any of the body is
// taken in, and at the end of each request, so the bytes of a pipelined next
// request stay with the caller.
class HttpRequestParser {
  public:
    enum class Event {
        needMore, // every byte was taken in; feed more
        head,     // the head is complete: method, target, fields are ready
        message,  // the request (head and body) is complete
        failed,   // see failure()
    };
    enum class Failure { none, malformed, headTooLarge, bodyTooLarge };
    struct Step {
        Event event;
        std::size_t consumed; // bytes of the input taken in up to the event
    };

    explicit HttpRequestParser(std::size_t maxHeadBytes);
    ~HttpRequestParser();
    HttpRequestParser(const HttpRequestParser&) = delete;
    HttpRequestParser& operator=(const HttpRequestParser&) = delete;

    // Starts over for a new connection, keeping the storage of the fields.
    void reset();

    // Parses until the next event. Bytes after the event are not consumed.
    Step feed(std::string_view bytes);

    // Where the body goes while it is parsed: appended to `sink` until it
    // would exceed `limit` (then the parse fails with bodyTooLarge), or thrown
    // away when `sink` is null. Reset to "thrown away" at every new request.
    void collectBody(std::string* sink, std::size_t limit);

    Failure failure() const;
    // Head parts, valid after `head` until the next request starts. The
    // target and the field slots may be swapped out (HttpRequest::assign);
    // the parser reuses whatever storage it gets back.
    std::string_view method() const;
    std::string& targetBuffer();
    std::vector<std::pair<std::string, std::string>>& fieldBuffer();
    // How many of the field slots hold the current request's fields.
    std::size_t fieldCount() const;
    // Whether the connection may carry another request after this one.
    bool keepAlive() const;
    // Body bytes still announced by Content-Length; nothing for a chunked
    // body, whose length is not known in advance.
    std::optional<std::size_t> bodyRemaining() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace korvanel
