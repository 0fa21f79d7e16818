#include "StateFile.h"

#include "AtomicFile.h"
#include "Posix.h"

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace korvanel::StateFile {

namespace {

void putOptional(json& object, const char* key, const std::optional<std::string>& value) {
    if (value) {
        object[key] = *value;
    }
}

const json* member(const json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

[[noreturn]] void wrongType(const char* key, const json& object) {
    throw json::type_error::create(
        302, std::string("state member \"") + key + "\" has the wrong type", &object);
}

std::string requiredText(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr) {
        throw json::out_of_range::create(
            403, std::string("state member \"") + key + "\" is missing", &object);
    }
    if (!value->is_string()) {
        wrongType(key, object);
    }
    return value->get<std::string>();
}

// A member that may be left out counts as missing when it is null.
std::optional<std::string> optionalText(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr || value->is_null()) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        wrongType(key, object);
    }
    return value->get<std::string>();
}

bool flag(const json& object, const char* key) {
    const json* value = member(object, key);
    if (value == nullptr || value->is_null()) {
        return false;
    }
    if (!value->is_boolean()) {
        wrongType(key, object);
    }
    return value->get<bool>();
}

SessionStatus statusOf(const json& object) {
    const std::optional<std::string> text = optionalText(object, "status");
    if (!text) {
        return SessionStatus::open;
    }
    if (const auto status = sessionStatusFromText(*text)) {
        return *status;
    }
    throw json::other_error::create(501, "unknown session status \"" + *text + "\"", &object);
}

} // namespace

json encode(const SessionState& state) {
    // nlohmann::json keeps object members in a sorted map, so the output is
    // ordered by key whatever the insertion order.
    json object = json::object();
    object["origin"] = state.origin;
    object["objectId"] = state.objectId;
    object["filename"] = state.filename;
    putOptional(object, "lockId", state.lockId);
    putOptional(object, "lastEtag", state.lastEtag);
    putOptional(object, "lastHash", state.lastHash);
    object["dirty"] = state.dirty;
    object["status"] = std::string(sessionStatusText(state.status));
    putOptional(object, "lastError", state.lastError);
    object["viewOnly"] = state.viewOnly;
    object["sessionId"] = state.sessionId;
    return object;
}

SessionState decode(const json& value) {
    if (!value.is_object()) {
        throw json::type_error::create(302, "a state file must hold a JSON object", &value);
    }
    SessionState state;
    state.origin = requiredText(value, "origin");
    state.objectId = requiredText(value, "objectId");
    state.filename = requiredText(value, "filename");
    state.lockId = optionalText(value, "lockId");
    state.lastEtag = optionalText(value, "lastEtag");
    state.lastHash = optionalText(value, "lastHash");
    state.dirty = flag(value, "dirty");
    state.status = statusOf(value);
    state.lastError = optionalText(value, "lastError");
    state.viewOnly = flag(value, "viewOnly");
    state.sessionId = optionalText(value, "sessionId").value_or(SessionState::newSessionId());
    return state;
}

std::string serialize(const SessionState& state) {
    // Error texts can carry bytes from outside; replacing invalid UTF-8 keeps
    // the record writable instead of failing every later save.
    return encode(state).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

void save(const SessionState& state, const fs::path& path, AtomicFile::Durability durability) {
    AtomicFile::write(path, serialize(state), 0600, durability);
}

SessionState load(const fs::path& path) {
    return decode(json::parse(Posix::readWhole(path)));
}

bool isReservedName(std::string_view filename) {
    const std::string temporary = AtomicFile::temporaryPrefix(std::string(fileName));
    return filename == fileName || filename.starts_with(temporary);
}

bool isWorkingFileName(std::string_view filename) {
    return !filename.empty() && filename != "." && filename != ".." &&
           filename.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
           !isReservedName(filename);
}

} // namespace korvanel::StateFile
