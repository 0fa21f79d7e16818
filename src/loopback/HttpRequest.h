#pragma once

// Standard headers come first: Asio 1.22 picks its allocation functions by
// macros of the standard library, and must pick the same in every file.
#include <cstddef>
#include <optional>
#include <span>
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

// The head of one HTTP/1.1 request, and access to its body. A connection
// keeps one and reuses its storage for each request it reads.
class HttpRequest {
  public:
    using Field = std::pair<std::string, std::string>;

    HttpRequest() = default;
    // Throws HttpError(400) when the request target is not a URI reference.
    HttpRequest(std::string method, std::string target, std::vector<Field> fields);

    // Takes the head of the next request: the target and the first
    // `fieldCount` fields are swapped in from the given buffers, which get
    // this request's old storage back for the request after. Throws
    // HttpError(400) when the target is not a URI reference.
    void assign(std::string_view method, std::string& target, std::vector<Field>& fields,
                std::size_t fieldCount);

    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }
    // The target's path as sent (not percent-decoded), "/" at least.
    const std::string& path() const { return path_; }
    std::span<const Field> fields() const { return {fields_.data(), fieldCount_}; }

    // The value of the first field of that name (any letter case).
    std::optional<std::string_view> header(std::string_view name) const;
    // The same, as the stored text, or null.
    const std::string* field(std::string_view name) const;

    // The percent-decoded value of the first query parameter of that name;
    // "+" stays "+", so Base64 text survives unencoded. A parameter without
    // "=" has the empty value.
    std::optional<std::string> queryParameter(std::string_view name) const;

    // Reads the body through the connection; see HttpBodySource.
    asio::awaitable<std::string> body(std::size_t limit);

    void setBodySource(HttpBodySource* source) { bodySource_ = source; }

  private:
    void parseTarget();

    std::string method_;
    std::string target_;
    std::string path_;
    std::string query_;
    std::vector<Field> fields_;
    std::size_t fieldCount_ = 0;
    bool targetParsed_ = false;
    HttpBodySource* bodySource_ = nullptr;
};

} // namespace korvanel
