#pragma once

#include <optional>
#include <string_view>

namespace korvanel {

// Where a session stands. The text values are what "state.json" stores.
// `uploaded` is never set by the agent; it is accepted when read back and
// then behaves like `open` except in the test for an open session.
enum class SessionStatus { open, uploaded, needsTicket, conflict, error };

// "open", "uploaded", "needs_ticket", "conflict" or "error", matched exactly
// (letter case included); any other text is no status.
std::optional<SessionStatus> sessionStatusFromText(std::string_view text);
std::string_view sessionStatusText(SessionStatus status);

} // namespace korvanel
