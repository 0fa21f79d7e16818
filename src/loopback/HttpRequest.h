#pragma once

// Standard headers come first: Asio 1.22 picks its allocation functions by
// macros of the standard library, and must pick the same in every file.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

namespace korvanel {

// Where a request's body comes from: the connection that received the head.
// The body is read only when a handler asks for it, so a request can be
// judged by its head before a byte of its body is taken in.
class HttpBodySource {
  public:
    virtual ~HttpBodySource() = default;
    // The whole body; throws HttpError(413) as soon as it grows past `limit`
    // and HttpError(400) when it cannot be read.
    virtual asio::awaitable<std::string> readBody(std::size_t limit) = 0;
};

// The head of one HTTP/1.1 request, and access to its body.
class HttpRequest {
  public:
    using Field = std::pair<std::string, std::string>;

    // Throws HttpError(400) when the request target is not a URI reference.
    HttpRequest(std::string method, std::string target, std::vector<Field> fields);

    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }
    // The target's path as sent (not percent-decoded), "/" at least.
    const std::string& path() const { return path_; }
    const std::vector<Field>& fields() const { return fields_; }

    // The value of the first field of that name (any letter case).
    std::optional<std::string_view> header(std::string_view name) const;

    // The percent-decoded value of the first query parameter of that name;
    // "+" stays "+", so Base64 text survives unencoded. A parameter without
    // "=" has the empty value.
    std::optional<std::string> queryParameter(std::string_view name) const;

    // Reads the body through the connection; see HttpBodySource.
    asio::awaitable<std::string> body(std::size_t limit);

    void setBodySource(HttpBodySource* source) { bodySource_ = source; }

  private:
    std::string method_;
    std::string target_;
    std::string path_;
    std::string query_;
    std::vector<Field> fields_;
    HttpBodySource* bodySource_ = nullptr;
};

} // namespace korvanel
