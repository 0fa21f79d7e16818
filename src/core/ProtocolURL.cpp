#include "ProtocolURL.h"

#include "HelperError.h"
#include "OriginNorm.h"
#include "PairingMac.h"
#include "Text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <functional>
#include <map>
#include <optional>

namespace korvanel::ProtocolURL {

namespace {

constexpr std::string_view secretKey = "s";
constexpr std::string_view redacted = "<redacted>";

// One "key=value" part of a query: where its pieces stand in the query, so that
// a value can be cut out again.
struct QueryPart {
    std::string_view key;
    std::string_view value;
    bool hasValue = false; // the part had an "="
};

// Splits at every "&", dropping empty parts, then each part at its first "=".
void forEachPart(std::string_view query, const std::function<void(const QueryPart&)>& visit) {
    size_t start = 0;
    while (start <= query.size()) {
        const size_t end = std::min(query.find('&', start), query.size());
        const std::string_view part = query.substr(start, end - start);
        if (!part.empty()) {
            const size_t equals = part.find('=');
            if (equals == std::string_view::npos) {
                visit({part, part.substr(part.size()), false});
            } else {
                visit({part.substr(0, equals), part.substr(equals + 1), true});
            }
        }
        start = end + 1;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Percent-decoding without "+" for space. A "%" that is not followed by two
// hexadecimal digits, or a result that is not UTF-8, is a failure.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        const int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
        const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (!Text::isValidUtf8(out)) {
        return std::nullopt;
    }
    return out;
}

std::string decodedOrRaw(std::string_view text) {
    auto decoded = percentDecode(text);
    return decoded ? std::move(*decoded) : std::string(text);
}

std::map<std::string, std::string> queryTable(std::string_view query) {
    std::map<std::string, std::string> table;
    forEachPart(query, [&](const QueryPart& part) {
        table.insert_or_assign(decodedOrRaw(part.key), decodedOrRaw(part.value));
    });
    return table;
}

// The launch URL as an error may show it: every value of the key "s" (the
// pairing secret) becomes "<redacted>", and bytes that are not UTF-8 become
// U+FFFD so that the text can go anywhere text goes.
std::string withoutSecrets(std::string_view url) {
    const size_t question = url.find('?');
    if (question == std::string_view::npos) {
        return Text::toValidUtf8(url);
    }
    std::string out(url.substr(0, question + 1));
    const std::string_view query = url.substr(question + 1);
    const char* copied = query.data();
    forEachPart(query, [&](const QueryPart& part) {
        if (part.hasValue && !part.value.empty() && decodedOrRaw(part.key) == secretKey) {
            out.append(copied, part.value.data());
            out.append(redacted);
            copied = part.value.data() + part.value.size();
        }
    });
    out.append(copied, query.data() + query.size());
    return Text::toValidUtf8(out);
}

[[noreturn]] void reject(std::string_view trimmed) {
    throw HelperError::invalidLaunchURL(withoutSecrets(trimmed));
}

std::optional<std::string> lookUp(const std::map<std::string, std::string>& table,
                                  const std::string& key) {
    const auto found = table.find(key);
    if (found == table.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool keepsAsIs(UChar32 c) {
    constexpr uint32_t kept = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
    return (U_GET_GC_MASK(c) & kept) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

void appendEscaped(std::string& out, std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (unsigned char byte : bytes) {
        out.push_back('%');
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
}

} // namespace

EnrollRequest parse(std::string_view text) {
    const std::string trimmed = Text::trim(text);
    if (!Text::asciiLower(trimmed).starts_with(std::string(scheme) + ":")) {
        reject(trimmed);
    }
    const size_t question = trimmed.find('?');
    if (question == std::string::npos) {
        reject(trimmed);
    }
    const auto table = queryTable(std::string_view(trimmed).substr(question + 1));
    if (table.empty() || table.contains("url")) {
        reject(trimmed);
    }
    const auto site = lookUp(table, "site");
    const auto normal = site ? OriginNorm::parse(*site) : std::nullopt;
    if (!normal) {
        reject(trimmed);
    }
    const auto secret = lookUp(table, std::string(secretKey));
    const auto pairing =
        secret ? PairingMac::decodeFixed(*secret, PairingMac::secretByteCount) : std::nullopt;
    if (!pairing) {
        reject(trimmed);
    }
    OriginNorm::requireSecure(*normal);
    return EnrollRequest{*normal, *pairing};
}

std::string format(std::string_view site, std::string_view pairing) {
    return std::string(scheme) + ":open?site=" + encodeQueryValue(site) +
           "&s=" + encodeQueryValue(pairing);
}

std::string encodeQueryValue(std::string_view text) {
    if (!Text::isValidUtf8(text)) {
        return std::string(text);
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int64_t>(text.size());
    std::string out;
    out.reserve(text.size());
    int64_t i = 0;
    while (i < length) {
        const int64_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        const std::string_view character =
            text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start));
        if (keepsAsIs(c)) {
            out.append(character);
        } else {
            appendEscaped(out, character);
        }
    }
    return out;
}

} // namespace korvanel::ProtocolURL
