#include "LaunchRequest.h"

#include "HelperError.h"
#include "Text.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace korvanel {

namespace {

using nlohmann::json;

constexpr std::string_view tokenKey = "token";
constexpr std::string_view redacted = "<redacted>";
// Shown in place of a body whose ticket could not be cut out with certainty.
constexpr std::string_view bodyRedacted = "<body redacted>";

// The bytes from the first "{" through the last "}", so that a byte-order
// mark or a trailing line break around the object does not matter; the whole
// body when there is no such pair.
std::string_view keptPart(std::string_view body) {
    const size_t open = body.find('{');
    const size_t close = body.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return body;
    }
    return body.substr(open, close - open + 1);
}

// The reader's message quotes the bytes it stopped at ("last read: '...'"),
// which may be the ticket. The error is thrown again without that quote.
[[noreturn]] void rethrowWithoutInput(const json::parse_error& error) {
    const std::string text = error.what();
    const size_t quote = text.find("; last read:");
    const size_t start = text.find(": ");
    if (quote == std::string::npos || start == std::string::npos || start > quote) {
        throw error;
    }
    throw json::parse_error::create(error.id, error.byte, text.substr(start + 2, quote - start - 2),
                                    nullptr);
}

json parseJson(std::string_view kept) {
    json document;
    try {
        document = json::parse(kept.begin(), kept.end());
    } catch (const json::parse_error& error) {
        rethrowWithoutInput(error);
    } catch (const json::exception&) {
        // A number too large for a double ("1e999") is the reader's only other
        // failure. It is reported like any text the reader cannot take, and
        // without the number, which may be the ticket.
        throw json::parse_error::create(
            101, 0, "syntax error while parsing value - number out of range", nullptr);
    }
    if (!document.is_object() && !document.is_array()) {
        throw json::parse_error::create(
            101, kept.size(), "syntax error while parsing value - expected '{' or '[' at the top",
            nullptr);
    }
    return document;
}

// Where the JSON string literal that opens at `open` ends (the index of its
// closing quote), or nothing when it does not end.
std::optional<size_t> literalEnd(std::string_view text, size_t open) {
    for (size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i;
        }
    }
    return std::nullopt;
}

size_t skipBlanks(std::string_view text, size_t i) {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
        ++i;
    }
    return i;
}

// Whether the string literal (quotes included) reads as "token", escapes and all.
bool isTokenKey(std::string_view literal) {
    try {
        const json key = json::parse(literal);
        return key.is_string() && key.get_ref<const std::string&>() == tokenKey;
    } catch (const json::exception&) {
        return false;
    }
}

// Where the scalar value that starts at `start` ends: a string literal's
// closing quote plus one, or the first byte after a number or literal name.
// Objects and arrays are not cut out: nothing when the value is one.
std::optional<size_t> scalarEnd(std::string_view text, size_t start) {
    if (start >= text.size() || text[start] == '{' || text[start] == '[') {
        return std::nullopt;
    }
    if (text[start] == '"') {
        const auto end = literalEnd(text, start);
        return end ? std::optional<size_t>(*end + 1) : std::nullopt;
    }
    const size_t end = text.find_first_of(",}] \t\r\n", start);
    return end == start ? std::nullopt : std::optional<size_t>(std::min(end, text.size()));
}

// Replaces the value of every "token" member, at any depth, with the string
// "<redacted>". `text` is JSON the reader has accepted, so every quote outside
// a string literal opens one and a literal followed by ":" is a member name.
std::optional<std::string> redactTokenValues(std::string_view text) {
    std::string out;
    size_t copied = 0; // text before this index is already in `out`
    size_t next = 0;   // where the search for the next literal resumes
    for (size_t open = text.find('"'); open != std::string_view::npos;
         open = text.find('"', next)) {
        const auto close = literalEnd(text, open);
        if (!close) {
            return std::nullopt;
        }
        next = *close + 1;
        const size_t colon = skipBlanks(text, next);
        if (colon >= text.size() || text[colon] != ':' ||
            !isTokenKey(text.substr(open, next - open))) {
            continue;
        }
        const size_t value = skipBlanks(text, colon + 1);
        const auto end = scalarEnd(text, value);
        if (!end) {
            return std::nullopt;
        }
        out.append(text.substr(copied, value - copied));
        out.append("\"").append(redacted).append("\"");
        copied = next = *end;
    }
    out.append(text.substr(copied));
    return out;
}

