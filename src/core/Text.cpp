/*
 * UTF-8 helpers built on ICU's decoding macros: trimming by Unicode white space, ASCII
 * lower-casing, validation, repair and shortening to one log line. U8_NEXT and U8_PREV give a
 * negative code point for a malformed sequence, which the trimming and validation treat as a stop;
 * U8_NEXT_OR_FFFD gives U+FFFD instead, so repair and oneLine never stop early.
 */
#include "Text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace korvanel::Text {

namespace {

// True for general categories Cc, Zl and Zp; tab, LF, CR and NEL are Cc and also White_Space, so
// oneLine turns them into a space, while NUL or ESC becomes U+FFFD.
bool breaksLines(UChar32 c) {
    const auto type = static_cast<UCharCategory>(u_charType(c));
    return type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

void appendUtf8(std::string& out, UChar32 c) {
    char encoded[U8_MAX_LENGTH];
    int32_t n = 0;
    // The unchecked append fits because every caller passes a decoded code point, U+FFFD or a
    // space, and none needs more than U8_MAX_LENGTH bytes.
    U8_APPEND_UNSAFE(encoded, n, c);
    out.append(encoded, static_cast<size_t>(n));
}

} // namespace

std::string_view trimmedView(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());

    // Walks forward one code point at a time and stops at the first one that is not white space or
    // is malformed.
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            break;
        }
        begin = next;
    }

    int32_t end = length;
    // Walks back from the end without passing `begin`; for "  a" followed by U+3000, begin becomes
    // 2, end falls from 6 to 3, and the view is "a".
    while (end > begin) {
        int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            break;
        }
        end = previous;
    }
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string trim(std::string_view text) {
    return std::string(trimmedView(text));
}

std::string asciiLower(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return result;
}

bool isValidUtf8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int64_t>(bytes.size());
    int64_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(data, i, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

std::string toValidUtf8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int64_t>(bytes.size());
    std::string result;
    // Reserving the input's size covers valid input exactly; each bad byte becomes three, so the
    // string may still grow.
    result.reserve(bytes.size());
    int64_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT_OR_FFFD(data, i, length, c);
        appendUtf8(result, c);
    }
    return result;
}

std::string oneLine(std::string_view text, size_t maxBytes) {
    static constexpr std::string_view ellipsis = "\u2026";
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int64_t>(text.size());
    std::string result;
    // The longest prefix after which the ellipsis still fits.
    size_t cut = 0;
    int64_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT_OR_FFFD(data, i, length, c);
        if (breaksLines(c)) {
            c = u_isUWhiteSpace(c) ? U' ' : 0xFFFD;
        }
        appendUtf8(result, c);
        if (result.size() > maxBytes) {
            result.resize(cut);
            result += ellipsis;
            return result;
        }
        if (result.size() + ellipsis.size() <= maxBytes) {
            cut = result.size();
        }
    }
    return result;
}

} // namespace korvanel::Text
