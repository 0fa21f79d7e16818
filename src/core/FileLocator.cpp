#include "FileLocator.h"

#include "HelperError.h"
#include "OriginNorm.h"
#include "ParsedUri.h"
#include "StateFile.h"
#include "Text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <array>
#include <memory>

namespace korvanel {

namespace {

constexpr size_t maxFilenameCharacters = 255;

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

UriTextRangeA rangeOf(std::string_view text) {
    return {text.data(), text.data() + text.size()};
}

std::string_view textOf(const UriTextRangeA& range) {
    if (range.first == nullptr) {
        return {};
    }
    return {range.first, static_cast<size_t>(range.afterLast - range.first)};
}

// The origin's scheme, user, host and port with the given path and neither
// query nor fragment. The host is copied as written (brackets included) rather
// than from the parser's decoded address, so an IPv6 literal keeps its form.
std::optional<std::string> recompose(UriUriA uri, std::array<UriPathSegmentA, 3>& path) {
    const bool bracketed = uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr;
    if (bracketed) {
        uri.hostText = {uri.hostText.first - 1, uri.hostText.afterLast + 1};
    }
    uri.hostData = {};
    uri.pathHead = &path.front();
    uri.pathTail = &path.back();
    uri.query = {};
    uri.fragment = {};
    int length = 0;
    if (uriToStringCharsRequiredA(&uri, &length) != URI_SUCCESS) {
        return std::nullopt;
    }
    std::string out(static_cast<size_t>(length) + 1, '\0');
    if (uriToStringA(out.data(), &uri, length + 1, nullptr) != URI_SUCCESS) {
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(length));
    return out;
}

// The built URL must read back as exactly the three path segments, with no
// query or fragment: an identifier carrying "/", "?", "#" or characters that
// may not stand in a path fails here.
bool readsBackAs(const std::string& url, std::string_view objectId) {
    ParsedUri parsed(url);
    if (!parsed.ok() || parsed.uri().query.first != nullptr ||
        parsed.uri().fragment.first != nullptr) {
        return false;
    }
    const UriPathSegmentA* segment = parsed.uri().pathHead;
    for (std::string_view expected : {std::string_view("local-edit"), std::string_view("files")}) {
        if (segment == nullptr || textOf(segment->text) != expected) {
            return false;
        }
        segment = segment->next;
    }
    return segment != nullptr && segment->next == nullptr && textOf(segment->text) == objectId;
}

// Whether the name holds no "/", "\", control or format character. Text that
// is not UTF-8 is no name either.
bool hasOnlyNameCharacters(std::string_view name) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
    const auto length = static_cast<int64_t>(name.size());
    int64_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || c == '/' || c == '\\') {
            return false;
        }
        const int8_t type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) {
            return false;
        }
    }
    return true;
}

struct UTextClose {
    void operator()(UText* text) const { utext_close(text); }
};

// Counts user-perceived characters (extended grapheme clusters), stopping as
// soon as the count passes `limit`.
std::optional<size_t> graphemeCount(std::string_view text, size_t limit) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextClose> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    breaks->setText(utext.get(), status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    size_t count = 0;
    breaks->first();
    while (count <= limit && breaks->next() != icu::BreakIterator::DONE) {
        ++count;
    }
    return count;
}

bool isAcceptableFilename(std::string_view name) {
    // The working file sits beside the session's own record; a server file
    // named like the record or its temporary file would overwrite it.
    if (!StateFile::isWorkingFileName(name) || !hasOnlyNameCharacters(name)) {
        return false;
    }
    const auto count = graphemeCount(name, maxFilenameCharacters);
    return count && *count <= maxFilenameCharacters;
}

} // namespace

FileLocator FileLocator::make(std::string_view origin, std::string_view objectId,
                              std::string_view filename) {
    const auto normal = OriginNorm::parse(origin);
    if (!normal) {
        throw HelperError::invalidFileURL(std::string(origin));
    }
    OriginNorm::requireSecure(*normal);
    std::string canonicalId = parseObjectId(objectId);
    std::string name = Text::trim(filename);
    if (!isAcceptableFilename(name)) {
        throw HelperError::invalidFileURL(std::string(filename));
    }
    std::string url = makeFileURL(*normal, canonicalId);
    return FileLocator{*normal, std::move(canonicalId), std::move(name), std::move(url)};
}

void FileLocator::prepareNameChecks() {
    // A letter and a combining mark: one character, read with the same
    // locale and character breaks as a real name.
    (void)graphemeCount("e\u0301.txt", maxFilenameCharacters);
}

std::string FileLocator::makeFileURL(std::string_view origin, std::string_view objectId) {
    ParsedUri parsed(origin);
    if (!parsed.ok() || parsed.uri().scheme.first == nullptr ||
        textOf(parsed.uri().hostText).empty()) {
        throw HelperError::invalidFileURL(std::string(origin));
    }
    std::array<UriPathSegmentA, 3> path{};
    path[0].text = rangeOf("local-edit");
    path[1].text = rangeOf("files");
    path[2].text = rangeOf(objectId);
    path[0].next = &path[1];
    path[1].next = &path[2];
    auto url = recompose(parsed.uri(), path);
    if (!url || !readsBackAs(*url, objectId)) {
        throw HelperError::invalidFileURL(std::string(origin));
    }
    return *url;
}

std::string FileLocator::parseObjectId(std::string_view text) {
    std::string id = Text::asciiLower(Text::trim(text));
    bool valid = id.size() == 36;
    for (size_t i = 0; valid && i < id.size(); ++i) {
        const bool hyphenPlace = i == 8 || i == 13 || i == 18 || i == 23;
        valid = hyphenPlace ? id[i] == '-' : isHex(id[i]);
    }
    if (!valid) {
        throw HelperError::invalidFileURL(std::string(text));
    }
    return id;
}

} // namespace korvanel
