#include "OriginNorm.h"

#include "HelperError.h"
#include "ParsedUri.h"
#include "Text.h"

#include <charconv>
#include <cstdint>

namespace korvanel::OriginNorm {

namespace {

// The pieces of an origin that survive normalisation, as written in the text.
struct Parts {
    std::string_view scheme;
    std::string_view host; // without the brackets of IPv6 and future literals
    bool bracketed = false;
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

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `text` lower-cased is `lowerCase`.
bool lowerEquals(std::string_view text, std::string_view lowerCase) {
    if (text.size() != lowerCase.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (lower(text[i]) != lowerCase[i]) {
            return false;
        }
    }
    return true;
}

void appendLower(std::string& out, std::string_view text) {
    for (char c : text) {
        out.push_back(lower(c));
    }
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

// The pieces point into `text`; uriparser's ranges do, so they outlive its
// parse result.
std::optional<Parts> partsOf(std::string_view text) {
    const std::string_view trimmed = Text::trimmedView(text);
    ParsedUri parsed(trimmed);
    if (!parsed.ok()) {
        return std::nullopt;
    }
    const UriUriA& uri = parsed.uri();
    Parts parts;
    parts.scheme = rangeText(uri.scheme);
    parts.host = rangeText(uri.hostText);
    if (parts.scheme.empty() || parts.host.empty()) {
        return std::nullopt;
    }
    parts.bracketed = uri.hostData.ip6 != nullptr || hasRange(uri.hostData.ipFuture);
    if (!readPort(rangeText(uri.portText), parts.port)) {
        return std::nullopt;
    }
    return parts;
}

// IPv6 and future literals must keep their brackets, or the normal form would
// not be a URL at all.
void appendHost(std::string& out, const Parts& parts) {
    if (isLoopbackHost(parts.host)) {
        out.append("127.0.0.1");
    } else if (parts.bracketed) {
        out.push_back('[');
        appendLower(out, parts.host);
        out.push_back(']');
    } else {
        appendLower(out, parts.host);
    }
}

std::optional<std::uint32_t> defaultPort(std::string_view scheme) {
    if (lowerEquals(scheme, "https")) {
        return 443;
    }
    if (lowerEquals(scheme, "http")) {
        return 80;
    }
    return std::nullopt;
}

void join(const Parts& parts, std::string& out) {
    out.clear();
    appendLower(out, parts.scheme);
    out.append("://");
    appendHost(out, parts);
    if (parts.port && parts.port != defaultPort(parts.scheme)) {
        char digits[8];
        const auto end = std::to_chars(digits, digits + sizeof digits, *parts.port).ptr;
        out.push_back(':');
        out.append(digits, end);
    }
}

std::string hostOf(const Parts& parts) {
    std::string host;
    appendHost(host, parts);
    return host;
}

} // namespace

std::optional<std::string> parse(std::string_view text) {
    std::string normal;
    if (!parseInto(text, normal)) {
        return std::nullopt;
    }
    return normal;
}

bool parseInto(std::string_view text, std::string& out) {
    const auto parts = partsOf(text);
    if (!parts) {
        return false;
    }
    join(*parts, out);
    return true;
}

void requireSecure(std::string_view text) {
    const auto parts = partsOf(text);
    if (parts) {
        if (lowerEquals(parts->scheme, "https")) {
            return;
        }
        if (lowerEquals(parts->scheme, "http") && isLoopbackHost(parts->host)) {
            return;
        }
    }
    throw HelperError::insecureOrigin(std::string(text));
}

bool sameHost(std::string_view a, std::string_view b) {
    const auto first = partsOf(a);
    const auto second = partsOf(b);
    return first && second && hostOf(*first) == hostOf(*second);
}

bool matches(std::string_view a, std::string_view b) {
    return parse(a) == parse(b);
}

bool isLoopbackHost(std::string_view host) {
    return lowerEquals(host, "localhost") || lowerEquals(host, "127.0.0.1") ||
           lowerEquals(host, "::1");
}

} // namespace korvanel::OriginNorm
