#include "HTTPPerforming.h"

#include "Text.h"

namespace korvanel {

std::optional<std::string> HTTPPerforming::Response::header(std::string_view name) const {
    const std::string wanted = Text::asciiLower(name);
    for (const auto& [key, value] : headers) {
        if (Text::asciiLower(key) == wanted) {
            return value;
        }
    }
    return std::nullopt;
}

} // namespace korvanel
