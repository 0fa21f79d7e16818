#include "OriginNorm.h"

#include "HelperError.h"
#include "ParsedUri.h"
#include "Text.h"

#include <cstdint>

namespace korvanel::OriginNorm {

namespace {

// The pieces of an origin that survive normalisation.
struct Parts {
    std::string scheme;
    std::string host; // brackets kept for IPv6 and future literals
    std::optional<std::uint32_t> port;
};

std::string_view rangeText(const UriTextRangeA& range) {
    if (range.first == nullptr || range.afterLast == nullptr) {
        return {};
    }
    return {range.first, static_cast<size_t>(range.afterLast - range.first)};
}

bool hasRange(const UriTextRangeA& range) {
    return range.first != nullptr;
}

// The parser accepts any run of digits; a port must also fit in 16 bits. An
// empty port ("host:") names no port at all. False when the port is too large.
bool readPort(std::string_view digits, std::optional<std::uint32_t>& port) {
    if (digits.empty()) {
        port.reset();
        return true;
    }
    std::uint32_t value = 0;
    for (char c : digits) {
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) {
            return false;
        }
    }
    port = value;
    return true;
}

// IPv6 and future literals must keep their brackets, or the normal form would
// not be a URL at all.
std::string hostOf(const UriUriA& uri) {
    const std::string host = Text::asciiLower(rangeText(uri.hostText));
    const bool bracketed = uri.hostData.ip6 != nullptr || hasRange(uri.hostData.ipFuture);
    if (bracketed && !isLoopbackHost(host)) {
        std::string literal;
        literal.reserve(host.size() + 2);
        literal.append(1, '[').append(host).append(1, ']');
        return literal;
    }
    return isLoopbackHost(host) ? std::string("127.0.0.1") : host;
}

std::optional<Parts> partsOf(std::string_view text) {
    const std::string trimmed = Text::trim(text);
    ParsedUri parsed(trimmed);
    if (!parsed.ok()) {
        return std::nullopt;
    }
    const UriUriA& uri = parsed.uri();
    if (rangeText(uri.scheme).empty() || rangeText(uri.hostText).empty()) {
        return std::nullopt;
    }
    Parts parts{Text::asciiLower(rangeText(uri.scheme)), hostOf(uri), std::nullopt};
    if (!readPort(rangeText(uri.portText), parts.port)) {
        return std::nullopt;
    }
    return parts;
}

std::optional<std::uint32_t> defaultPort(const std::string& scheme) {
    if (scheme == "https") {
        return 443;
    }
    if (scheme == "http") {
        return 80;
    }
    return std::nullopt;
}

std::string joined(const Parts& parts) {
    std::string origin = parts.scheme;
    origin.append("://").append(parts.host);
    if (parts.port && parts.port != defaultPort(parts.scheme)) {
        origin.append(1, ':').append(std::to_string(*parts.port));
    }
    return origin;
}

} // namespace

std::optional<std::string> parse(std::string_view text) {
    const auto parts = partsOf(text);
    if (!parts) {
        return std::nullopt;
    }
    return joined(*parts);
}

void requireSecure(std::string_view text) {
    const auto parts = partsOf(text);
    if (parts) {
        if (parts->scheme == "https") {
            return;
        }
        if (parts->scheme == "http" && isLoopbackHost(parts->host)) {
            return;
        }
    }
    throw HelperError::insecureOrigin(std::string(text));
}

bool sameHost(std::string_view a, std::string_view b) {
    const auto first = partsOf(a);
    const auto second = partsOf(b);
    return first && second && first->host == second->host;
}

bool matches(std::string_view a, std::string_view b) {
    return parse(a) == parse(b);
}

bool isLoopbackHost(std::string_view host) {
    const std::string lower = Text::asciiLower(host);
    return lower == "localhost" || lower == "127.0.0.1" || lower == "::1";
}

} // namespace korvanel::OriginNorm
