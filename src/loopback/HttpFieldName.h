#pragma once

#include <string_view>

namespace korvanel::HttpFieldName {

// HTTP field names compare without regard to the letter case of ASCII.
bool equal(std::string_view a, std::string_view b);

} // namespace korvanel::HttpFieldName
