#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace korvanel::ConfigSignature {

// The largest accepted distance between a document's issue time and the
// agent's clock, in either direction. Exactly this distance still passes.
inline constexpr std::chrono::seconds maxSkew{30};

// The Ed25519 key that verifies origin configuration documents: 32 bytes as
// 44 characters of standard Base64. It is fixed when the agent is built
// (the CMake setting KORVANEL_CONFIG_PUBLIC_KEY).
std::string_view publicKeyBase64();

// Whether the built-in key is the development server's published key pair,
// whose private half is in the source tree. A release must be built with the
// web application's own key instead.
bool usesDevelopmentKey();

// The signed bytes: "v1", LF, the public base URL trimmed of white space and
// then of every "/" at both ends, LF, the issue time exactly as sent.
std::string canonical(std::string_view publicBaseUrl, std::string_view issuedAt);

// Returns when the document (the body fetched from `fetchedOrigin`, which is
// in normal form) names that origin, was issued within `maxSkew` of `now` and
// carries a valid signature under the built-in key. Throws
// HelperError::unsignedConfig for every fault of content, origin, age or
// signature, the JSON reader's error (a nlohmann::json::exception: a
// parse_error for a body that is not a JSON object or array, an out_of_range
// for a number too large to read) and std::runtime_error when the key cannot
// be built.
void verify(std::string_view json, std::string_view fetchedOrigin,
            std::chrono::system_clock::time_point now);

// The same under another key (44 Base64 characters).
void verify(std::string_view json, std::string_view fetchedOrigin,
            std::chrono::system_clock::time_point now, std::string_view publicKeyBase64);

} // namespace korvanel::ConfigSignature
