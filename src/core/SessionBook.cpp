#include "SessionBook.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace korvanel {

namespace {

// File names compare by code point after canonical composition; UTF-8 bytes
// compared as unsigned values give exactly that order.
std::string nfcKey(const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        return name;
    }
    const icu::UnicodeString normal = nfc->normalize(icu::UnicodeString::fromUTF8(name), status);
    if (U_FAILURE(status)) {
        return name;
    }
    std::string key;
    normal.toUTF8String(key);
    return key;
}

} // namespace

SessionBook::SessionBook(SessionStore store) : store_(std::move(store)) {
    for (auto& snapshot : store_.loadAll()) {
        const std::string id = snapshot.state.sessionId;
        snapshots_.insert_or_assign(id, std::move(snapshot));
    }
}

std::vector<std::string> SessionBook::ids() const {
    std::vector<std::string> ids;
    for (const auto& entry : snapshots_) {
        ids.push_back(entry.first);
    }
    return ids;
}

std::vector<SessionSnapshot> SessionBook::byName() const {
    std::vector<std::pair<std::string, SessionSnapshot>> keyed;
    for (const auto& [id, snapshot] : snapshots_) {
        keyed.emplace_back(nfcKey(snapshot.state.filename), snapshot);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SessionSnapshot> sorted;
    for (auto& entry : keyed) {
        sorted.push_back(std::move(entry.second));
    }
    return sorted;
}

int SessionBook::openCount() const {
    return static_cast<int>(std::ranges::count_if(snapshots_, [](const auto& entry) {
        const SessionState& state = entry.second.state;
        return state.status == SessionStatus::open && state.token.has_value();
    }));
}

int SessionBook::recoveryCount() const {
    return static_cast<int>(std::ranges::count_if(
        snapshots_, [](const auto& entry) { return entry.second.state.needsRecovery(); }));
}

std::optional<SessionSnapshot> SessionBook::stored(const FileLocator& locator) const {
    return store_.find(locator.origin, locator.objectId);
}

SessionSnapshot SessionBook::create(const FileLocator& locator, bool viewOnly) {
    SessionSnapshot created = store_.createNew(locator, viewOnly);
    written_.insert_or_assign(created.state.sessionId, created.state);
    return created;
}

std::optional<SessionSnapshot> SessionBook::current(const std::string& sessionId) const {
    const auto found = snapshots_.find(sessionId);
    if (found == snapshots_.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool SessionBook::refresh(SessionSnapshot& copy) const {
    auto now = current(copy.state.sessionId);
    if (!now) {
        return false;
    }
    copy = std::move(*now);
    return true;
}

void SessionBook::reread(SessionSnapshot& copy) const {
    if (!refresh(copy)) {
        throw SessionGone{};
    }
}

void SessionBook::write(const SessionSnapshot& copy, AtomicFile::Durability durability) {
    const std::string& id = copy.state.sessionId;
    snapshots_.insert_or_assign(id, copy);
    // Each save costs flushes of the state file and its directory; a record
    // that the file already holds is not written again.
    SessionState record = copy.state;
    record.token.reset();
    const auto written = written_.find(id);
    if (written != written_.end() && written->second == record) {
        return;
    }
    store_.save(copy, durability);
    written_.insert_or_assign(id, std::move(record));
}

void SessionBook::stage(const SessionSnapshot& copy) {
    snapshots_.insert_or_assign(copy.state.sessionId, copy);
}

void SessionBook::writeQuietly(const SessionSnapshot& copy) {
    // The current copy holds the change whatever the save does.
    attemptNow([&] { write(copy); });
}

void SessionBook::remove(const SessionSnapshot& copy) {
    const auto removed = attemptNow([&] { store_.remove(copy); });
    if (!removed) {
        written_.erase(copy.state.sessionId);
        removed.failure().rethrow();
    }
    forget(copy.state.sessionId);
}

void SessionBook::forget(const std::string& sessionId) {
    snapshots_.erase(sessionId);
    changesSeen_.erase(sessionId);
    written_.erase(sessionId);
}

std::uint64_t SessionBook::changesSeen(const std::string& sessionId) const {
    const auto found = changesSeen_.find(sessionId);
    return found == changesSeen_.end() ? 0 : found->second;
}

std::uint64_t SessionBook::noteChange(const std::string& sessionId) {
    return ++changesSeen_[sessionId];
}

} // namespace korvanel
