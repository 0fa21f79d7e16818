#include "ConfigSignature.h"

#include "Base64.h"
#include "HelperError.h"
#include "OriginNorm.h"
#include "Text.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>

#ifndef KORVANEL_CONFIG_PUBLIC_KEY
#error "KORVANEL_CONFIG_PUBLIC_KEY must name the configuration verification key"
#endif
#ifndef KORVANEL_DEV_CONFIG_PUBLIC_KEY
#error "KORVANEL_DEV_CONFIG_PUBLIC_KEY must name the development server's key"
#endif

namespace korvanel::ConfigSignature {

namespace {

using namespace std::chrono;

// An issue time split into whole seconds and the fraction, so that the years
// 0000 to 9999 that the format allows fit without overflow.
struct IssueTime {
    sys_seconds whole;
    nanoseconds fraction{0};
};

// Reads `count` decimal digits at `pos` and moves past them.
std::optional<int> digits(std::string_view text, size_t& pos, size_t count) {
    if (pos + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    pos += count;
    return value;
}

bool literal(std::string_view text, size_t& pos, char expected) {
    if (pos >= text.size() || text[pos] != expected) {
        return false;
    }
    ++pos;
    return true;
}

// "YYYY-MM-DD" followed by "T"; the calendar date must exist.
std::optional<sys_days> parseDate(std::string_view text, size_t& pos) {
    const auto y = digits(text, pos, 4);
    const bool dash1 = y && literal(text, pos, '-');
    const auto m = dash1 ? digits(text, pos, 2) : std::nullopt;
    const bool dash2 = m && literal(text, pos, '-');
    const auto d = dash2 ? digits(text, pos, 2) : std::nullopt;
    if (!d || !literal(text, pos, 'T')) {
        return std::nullopt;
    }
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*m)},
                              day{static_cast<unsigned>(*d)}};
    return date.ok() ? std::optional<sys_days>(date) : std::nullopt;
}

// "hh:mm" with hours below 24 and minutes below 60.
std::optional<minutes> parseHourMinute(std::string_view text, size_t& pos) {
    const auto h = digits(text, pos, 2);
    const bool colon = h && literal(text, pos, ':');
    const auto m = colon ? digits(text, pos, 2) : std::nullopt;
    if (!m || *h > 23 || *m > 59) {
        return std::nullopt;
    }
    return hours{*h} + minutes{*m};
}

// An optional "." and one or more digits; digits beyond nanoseconds are
// dropped.
std::optional<nanoseconds> parseFraction(std::string_view text, size_t& pos) {
    if (!literal(text, pos, '.')) {
        return nanoseconds{0};
    }
    std::int64_t value = 0;
    std::int64_t scale = 1'000'000'000;
    const size_t first = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        if (scale > 1) {
            scale /= 10;
            value += (text[pos] - '0') * scale;
        }
        ++pos;
    }
    return pos == first ? std::nullopt : std::optional<nanoseconds>(value);
}

// "Z", or "+hh:mm" / "-hh:mm": how far the local time is ahead of UTC. A time
// without a zone designator is refused.
std::optional<minutes> parseZone(std::string_view text, size_t& pos) {
    if (literal(text, pos, 'Z')) {
        return minutes{0};
    }
    const bool ahead = literal(text, pos, '+');
    if (!ahead && !literal(text, pos, '-')) {
        return std::nullopt;
    }
    const auto offset = parseHourMinute(text, pos);
    if (!offset) {
        return std::nullopt;
    }
    return ahead ? *offset : -*offset;
}

// An internet date-time (RFC 3339) with or without fractional seconds.
std::optional<IssueTime> parseIssueTime(std::string_view text) {
    size_t pos = 0;
    const auto date = parseDate(text, pos);
    const auto hm = date ? parseHourMinute(text, pos) : std::nullopt;
    const bool colon = hm && literal(text, pos, ':');
    const auto s = colon ? digits(text, pos, 2) : std::nullopt;
    const auto fraction = s && *s <= 59 ? parseFraction(text, pos) : std::nullopt;
    const auto zone = fraction ? parseZone(text, pos) : std::nullopt;
    if (!zone || pos != text.size()) {
        return std::nullopt;
    }
    return IssueTime{*date + *hm + seconds{*s} - *zone, *fraction};
}

