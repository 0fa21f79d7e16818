#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanel::PairingMac {

inline constexpr std::size_t secretByteCount = 32;
inline constexpr std::size_t minChallengeByteCount = 16;
inline constexpr std::size_t maxSecretsPerOrigin = 8;

// The trimmed text when it decodes (Base64 or Base64url, padding optional) to
// exactly `byteCount` bytes.
std::optional<std::string> decodeFixed(std::string_view text, std::size_t byteCount);
std::optional<std::string> parseSecret(std::string_view text);
// The trimmed text when it decodes to at least 16 bytes.
std::optional<std::string> parseChallenge(std::string_view text);

// "v1\n" + origin + "\n" + challenge.
std::string message(std::string_view origin, std::string_view challenge);
// 64 lower-case hexadecimal digits of HMAC-SHA256, or nothing when the
// secret does not decode.
std::optional<std::string> hexMac(std::string_view secret, std::string_view origin,
                                  std::string_view challenge);
std::vector<std::string> macs(const std::vector<std::string>& secrets, std::string_view origin,
                              std::string_view challenge);
// Whether `mac` (any letter case) matches one of the secrets; every secret is
// always visited.
bool verify(std::string_view mac, const std::vector<std::string>& secrets,
            std::string_view origin, std::string_view challenge);
bool constantTimeEquals(std::string_view a, std::string_view b);
bool containsSecret(const std::vector<std::string>& secrets, std::string_view secret);

} // namespace korvanel::PairingMac
