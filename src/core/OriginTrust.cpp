#include "OriginTrust.h"

#include "AtomicFile.h"
#include "DeskLog.h"
#include "OriginNorm.h"
#include "PairingMac.h"
#include "Paths.h"
#include "Posix.h"
#include "Text.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace korvanel {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using Pairs = std::map<std::string, std::vector<std::string>, std::less<>>;

// The file as a JSON object, or nothing when it is missing, unreadable, not
// JSON or not an object. Parsing never throws here.
std::optional<Json> readObject(const fs::path& path) {
    // A directory or a pipe in the file's place counts as missing.
    const auto bytes = Posix::readRegularFile(path);
    if (!bytes) {
        return std::nullopt;
    }
    Json value = Json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) {
        return std::nullopt;
    }
    return value;
}

// The value as an array of strings; nothing when it or any entry has another
// type, which makes the whole file count as missing.
std::optional<std::vector<std::string>> stringArray(const Json& value) {
    if (!value.is_array()) {
        return std::nullopt;
    }
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& entry : value) {
        if (!entry.is_string()) {
            return std::nullopt;
        }
        out.push_back(entry.get<std::string>());
    }
    return out;
}

// Normal forms of the entries that are origins, in order, duplicates kept.
std::vector<std::string> normalised(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        if (auto normal = OriginNorm::parse(Text::trim(entry))) {
            out.push_back(std::move(*normal));
        }
    }
    return out;
}

std::optional<std::vector<std::string>> memberArray(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? std::nullopt : stringArray(*it);
}

std::vector<std::string> readPinnedFile(const fs::path& path) {
    const auto file = readObject(path);
    if (!file) {
        return {};
    }
    const auto origins = memberArray(*file, "origins");
    return origins ? normalised(*origins) : std::vector<std::string>{};
}

// The entries of every file in order; a later file adds only what an earlier
// one did not list. A missing or malformed file contributes nothing.
std::vector<std::string> readPinned(const std::vector<fs::path>& files) {
    std::vector<std::string> all;
    for (std::size_t i = 0; i < files.size(); ++i) {
        for (std::string& entry : readPinnedFile(files[i])) {
            if (i == 0 || std::find(all.begin(), all.end(), entry) == all.end()) {
                all.push_back(std::move(entry));
            }
        }
    }
    return all;
}

struct UserFile {
    bool promptUnknownOrigins = true;
    std::vector<std::string> origins;
};

UserFile readUser(const fs::path& root) {
    const auto file = readObject(Paths::userTrustFile(root));
    if (!file) {
        return {};
    }
    const auto prompt = file->find("promptUnknownOrigins");
    const auto origins = memberArray(*file, "origins");
    if (prompt == file->end() || !prompt->is_boolean() || !origins) {
        return {};
    }
    return {prompt->get<bool>(), normalised(*origins)};
}

Pairs readPairs(const fs::path& root) {
    const auto file = readObject(Paths::pairingFile(root));
    if (!file) {
        return {};
    }
    const auto secrets = file->find("secrets");
    if (secrets == file->end() || !secrets->is_object()) {
        return {};
    }
    Pairs out;
    for (const auto& [key, value] : secrets->items()) {
        const auto texts = stringArray(value);
        if (!texts) {
            return {};
        }
        auto& list = out[key];
        for (const auto& text : *texts) {
            if (auto secret = PairingMac::parseSecret(text)) {
                list.push_back(std::move(*secret));
            }
        }
    }
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
}

// One "allowlist add " line per entry of `after` missing from `before`, then
// one "allowlist remove " line per entry of `before` missing from `after`.
void logChanges(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    for (const auto& entry : after) {
        if (!contains(before, entry)) {
            DeskLog::line("allowlist add " + entry);
        }
    }
    for (const auto& entry : before) {
        if (!contains(after, entry)) {
            DeskLog::line("allowlist remove " + entry);
        }
    }
}

} // namespace

OriginTrust::OriginTrust(std::optional<fs::path> root,
                         std::optional<std::vector<fs::path>> configDirs)
    : root_(root ? std::move(*root) : Paths::cacheRoot()) {
    pinnedFiles_.push_back(Paths::pinnedTrustFile(root_));
    for (fs::path& file :
         Paths::systemPinnedTrustFiles(configDirs ? *configDirs : Paths::systemConfigDirs())) {
        pinnedFiles_.push_back(std::move(file));
    }
    // A directory the user already has keeps its permissions; only what is
    // created here is made private.
    if (!fs::is_directory(root_)) {
        Paths::makePrivateDirectory(root_);
    }
    reload();
}

void OriginTrust::reload() {
    std::lock_guard guard(lock_);
    reloadUnlocked();
}

void OriginTrust::reloadUnlocked() {
    pinnedOrigins_ = readPinned(pinnedFiles_);
    UserFile user = readUser(root_);
    promptUnknownOrigins_ = user.promptUnknownOrigins;
    userOrigins_ = std::move(user.origins);
    pairings_ = readPairs(root_);
    unreachableKeys_.clear();
    for (const auto& [key, secrets] : pairings_) {
        if (OriginNorm::parse(key) != key) {
            unreachableKeys_.insert(key);
        }
    }
}

