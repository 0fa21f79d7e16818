#pragma once

#include <string_view>

namespace korvanel {

// A file compiled into the program (see cmake/EmbedResource.cmake): its name
// without extension and its bytes.
struct Resource {
    std::string_view name;
    std::string_view bytes;
};

} // namespace korvanel
