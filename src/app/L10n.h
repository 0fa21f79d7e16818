#pragma once

#include "HelperError.h"

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvanel::L10n {

// One argument of a text: integers are formatted for the user's locale.
using Argument = HelperError::MessageArgument;

// The text of `key` in the user's language, unformatted (a "%" stays). A key
// missing from the table yields the key itself.
std::string t(std::string_view key);

// The text of `key` as a printf-style format filled with `arguments` in
// order ("%s" takes a text, "%lld" an integer).
std::string t(std::string_view key, const std::vector<Argument>& arguments);

inline Argument argument(std::string_view text) {
    return std::string(text);
}
inline Argument argument(const char* text) {
    return std::string(text);
}
inline Argument argument(const std::string& text) {
    return text;
}
inline Argument argument(std::integral auto number) {
    return static_cast<std::int64_t>(number);
}

// t("menu-counts", open, recovery), t("notify-opening-title", name).
template <typename First, typename... Rest>
std::string t(std::string_view key, const First& first, const Rest&... rest) {
    return t(key, std::vector<Argument>{argument(first), argument(rest)...});
}

} // namespace korvanel::L10n

namespace korvanel {

// The error's text for the user: its message key and arguments looked up.
std::string userMessage(const HelperError& error);

} // namespace korvanel
