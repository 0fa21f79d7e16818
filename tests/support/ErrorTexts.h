#pragma once

#include "HelperError.h"

#include <string>
#include <variant>

namespace korvanel::test {

// Every text form of an error, joined, for checks that a secret reaches none
// of them: what(), description(), the payload and the message arguments.
inline std::string allTexts(const HelperError& error) {
    std::string texts =
        std::string(error.what()) + "\n" + error.description() + "\n" + error.text();
    for (const auto& argument : error.messageArguments()) {
        if (const auto* text = std::get_if<std::string>(&argument)) {
            texts += "\n" + *text;
        }
    }
    return texts;
}

} // namespace korvanel::test
