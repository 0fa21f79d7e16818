// Properties of launch-URL parsing that must hold for any text.
// fuzz-links: uriparser::uriparser
#include "Base64.h"
#include "FuzzSupport.h"
#include "HelperError.h"
#include "OriginNorm.h"
#include "ProtocolURL.h"
#include "Text.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

using namespace korvanel;

namespace {

// A valid 32-byte secret with capitals, which no normal form (always lower
// case) and no redacted text can produce unless the secret itself leaked.
constexpr std::string_view secret = "QkVIT0xELVRIRS1TRUNSRVQtSEVSRS0wMTIzNDU2Nzg";

using korvanel::fuzz::require;

bool decodesTo32Bytes(std::string text) {
    std::replace(text.begin(), text.end(), '-', '+');
    std::replace(text.begin(), text.end(), '_', '/');
    text.append((4 - text.size() % 4) % 4, '=');
    const auto bytes = Base64::decodeStrict(text);
    return bytes && bytes->size() == 32;
}

bool anyTextContains(const HelperError& error, std::string_view needle) {
    if (std::string_view(error.what()).find(needle) != std::string_view::npos ||
        error.description().find(needle) != std::string::npos) {
        return true;
    }
    for (const auto& argument : error.messageArguments()) {
        const auto* text = std::get_if<std::string>(&argument);
        if (text != nullptr && text->find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

void checkAccepted(const EnrollRequest& request) {
    require(OriginNorm::parse(request.site) == request.site);
    OriginNorm::requireSecure(request.site); // traps below if it throws
    require(decodesTo32Bytes(request.pairing));
    require(Text::trim(request.pairing) == request.pairing);
    require(ProtocolURL::parse(ProtocolURL::format(request.site, request.pairing)) == request);
}

void checkRefused(const HelperError& error) {
    require(Text::isValidUtf8(error.description()));
    if (error.kind() == HelperError::Case::insecureOrigin) {
        require(OriginNorm::parse(error.text()) == error.text());
    } else {
        require(error.kind() == HelperError::Case::invalidLaunchURL);
    }
}

void checkParse(std::string_view text) {
    try {
        const EnrollRequest request = ProtocolURL::parse(text);
        try {
            checkAccepted(request);
        } catch (...) {
            __builtin_trap();
        }
    } catch (const HelperError& error) {
        checkRefused(error);
    }
}

// A secret appended as the last query part must not reach any error text,
// whether its key is written plainly or percent-encoded.
void checkSecretHidden(std::string_view text) {
    if (text.find('?') == std::string_view::npos ||
        text.find(secret.substr(0, 6)) != std::string_view::npos) {
        return;
    }
    for (std::string_view key : {"&s=", "&%73="}) {
        try {
            ProtocolURL::parse(std::string(text) + std::string(key) + std::string(secret));
        } catch (const HelperError& error) {
            require(!anyTextContains(error, secret));
        }
    }
}

// Encoding keeps only letters, marks, digits and "-._~", and decodes back.
void checkEncode(std::string_view text) {
    const std::string encoded = ProtocolURL::encodeQueryValue(text);
    if (!Text::isValidUtf8(text)) {
        require(encoded == text);
        return;
    }
    for (unsigned char c : encoded) {
        require(c >= 0x80 || std::isalnum(c) ||
                std::string_view("-._~%").find(static_cast<char>(c)) != std::string_view::npos);
    }
    std::string decoded = encoded;
    decoded.push_back('\0');
    const char* end = uriUnescapeInPlaceExA(decoded.data(), URI_FALSE, URI_BR_DONT_TOUCH);
    decoded.resize(static_cast<size_t>(end - decoded.data()));
    require(decoded == text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    checkParse(text);
    checkSecretHidden(text);
    checkEncode(text);
    return 0;
}
