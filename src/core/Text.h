#pragma once

#include <string>
#include <string_view>

namespace korvanel::Text {

// Removes Unicode white space and line breaks from both ends of UTF-8 text.
// Every text that comes from outside goes through here before it is judged.
// Invalid UTF-8 is not white space and stops the trimming where it stands.
std::string trim(std::string_view text);
// The same, as a part of `text`, for callers that need no copy.
std::string_view trimmedView(std::string_view text);

// Lower-cases the ASCII letters only; scheme names, host names, hexadecimal
// digits and header names need nothing more.
std::string asciiLower(std::string_view text);

// Whether the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string toValidUtf8(std::string_view bytes);

// Makes text from outside (a server's error body, a file name) safe to put in
// one log line or a session's last error: a line break, tab or line separator
// becomes a space and every other control character U+FFFD, so that no text
// can start a line of its own; invalid UTF-8 is repaired as above. Text longer
// than `maxBytes` is cut at a character boundary and ends with "…".
std::string oneLine(std::string_view text, size_t maxBytes);

} // namespace korvanel::Text