bool OriginTrust::isAllowed(std::string_view origin) const {
    std::lock_guard guard(lock_);
    // Browsers send origins in their normal form, and every entry is one; a
    // normal form normalises to itself, so text equal to an entry is allowed
    // without being parsed. Anything else is normalised first.
    if (isAllowedUnlocked(origin)) {
        return true;
    }
    const auto normal = OriginNorm::parse(origin);
    return normal && isAllowedUnlocked(*normal);
}

// Entries are normal forms, so a normal form matches an entry exactly when
// the two texts are equal.
bool OriginTrust::isAllowedUnlocked(std::string_view origin) const {
    const auto equal = [origin](const std::string& entry) { return entry == origin; };
    return std::any_of(pinnedOrigins_.begin(), pinnedOrigins_.end(), equal) ||
           std::any_of(userOrigins_.begin(), userOrigins_.end(), equal);
}

bool OriginTrust::promptUnknownOrigins() const {
    std::lock_guard guard(lock_);
    return promptUnknownOrigins_;
}

std::vector<std::string> OriginTrust::userOrigins() const {
    std::lock_guard guard(lock_);
    return userOrigins_;
}

std::vector<std::string> OriginTrust::pinnedOrigins() const {
    std::lock_guard guard(lock_);
    return pinnedOrigins_;
}

void OriginTrust::allow(std::string_view origin) {
    const auto normal = OriginNorm::parse(origin);
    if (!normal) {
        return;
    }
    {
        std::lock_guard guard(lock_);
        if (isAllowedUnlocked(*normal)) {
            return;
        }
        userOrigins_.push_back(*normal);
        saveUser();
    }
    DeskLog::line("allowlist add " + *normal);
}

void OriginTrust::setUserOrigins(const std::vector<std::string>& origins, bool promptUnknown) {
    std::vector<std::string> before;
    std::vector<std::string> after;
    {
        std::lock_guard guard(lock_);
        before = userOrigins_;
        promptUnknownOrigins_ = promptUnknown;
        after = normalised(origins);
        std::erase_if(after, [this](const std::string& entry) {
            return std::any_of(
                pinnedOrigins_.begin(), pinnedOrigins_.end(),
                [&entry](const std::string& pinned) { return OriginNorm::matches(pinned, entry); });
        });
        userOrigins_ = after;
        saveUser();
        prunePairings();
    }
    logChanges(before, after);
}

std::vector<std::string> OriginTrust::pairings(std::string_view origin) const {
    std::lock_guard guard(lock_);
    // The loopback server asks with the normal form it already has: a key
    // equal to the text is the answer, unless the key itself is not a normal
    // form (such keys, from the file, are never looked up).
    if (const auto it = pairings_.find(origin);
        it != pairings_.end() && !unreachableKeys_.contains(origin)) {
        return it->second;
    }
    const auto normal = OriginNorm::parse(origin);
    if (!normal) {
        return {};
    }
    const auto it = pairings_.find(*normal);
    return it == pairings_.end() ? std::vector<std::string>{} : it->second;
}

bool OriginTrust::hasPairing(std::string_view origin, std::string_view secret) const {
    return PairingMac::containsSecret(pairings(origin), secret);
}

void OriginTrust::addPairing(std::string_view origin, std::string_view secret) {
    const auto normal = OriginNorm::parse(origin);
    const auto parsed = PairingMac::parseSecret(secret);
    if (!normal || !parsed) {
        return;
    }
    std::lock_guard guard(lock_);
    const auto found = pairings_.find(*normal);
    auto list = found == pairings_.end() ? std::vector<std::string>{} : found->second;
    if (PairingMac::containsSecret(list, *parsed)) {
        return;
    }
    list.push_back(*parsed);
    if (list.size() > PairingMac::maxSecretsPerOrigin) {
        list.erase(list.begin(), list.end() - PairingMac::maxSecretsPerOrigin);
    }
    pairings_[*normal] = std::move(list);
    savePairings();
}

void OriginTrust::prunePairings() {
    std::set<std::string, std::less<>> listed(userOrigins_.begin(), userOrigins_.end());
    listed.insert(pinnedOrigins_.begin(), pinnedOrigins_.end());
    PairingMap kept;
    for (const auto& [key, secrets] : pairings_) {
        if (listed.contains(key)) {
            kept.emplace(key, secrets);
        }
    }
    if (kept == pairings_) {
        return;
    }
    pairings_ = std::move(kept);
    savePairings();
}

void OriginTrust::saveUser() const {
    OrderedJson file;
    file["promptUnknownOrigins"] = promptUnknownOrigins_;
    file["origins"] = userOrigins_;
    AtomicFile::write(Paths::userTrustFile(root_), file.dump(), 0600);
}

void OriginTrust::savePairings() const {
    Json secrets = Json::object();
    for (const auto& [key, list] : pairings_) {
        secrets[key] = list;
    }
    const Json file = {{"secrets", std::move(secrets)}};
    AtomicFile::write(Paths::pairingFile(root_), file.dump(), 0600);
}

} // namespace korvanel
