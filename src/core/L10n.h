#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace korvanel::L10n {

// One argument of a localised text: an integer (formatted for the user's
// locale) or a text (inserted as it is).
using Argument = std::variant<std::int64_t, std::string>;

// The text of `key` in the user's language, unformatted: a "%" in it stays.
// Falls back to the English table, then to the key itself.
std::string t(std::string_view key);

// The text of `key` used as a printf-style format and filled with the
// arguments in order. With no arguments the text is returned unformatted.
std::string t(std::string_view key, const std::vector<Argument>& arguments);

template <typename T>
concept TextArgument = std::convertible_to<T, std::string_view>;
template <typename T>
concept NumberArgument = std::integral<std::remove_cvref_t<T>>;

template <typename... Args>
requires((TextArgument<Args> || NumberArgument<Args>)&&...) && (sizeof...(Args) > 0) std::string
    t(std::string_view key, Args&&... args) {
    std::vector<Argument> arguments;
    arguments.reserve(sizeof...(Args));
    auto add = [&arguments]<typename A>(A&& a) {
        if constexpr (NumberArgument<A>) {
            arguments.emplace_back(static_cast<std::int64_t>(a));
        } else {
            arguments.emplace_back(std::string(std::string_view(a)));
        }
    };
    (add(std::forward<Args>(args)), ...);
    return t(key, arguments);
}

// Fills a printf-style format: "%s" and "%@" take a text, "%d", "%i", "%u"
// (with the length modifiers h, hh, l, ll, q, z, j, t) an integer, "%n$…"
// picks argument n, "%%" is one "%". An integer is written with the digit
// grouping of `numberLocale` (an ICU or POSIX locale name); an argument of
// the other kind is written in its own form, and a directive without an
// argument or that is not understood is copied as it stands.
std::string format(std::string_view format, const std::vector<Argument>& arguments,
                   std::string_view numberLocale);

// The language whose table is used: from LC_ALL, LC_MESSAGES or LANG, the
// first that is set and not empty; "en" for "C", "POSIX" or none.
std::string messagesLanguage();

// The locale whose conventions format numbers: LC_ALL, LC_NUMERIC or LANG.
std::string numbersLocale();

// The text of `key` in the table of `language` alone, if it has one. Tests
// use it to compare the tables.
std::optional<std::string> lookup(std::string_view language, std::string_view key);

// Every language that has a table, and every key of one language's table.
std::vector<std::string> languages();
std::vector<std::string> keys(std::string_view language);

} // namespace korvanel::L10n