// Reads the redacted text once more and confirms that every "token" member
// now holds exactly "<redacted>", duplicates and nested objects included.
class TokenCheck : public nlohmann::json_sax<json> {
  public:
    bool allRedacted() const { return allRedacted_; }

    bool null() override { return value(false); }
    bool boolean(bool) override { return value(false); }
    bool number_integer(number_integer_t) override { return value(false); }
    bool number_unsigned(number_unsigned_t) override { return value(false); }
    bool number_float(number_float_t, const string_t&) override { return value(false); }
    bool string(string_t& text) override { return value(text == redacted); }
    bool binary(binary_t&) override { return value(false); }
    bool start_object(std::size_t) override { return value(false); }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return value(false); }
    bool end_array() override { return true; }
    bool key(string_t& name) override {
        afterTokenKey_ = name == tokenKey;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        allRedacted_ = false;
        return false;
    }

  private:
    bool value(bool isRedacted) {
        if (afterTokenKey_ && !isRedacted) {
            allRedacted_ = false;
        }
        afterTokenKey_ = false;
        return true;
    }

    bool afterTokenKey_ = false;
    bool allRedacted_ = true;
};

bool tokensAreRedacted(std::string_view text) {
    TokenCheck check;
    return json::sax_parse(text.begin(), text.end(), &check) && check.allRedacted();
}

// The body as the shape error shows it: the ticket (the value of every
// "token" member) replaced by "<redacted>" and bytes that are not UTF-8
// replaced by U+FFFD. Where the ticket cannot be cut out with certainty (it is
// an object or an array, or "token" also appears in the bytes around the
// object) the whole body is withheld.
std::string shownBody(std::string_view body) {
    const std::string_view kept = keptPart(body);
    const std::string_view before = body.substr(0, static_cast<size_t>(kept.data() - body.data()));
    const std::string_view after = body.substr(before.size() + kept.size());
    if (Text::asciiLower(before).find(tokenKey) != std::string::npos ||
        Text::asciiLower(after).find(tokenKey) != std::string::npos) {
        return std::string(bodyRedacted);
    }
    const auto redactedKept = redactTokenValues(kept);
    if (!redactedKept || !tokensAreRedacted(*redactedKept)) {
        return std::string(bodyRedacted);
    }
    return Text::toValidUtf8(std::string(before) + *redactedKept + std::string(after));
}

const std::string* stringMember(const json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                       : nullptr;
}

bool hasShape(const json& document) {
    if (!document.is_object()) {
        return false;
    }
    for (const char* name : {"origin", "objectId", "filename", "token"}) {
        if (stringMember(document, name) == nullptr) {
            return false;
        }
    }
    return true;
}

// A missing or non-text "mode" means edit; text is matched without regard to
// letter case and shown as sent when it is neither mode.
EditMode modeOf(const json& document) {
    const std::string* mode = stringMember(document, "mode");
    if (mode == nullptr) {
        return EditMode::edit;
    }
    const auto known = editModeFromText(Text::asciiLower(*mode));
    if (!known) {
        throw HelperError::invalidLaunchURL("unknown mode: " + *mode);
    }
    return *known;
}

} // namespace

LaunchRequest LaunchRequest::parseOpenBody(std::string_view body) {
    const json document = parseJson(keptPart(body));
    if (!hasShape(document)) {
        throw HelperError::invalidLaunchURL(shownBody(body));
    }
    std::string token = Text::trim(*stringMember(document, "token"));
    if (token.empty()) {
        throw HelperError::invalidLaunchURL("missing token");
    }
    FileLocator locator =
        FileLocator::make(*stringMember(document, "origin"), *stringMember(document, "objectId"),
                          *stringMember(document, "filename"));
    const EditMode mode = modeOf(document);
    return LaunchRequest{mode, std::move(locator), std::move(token)};
}

} // namespace korvanel
