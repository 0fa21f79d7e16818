#pragma once

#include <string_view>

namespace korvanel::DeskLog {

// Appends "<UTC time> <message>" to "desk.log" in the cache root and mirrors
// "Korvanel Desk: <message>" to the system log. Never fails: when the cache
// root or the file is unusable, the system-log line is all that is written.
// Lines from concurrent callers never interleave.
void line(std::string_view message);

} // namespace korvanel::DeskLog
