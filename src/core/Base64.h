#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvanel::Base64 {

// Strict standard Base64 (RFC 4648 section 4): the length is a multiple of
// four, every character is in the alphabet, there is no white space anywhere,
// and "=" padding appears only at the end. Anything else is no result.
std::optional<std::string> decodeStrict(std::string_view text);

// Standard Base64 with padding.
std::string encode(std::string_view bytes);

} // namespace korvanel::Base64
