#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvanel::OriginNorm {

// The normal form of a web origin: lower-case scheme, "://", lower-case host
// (the loopback spellings become "127.0.0.1"), and ":port" only when the port
// is not the scheme's default. Nothing when the text is not an absolute URL
// with a scheme and a host.
std::optional<std::string> parse(std::string_view text);

// The same into `out`, whose storage is reused: for callers on a hot path
// that keep one buffer. False, and `out` unspecified, when `text` is no
// origin.
bool parseInto(std::string_view text, std::string& out);

// Returns normally when the origin is https, or http on a loopback host;
// throws HelperError::insecureOrigin(text) otherwise.
void requireSecure(std::string_view text);

// Whether both texts are origins on the same host (scheme and port ignored).
bool sameHost(std::string_view a, std::string_view b);

// Whether both texts have the same normal form (two non-origins also match).
bool matches(std::string_view a, std::string_view b);

// Whether the host, lower-cased, is "localhost", "127.0.0.1" or "::1".
bool isLoopbackHost(std::string_view host);

} // namespace korvanel::OriginNorm
