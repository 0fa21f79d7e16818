#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanel {

// One HTTP/1.1 answer as it goes on the wire: a status line with its reason
// phrase, header fields in the order they were set, and the body. The layer
// adds nothing of its own except "Connection: close" on a connection it is
// about to close; there is never a Server header.
class HttpResponse {
  public:
    explicit HttpResponse(int status = 200);
    HttpResponse(int status, std::string_view reason);

    int status() const { return status_; }
    const std::string& reason() const { return reason_; }
    const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
    const std::string& body() const { return body_; }

    // Sets a field, removing every field of the same name (compared without
    // regard to letter case) first, so the new one comes last.
    void set(std::string_view name, std::string_view value);
    // The first field of that name, if any.
    const std::string* header(std::string_view name) const;
    void setBody(std::string body) { body_ = std::move(body); }

    // The bytes of the answer. With `closing`, "Connection: close" follows
    // the other fields.
    std::string serialize(bool closing = false) const;

    // The registered reason phrase of a status code ("Content Too Large" for
    // 413), or an empty text for codes this layer never sends.
    static std::string_view reasonPhrase(int status);

  private:
    int status_;
    std::string reason_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
};

} // namespace korvanel
