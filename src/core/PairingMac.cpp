#include "PairingMac.h"

#include "Base64.h"
#include "Text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace korvanel::PairingMac {

namespace {

// Base64url and unpadded text are read as standard padded Base64; the strict
// decoder then refuses anything outside the alphabet, inner white space and
// padding that is not at the end.
std::optional<std::string> decodeLoose(std::string_view text) {
    std::string standard(text);
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    standard.append((4 - standard.size() % 4) % 4, '=');
    return Base64::decodeStrict(standard);
}

std::string hex(const unsigned char* bytes, size_t count) {
    std::string out;
    out.reserve(count * 2);
    char pair[3];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        out.append(pair, 2);
    }
    return out;
}

} // namespace

std::optional<std::string> decodeFixed(std::string_view text, std::size_t byteCount) {
    std::string trimmed = Text::trim(text);
    const auto bytes = decodeLoose(trimmed);
    if (!bytes || bytes->size() != byteCount) {
        return std::nullopt;
    }
    return trimmed;
}

std::optional<std::string> parseSecret(std::string_view text) {
    return decodeFixed(text, secretByteCount);
}

std::optional<std::string> parseChallenge(std::string_view text) {
    std::string trimmed = Text::trim(text);
    const auto bytes = decodeLoose(trimmed);
    if (!bytes || bytes->size() < minChallengeByteCount) {
        return std::nullopt;
    }
    return trimmed;
}

std::string message(std::string_view origin, std::string_view challenge) {
    std::string text = "v1\n";
    text.append(origin);
    text.push_back('\n');
    text.append(challenge);
    return text;
}

std::optional<std::string> hexMac(std::string_view secret, std::string_view origin,
                                  std::string_view challenge) {
    const auto key = decodeLoose(secret);
    if (!key) {
        return std::nullopt;
    }
    const std::string data = message(origin, challenge);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
             &length) == nullptr) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return hex(mac, length);
}

std::vector<std::string> macs(const std::vector<std::string>& secrets, std::string_view origin,
                              std::string_view challenge) {
    std::vector<std::string> result;
    for (const auto& secret : secrets) {
        if (auto mac = hexMac(secret, origin, challenge)) {
            result.push_back(std::move(*mac));
        }
    }
    return result;
}

bool verify(std::string_view mac, const std::vector<std::string>& secrets, std::string_view origin,
            std::string_view challenge) {
    const std::string offered = Text::asciiLower(mac);
    bool matched = false;
    // No early exit: the time taken must not tell which secret matched.
    for (const auto& secret : secrets) {
        const auto expected = hexMac(secret, origin, challenge);
        if (expected) {
            matched |= constantTimeEquals(*expected, offered);
        }
    }
    return matched;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false; // lengths are not secret
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool containsSecret(const std::vector<std::string>& secrets, std::string_view secret) {
    bool found = false;
    for (const auto& stored : secrets) {
        found |= constantTimeEquals(stored, secret);
    }
    return found;
}

} // namespace korvanel::PairingMac
