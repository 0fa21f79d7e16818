#include "SessionStatus.h"

#include <array>
#include <utility>

namespace korvanel {

namespace {

constexpr std::array<std::pair<SessionStatus, std::string_view>, 5> texts{{
    {SessionStatus::open, "open"},
    {SessionStatus::uploaded, "uploaded"},
    {SessionStatus::needsTicket, "needs_ticket"},
    {SessionStatus::conflict, "conflict"},
    {SessionStatus::error, "error"},
}};

} // namespace

std::optional<SessionStatus> sessionStatusFromText(std::string_view text) {
    for (const auto& [status, value] : texts) {
        if (value == text) {
            return status;
        }
    }
    return std::nullopt;
}

std::string_view sessionStatusText(SessionStatus status) {
    for (const auto& [candidate, value] : texts) {
        if (candidate == status) {
            return value;
        }
    }
    return "error";
}

} // namespace korvanel
