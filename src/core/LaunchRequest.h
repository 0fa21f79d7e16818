#pragma once

#include "EditMode.h"
#include "FileLocator.h"

#include <string>
#include <string_view>

namespace korvanel {

// A page's request to open a server file, from the body of `POST /open`.
struct LaunchRequest {
    EditMode mode = EditMode::edit;
    FileLocator locator;
    // The server ticket: lives in memory only, never in a log or on disk.
    std::string token;

    bool viewOnly() const { return mode == EditMode::view; }

    // Throws nlohmann::json::exception for a body that is not JSON, and
    // HelperError for a body of the wrong shape. Error texts never carry the
    // ticket.
    static LaunchRequest parseOpenBody(std::string_view body);

    bool operator==(const LaunchRequest&) const = default;
};

} // namespace korvanel
