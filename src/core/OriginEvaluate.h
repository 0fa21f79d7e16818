#pragma once

#include "FileLocator.h"

#include <string>

namespace korvanel {

// The origin gate's answer for an open request: open the file at once, or ask
// the user first whether `site` (a normal form) may open it.
struct OriginEvaluate {
    enum class Kind { allow, prompt };

    Kind kind = Kind::allow;
    FileLocator locator;
    // The normal form to confirm; empty for `allow`.
    std::string site;

    static OriginEvaluate allow(FileLocator locator) {
        return {Kind::allow, std::move(locator), {}};
    }
    static OriginEvaluate prompt(FileLocator locator, std::string site) {
        return {Kind::prompt, std::move(locator), std::move(site)};
    }

    bool operator==(const OriginEvaluate&) const = default;
};

} // namespace korvanel
