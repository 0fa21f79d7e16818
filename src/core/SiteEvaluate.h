#pragma once

#include <string>

namespace korvanel {

// The origin gate's answer for a site that wants to enrol: allow it at once,
// or ask the user first about `site` (its normal form).
struct SiteEvaluate {
    enum class Kind { prompt, allow };

    Kind kind = Kind::allow;
    // The normal form to confirm; empty for `allow`.
    std::string site;

    static SiteEvaluate prompt(std::string site) { return {Kind::prompt, std::move(site)}; }
    static SiteEvaluate allow() { return {Kind::allow, {}}; }

    bool operator==(const SiteEvaluate&) const = default;
};

} // namespace korvanel
