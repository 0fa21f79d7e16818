#include "EditMode.h"

namespace korvanel {

std::optional<EditMode> editModeFromText(std::string_view text) {
    if (text == "edit") {
        return EditMode::edit;
    }
    if (text == "view") {
        return EditMode::view;
    }
    return std::nullopt;
}

std::string_view editModeText(EditMode mode) {
    return mode == EditMode::view ? "view" : "edit";
}

} // namespace korvanel
