#include "SessionState.h"

#include "FileLocator.h"
#include "HelperError.h"

#include <sys/random.h>
#include <uriparser/Uri.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace korvanel {

namespace {

// The host of an absolute URL as uriparser reads it, or nothing. IPv6 hosts
// come without their brackets.
std::optional<std::string> hostOf(const std::string& url) {
    UriUriA uri;
    const char* error = nullptr;
    if (uriParseSingleUriA(&uri, url.c_str(), &error) != URI_SUCCESS) {
        return std::nullopt;
    }
    std::optional<std::string> host;
    if (uri.hostText.first != nullptr && uri.hostText.afterLast != uri.hostText.first) {
        host.emplace(uri.hostText.first, uri.hostText.afterLast);
    }
    uriFreeUriMembersA(&uri);
    return host;
}

} // namespace

bool SessionState::needsRecovery() const {
    return status == SessionStatus::needsTicket || status == SessionStatus::conflict ||
           status == SessionStatus::error || !token.has_value();
}

std::string SessionState::logLabel() const {
    return filename + " " + objectId;
}

std::string SessionState::originHost() const {
    return hostOf(origin).value_or(origin);
}

std::optional<std::string> SessionState::authoringURL() const {
    try {
        return FileLocator::makeFileURL(origin, objectId);
    } catch (const HelperError&) {
        return std::nullopt;
    }
}

std::string SessionState::newSessionId() {
    // Straight from the kernel's random source: the crypto library's own
    // generator costs about half a millisecond to set up at its first use,
    // which would fall on the first open request.
    std::array<unsigned char, 16> bytes{};
    for (size_t got = 0; got < bytes.size();) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0 && errno != EINTR) {
            throw std::runtime_error("no random bytes for a session identifier");
        }
        got += n > 0 ? static_cast<size_t>(n) : 0;
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        std::array<char, 3> hex{};
        std::snprintf(hex.data(), hex.size(), "%02x", bytes[i]);
        text += hex.data();
    }
    return text;
}

} // namespace korvanel
