#pragma once

#include <optional>
#include <string>

namespace korvanel {

// What a download tells about the file: its revision's ETag and its
// Content-Type, both verbatim from the server's headers.
struct GetResult {
    std::optional<std::string> etag;
    std::optional<std::string> contentType;

    bool operator==(const GetResult&) const = default;
};

} // namespace korvanel
