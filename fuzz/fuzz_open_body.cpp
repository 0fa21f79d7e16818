// Properties of open-body parsing that must hold for any bytes.
#include "FuzzSupport.h"
#include "HelperError.h"
#include "LaunchRequest.h"
#include "OriginNorm.h"
#include "Text.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

using namespace korvanel;
using nlohmann::json;

namespace {

// Tickets planted by the harness; neither may reach any error text, nor may
// any 8-byte piece of them (a reader's error could quote part of one).
constexpr std::string_view textTicket = "TKT-Wq7Zx9Vb3Ny5Kp1";
constexpr std::int64_t numberTicket = 918273645546372819;

using korvanel::fuzz::require;

bool leaks(std::string_view text) {
    const std::string number = std::to_string(numberTicket);
    for (size_t i = 0; i + 8 <= textTicket.size(); ++i) {
        if (text.find(textTicket.substr(i, 8)) != std::string_view::npos) {
            return true;
        }
    }
    for (size_t i = 0; i + 8 <= number.size(); ++i) {
        if (text.find(number.substr(i, 8)) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

bool errorLeaks(const HelperError& error) {
    bool found = leaks(error.what()) || leaks(error.description());
    for (const auto& argument : error.messageArguments()) {
        const auto* text = std::get_if<std::string>(&argument);
        found = found || (text != nullptr && leaks(*text));
    }
    return found;
}

void checkAccepted(const LaunchRequest& request) {
    require(!request.token.empty() && Text::trim(request.token) == request.token);
    const FileLocator& locator = request.locator;
    require(OriginNorm::parse(locator.origin) == locator.origin);
    OriginNorm::requireSecure(locator.origin);
    require(locator.objectId.size() == 36 &&
            Text::asciiLower(locator.objectId) == locator.objectId);
    require(!locator.filename.empty() && locator.filename != "." && locator.filename != "..");
    require(locator.filename.find_first_of("/\\") == std::string::npos);
    require(locator.fileURL == locator.origin + "/local-edit/files/" + locator.objectId);
    require(FileLocator::make(locator.origin, locator.objectId, locator.filename) == locator);
    require(request.viewOnly() == (request.mode == EditMode::view));
}

// Parses `body`; with `planted` set, no error text may show a planted ticket.
void check(std::string_view body, bool planted) {
    try {
        const LaunchRequest request = LaunchRequest::parseOpenBody(body);
        try {
            checkAccepted(request);
        } catch (...) {
            __builtin_trap();
        }
    } catch (const HelperError& error) {
        require(Text::isValidUtf8(error.description()));
        require(!planted || !errorLeaks(error));
    } catch (const json::parse_error& error) {
        require(!planted || !leaks(error.what()));
    }
}

// Plants tickets in the "token" members of JSON the input describes, then
// frames, wraps or cuts the text so that every error path is taken.
void checkPlanted(std::string_view input) {
    if (input.size() < 2 || leaks(input)) {
        return;
    }
    const unsigned char variant = static_cast<unsigned char>(input[0]);
    json document = json::parse(input.substr(1), nullptr, false);
    // Escapes in the input could spell a ticket that the dump then shows.
    if (document.is_discarded() || !document.is_object() || leaks(document.dump())) {
        return;
    }
    document["token"] = (variant & 1) ? json(numberTicket) : json(textTicket);
    if (variant & 2) {
        document["nested"] = json::object({{"token", textTicket}});
    }
    std::string text = document.dump((variant & 4) ? 2 : -1);
    if (variant & 8) {
        text = "[" + text + "]";
    }
    if (variant & 16) {
        text = "\xef\xbb\xbf" + text + "\r\n";
    }
    if (variant & 32) {
        text.resize(text.size() * (variant >> 6) / 4);
    }
    check(text, true);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check(input, false);
    checkPlanted(input);
    return 0;
}
