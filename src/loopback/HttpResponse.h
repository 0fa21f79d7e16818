#pragma once

#include "RecycledText.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvanel {

// One HTTP/1.1 answer as it goes on the wire: a status line with its reason
// phrase, header fields in the order they were set, and the body. The layer
// adds nothing of its own except "Connection: close" on a connection it is
// about to close; there is never a Server header. The head is kept as the
// bytes it is sent as, in reused storage, so that building an answer costs
// no allocation.
class HttpResponse {
  public:
    explicit HttpResponse(int status = 200);
    HttpResponse(int status, std::string_view reason);

    int status() const { return status_; }
    std::string_view reason() const;
    std::string_view body() const { return *body_; }

    // Sets a field, removing every field of the same name (compared without
    // regard to letter case) first, so the new one comes last.
    void set(std::string_view name, std::string_view value);
    // The value of the first field of that name, if any.
    std::optional<std::string_view> header(std::string_view name) const;
    void setBody(std::string_view body) { body_->assign(body); }

    // Appends the bytes of the answer to `out`. With `closing`,
    // "Connection: close" follows the other fields.
    void appendTo(std::string& out, bool closing = false) const;
    std::string serialize(bool closing = false) const;

    // The registered reason phrase of a status code ("Content Too Large" for
    // 413), or an empty text for codes this layer never sends.
    static std::string_view reasonPhrase(int status);

  private:
    // Where a field's line ("name: value\r\n") sits in `head_`.
    struct FieldLine {
        std::uint32_t start = 0;
        std::uint32_t nameSize = 0;
        std::uint32_t size = 0;
    };
    // More than any answer of this layer carries; set() throws beyond.
    static constexpr std::size_t maxFields = 24;

    std::string_view nameOf(const FieldLine& line) const;
    std::string_view valueOf(const FieldLine& line) const;
    void remove(std::size_t index);

    int status_;
    // The status line ("HTTP/1.1 200 OK\r\n"), then the field lines.
    RecycledText head_;
    std::size_t statusLineSize_ = 0;
    std::array<FieldLine, maxFields> fields_{};
    std::size_t fieldCount_ = 0;
    RecycledText body_;
};

} // namespace korvanel
