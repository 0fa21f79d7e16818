// Properties of origin normalisation that must hold for any text.
#include "FileLocator.h"
#include "FuzzSupport.h"
#include "HelperError.h"
#include "OriginNorm.h"
#include "Text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace korvanel;

namespace {

using korvanel::fuzz::require;

bool isSecure(std::string_view text) {
    try {
        OriginNorm::requireSecure(text);
        return true;
    } catch (const HelperError& e) {
        // the refusal always carries the text it was given
        require(e.kind() == HelperError::Case::insecureOrigin && e.text() == text);
        return false;
    }
}

// The port of a normal form, when it names one, must fit in 16 bits.
void checkPort(const std::string& normal) {
    const size_t hostStart = normal.find("://") + 3;
    const size_t bracket = normal.rfind(']');
    const size_t colon = normal.rfind(':');
    if (colon < hostStart || (bracket != std::string::npos && colon < bracket)) {
        return;
    }
    const std::string digits = normal.substr(colon + 1);
    require(!digits.empty() && digits.size() <= 5 &&
            digits.find_first_not_of("0123456789") == std::string::npos &&
            std::stoul(digits) <= 65535);
}

void checkNormalForm(std::string_view text, const std::string& normal) {
    require(OriginNorm::parse(normal) == normal); // a normal form parses again to itself
    require(Text::asciiLower(normal) == normal);
    require(Text::trim(normal) == normal);
    require(normal.find("://") != std::string::npos && normal.back() != '/');
    require(normal.find_first_of("?#@ ") == std::string::npos);
    checkPort(normal);
    require(OriginNorm::matches(text, normal));
    require(OriginNorm::sameHost(text, normal));
    require(isSecure(text) == isSecure(normal));
    // every normal form can carry a file's resource path
    require(FileLocator::makeFileURL(normal, "3f2b7c1e-9a4d-4e6f-8b1a-0c2d3e4f5a6b") ==
            normal + "/local-edit/files/3f2b7c1e-9a4d-4e6f-8b1a-0c2d3e4f5a6b");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto normal = OriginNorm::parse(text);
    if (normal) {
        checkNormalForm(text, *normal);
    } else {
        require(!isSecure(text));
        require(!OriginNorm::sameHost(text, text));
        require(OriginNorm::matches(text, ""));
    }
    return 0;
}
