#pragma once

#include "SessionState.h"

#include <string>

// Records and checks that the tests of the session record and of its file
// share.
namespace korvanel::test {

// A record with every field set, none of them to its default.
inline SessionState fullRecord() {
    return SessionState{"https://files.example",
                        "0f8fad5b-d9cb-469f-a165-70867728950e",
                        "report draft.docx",
                        "ticket-secret",
                        "lock-1",
                        "\"v7\"",
                        std::string(64, 'a'),
                        true,
                        SessionStatus::conflict,
                        "412 server revision changed",
                        true,
                        "6a1c2b9e-1111-4aaa-8bbb-0123456789ab"};
}

// 8-4-4-4-12 lower-case hexadecimal digits, version 4, RFC 4122 variant.
inline bool isLowerUuid(const std::string& text) {
    if (text.size() != 36 || text[14] != '4' ||
        std::string("89ab").find(text[19]) == std::string::npos) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

} // namespace korvanel::test
