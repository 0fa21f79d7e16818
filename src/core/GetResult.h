#pragma once

#include <optional>
#include <string>

namespace korvanel {

// What a download tells about the file: its revision's ETag and its
// Content-Type, both verbatim from the server's headers, and the SHA-256 of
// the bytes kept (64 lower-case hexadecimal digits).
struct GetResult {
    std::optional<std::string> etag;
    std::optional<std::string> contentType;
    std::string sha256;

    bool operator==(const GetResult&) const = default;
};

} // namespace korvanel
