#pragma once

#include <string>
#include <string_view>

namespace korvanel {

// An enrolment request from a `korvanel-desk:` launch URL.
struct EnrollRequest {
    std::string site;    // the site's origin in normal form, always secure
    std::string pairing; // the pairing secret as received, trimmed

    bool operator==(const EnrollRequest&) const = default;
};

namespace ProtocolURL {

inline constexpr std::string_view scheme = "korvanel-desk";

// Throws HelperError::invalidLaunchURL (its text never carries the secret)
// or HelperError::insecureOrigin.
EnrollRequest parse(std::string_view text);
// "korvanel-desk:open?site=<site>&s=<pairing>", both values encoded.
std::string format(std::string_view site, std::string_view pairing);
// Percent-encodes every character except Unicode letters, marks and digits
// and "-._~".
std::string encodeQueryValue(std::string_view text);

} // namespace ProtocolURL
} // namespace korvanel
