#pragma once

#include <optional>
#include <string_view>

namespace korvanel {

enum class EditMode { edit, view };

// "edit" or "view"; the match is exact and in lower case.
std::optional<EditMode> editModeFromText(std::string_view text);
std::string_view editModeText(EditMode mode);

} // namespace korvanel
