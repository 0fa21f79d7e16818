#include "DeskVersion.h"

#include "Text.h"

#ifndef KORVANEL_VERSION
#define KORVANEL_VERSION ""
#endif

namespace korvanel::DeskVersion {

std::string shortVersionFrom(std::string_view compiledIn) {
    std::string version = Text::trim(compiledIn);
    return version.empty() ? "1.0" : version;
}

std::string shortVersion() { return shortVersionFrom(KORVANEL_VERSION); }

} // namespace korvanel::DeskVersion
