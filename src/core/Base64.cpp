#include "Base64.h"

#include <openssl/evp.h>

namespace korvanel::Base64 {

namespace {

bool inAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '+' || c == '/';
}

// OpenSSL's block decoder forgives white space and misplaced padding, so the
// shape is checked here first and only well-formed text reaches it.
std::optional<size_t> paddingOf(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    for (size_t i = 0; i + padding < text.size(); ++i) {
        if (!inAlphabet(text[i])) {
            return std::nullopt;
        }
    }
    return padding;
}

} // namespace

std::optional<std::string> decodeStrict(std::string_view text) {
    const auto padding = paddingOf(text);
    if (!padding) {
        return std::nullopt;
    }
    if (text.empty()) {
        return std::string();
    }
    if (text.size() > (size_t{1} << 30)) {
        return std::nullopt; // beyond what the block decoder's int lengths can carry
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0 || static_cast<size_t>(n) != out.size()) {
        return std::nullopt;
    }
    out.resize(out.size() - *padding);
    return out;
}

std::string encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

} // namespace korvanel::Base64
