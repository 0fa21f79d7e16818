#pragma once

#include <string>
#include <string_view>

namespace korvanel::DeskVersion {

// The application's short version, from the build's project version; "1.0"
// when the build gave none. (`short` is a C++ keyword, hence the longer name.)
std::string shortVersion();

// The rule behind `shortVersion`, for any compiled-in text.
std::string shortVersionFrom(std::string_view compiledIn);

} // namespace korvanel::DeskVersion