// |issued - now| <= maxSkew, to the nanosecond.
bool withinSkew(const IssueTime& issued, system_clock::time_point now) {
    const auto nowWhole = floor<seconds>(now);
    const std::int64_t wholeApart = (issued.whole - nowWhole).count();
    if (wholeApart > maxSkew.count() + 1 || wholeApart < -maxSkew.count() - 1) {
        return false;
    }
    const nanoseconds apart =
        seconds{wholeApart} + issued.fraction - duration_cast<nanoseconds>(now - nowWhole);
    return apart <= maxSkew && apart >= -maxSkew;
}

// Throws the library's error text: a key OpenSSL will not build is a fault of
// the build, not of the document.
[[noreturn]] void cryptoFailure(const char* what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char reason[256] = "unknown error";
    if (code != 0) {
        ERR_error_string_n(code, reason, sizeof reason);
    }
    throw std::runtime_error(std::string(what) + ": " + reason);
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool signatureVerifies(const std::string& keyBytes, const std::string& signature,
                       const std::string& message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(keyBytes.data()),
        keyBytes.size()));
    if (!key) {
        cryptoFailure("Ed25519 public key");
    }
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        cryptoFailure("Ed25519 verification");
    }
    const int result = EVP_DigestVerify(
        ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
        reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // A signature that does not verify leaves a reason on the thread's error
    // queue; it is not needed.
    ERR_clear_error();
    return result == 1;
}

// The member when it is a string.
std::optional<std::string> stringMember(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

nlohmann::json parseDocument(std::string_view json) {
    nlohmann::json value = nlohmann::json::parse(json);
    if (!value.is_object() && !value.is_array()) {
        throw nlohmann::json::parse_error::create(
            101, 1, "a configuration document is a JSON object or array", nullptr);
    }
    return value;
}

[[noreturn]] void reject() {
    throw HelperError::unsignedConfig();
}

} // namespace

std::string_view publicKeyBase64() {
    return KORVANEL_CONFIG_PUBLIC_KEY;
}

bool usesDevelopmentKey() {
    return std::string_view(KORVANEL_CONFIG_PUBLIC_KEY) ==
           std::string_view(KORVANEL_DEV_CONFIG_PUBLIC_KEY);
}

std::string canonical(std::string_view publicBaseUrl, std::string_view issuedAt) {
    std::string base = Text::trim(publicBaseUrl);
    const size_t first = base.find_first_not_of('/');
    base = first == std::string::npos ? std::string() : base.substr(first);
    base.erase(base.find_last_not_of('/') + 1);
    return "v1\n" + base + "\n" + std::string(issuedAt);
}

void verify(std::string_view json, std::string_view fetchedOrigin, system_clock::time_point now) {
    verify(json, fetchedOrigin, now, publicKeyBase64());
}

void verify(std::string_view json, std::string_view fetchedOrigin, system_clock::time_point now,
            std::string_view publicKey) {
    const nlohmann::json document = parseDocument(json);
    if (!document.is_object()) {
        reject();
    }
    const auto baseUrl = stringMember(document, "public_base_url");
    const auto issuedAt = stringMember(document, "issued_at");
    const auto sig = stringMember(document, "sig");
    if (!baseUrl || !issuedAt || !sig) {
        reject();
    }
    const auto signature = Base64::decodeStrict(*sig);
    const auto keyBytes = Base64::decodeStrict(publicKey);
    if (!signature || !keyBytes) {
        reject();
    }
    // Scheme, host and port must agree; a path on the base URL does not matter.
    const auto documentOrigin = OriginNorm::parse(*baseUrl);
    const auto expectedOrigin = OriginNorm::parse(fetchedOrigin);
    if (!documentOrigin || !expectedOrigin || *documentOrigin != *expectedOrigin) {
        reject();
    }
    const auto issued = parseIssueTime(Text::trim(*issuedAt));
    if (!issued || !withinSkew(*issued, now)) {
        reject();
    }
    if (!signatureVerifies(*keyBytes, *signature, canonical(*baseUrl, *issuedAt))) {
        reject();
    }
}

} // namespace korvanel::ConfigSignature
