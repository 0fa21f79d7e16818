#include "L10n.h"

#include "Resource.h"

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/numberformatter.h>
#include <unicode/unistr.h>

#include <array>
#include <cstdlib>
#include <map>

namespace korvanel::L10nResources {
// Generated from src/core/l10n/*.json, one table per language.
extern const std::array<korvanel::Resource, KORVANEL_L10N_TABLE_COUNT> tables;
} // namespace korvanel::L10nResources

namespace korvanel::L10n {

namespace {

using Table = std::map<std::string, std::string, std::less<>>;
using Tables = std::map<std::string, Table, std::less<>>;

// A table that does not parse contributes nothing, so its keys fall back to
// English or to themselves; a test keeps every shipped table well-formed.
Table parseTable(std::string_view bytes) {
    Table table;
    const nlohmann::json json = nlohmann::json::parse(bytes, nullptr, false);
    if (!json.is_object()) {
        return table;
    }
    for (const auto& [key, value] : json.items()) {
        if (value.is_string()) {
            table.emplace(key, value.get<std::string>());
        }
    }
    return table;
}

const Tables& allTables() {
    static const Tables tables = [] {
        Tables result;
        for (const Resource& resource : L10nResources::tables) {
            result.emplace(std::string(resource.name), parseTable(resource.bytes));
        }
        return result;
    }();
    return tables;
}

// The first of the variables that is set and not empty, as glibc chooses a
// locale category.
std::string localeFromEnvironment(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0') {
            return value;
        }
    }
    return "C";
}

// ICU reads POSIX names ("de_DE.UTF-8@euro") as well as its own, except the
// portable locale "C" (also "C.UTF-8") and "POSIX", whose ICU name it is told.
icu::Locale icuLocale(std::string_view name) {
    const std::string_view base = name.substr(0, name.find_first_of(".@"));
    if (base == "C" || base == "POSIX") {
        return icu::Locale("en_US_POSIX");
    }
    return icu::Locale::createCanonical(std::string(name).c_str());
}

std::string formatNumber(std::int64_t value, std::string_view locale) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString text = icu::number::NumberFormatter::withLocale(icuLocale(locale))
                                        .formatInt(value, status)
                                        .toString(status);
    if (U_FAILURE(status)) {
        return std::to_string(value);
    }
    std::string out;
    text.toUTF8String(out);
    return out;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads a run of decimal digits at `pos` as a 1-based argument position.
std::optional<std::size_t> readPosition(std::string_view text, std::size_t& pos) {
    const std::size_t start = pos;
    std::size_t value = 0;
    while (pos < text.size() && isDigit(text[pos]) && pos - start < 4) {
        value = value * 10 + static_cast<std::size_t>(text[pos] - '0');
        ++pos;
    }
    if (pos == start || pos >= text.size() || text[pos] != '$' || value == 0) {
        pos = start;
        return std::nullopt;
    }
    ++pos;
    return value;
}

void skipLengthModifier(std::string_view text, std::size_t& pos) {
    while (pos < text.size() &&
           std::string_view("hlqzjt").find(text[pos]) != std::string_view::npos) {
        ++pos;
    }
}

std::string argumentText(const Argument& argument, std::string_view numberLocale) {
    if (const auto* number = std::get_if<std::int64_t>(&argument)) {
        return formatNumber(*number, numberLocale);
    }
    return std::get<std::string>(argument);
}

} // namespace

std::string format(std::string_view text, const std::vector<Argument>& arguments,
                   std::string_view numberLocale) {
    std::string out;
    out.reserve(text.size());
    std::size_t next = 0; // the argument that a directive without a position takes
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t percent = text.find('%', pos);
        out.append(text.substr(pos, percent - pos));
        if (percent == std::string_view::npos) {
            break;
        }
        std::size_t cursor = percent + 1;
        if (cursor < text.size() && text[cursor] == '%') {
            out.push_back('%');
            pos = cursor + 1;
            continue;
        }
        const std::optional<std::size_t> position = readPosition(text, cursor);
        skipLengthModifier(text, cursor);
        const char conversion = cursor < text.size() ? text[cursor] : '\0';
        const std::size_t index = position ? *position - 1 : next;
        const bool known = std::string_view("sdiu@").find(conversion) != std::string_view::npos &&
                           conversion != '\0';
        if (!known || index >= arguments.size()) {
            // Copied as it stands, so a faulty translation shows itself
            // rather than reading an argument that is not there.
            const std::size_t end = conversion == '\0' ? cursor : cursor + 1;
            out.append(text.substr(percent, end - percent));
            pos = end;
            continue;
        }
        out += argumentText(arguments[index], numberLocale);
        if (!position) {
            ++next;
        }
        pos = cursor + 1;
    }
    return out;
}

std::string messagesLanguage() {
    const icu::Locale locale = icuLocale(localeFromEnvironment({"LC_ALL", "LC_MESSAGES", "LANG"}));
    const char* language = locale.getLanguage();
    return language != nullptr && language[0] != '\0' ? language : "en";
}

std::string numbersLocale() {
    return localeFromEnvironment({"LC_ALL", "LC_NUMERIC", "LANG"});
}

std::optional<std::string> lookup(std::string_view language, std::string_view key) {
    const Tables& tables = allTables();
    const auto table = tables.find(language);
    if (table == tables.end()) {
        return std::nullopt;
    }
    const auto entry = table->second.find(key);
    if (entry == table->second.end()) {
        return std::nullopt;
    }
    return entry->second;
}

std::string t(std::string_view key) {
    if (auto text = lookup(messagesLanguage(), key)) {
        return *text;
    }
    if (auto text = lookup("en", key)) {
        return *text;
    }
    return std::string(key);
}

std::string t(std::string_view key, const std::vector<Argument>& arguments) {
    std::string text = t(key);
    if (arguments.empty()) {
        return text;
    }
    return format(text, arguments, numbersLocale());
}

std::vector<std::string> languages() {
    std::vector<std::string> result;
    for (const auto& [language, table] : allTables()) {
        result.push_back(language);
    }
    return result;
}

std::vector<std::string> keys(std::string_view language) {
    std::vector<std::string> result;
    const Tables& tables = allTables();
    if (const auto table = tables.find(language); table != tables.end()) {
        for (const auto& [key, text] : table->second) {
            result.push_back(key);
        }
    }
    return result;
}

} // namespace korvanel::L10n
