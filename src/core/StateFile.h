#pragma once

#include "AtomicFile.h"
#include "SessionState.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace korvanel::StateFile {

// The name of a session's record inside its session directory.
inline constexpr std::string_view fileName = "state.json";

// The record as the state file's JSON object: members sorted by key, absent
// optional values left out, and never a "token" member.
nlohmann::json encode(const SessionState& state);

// The record from a state file's JSON value. Missing optional members take
// their defaults (a missing "sessionId" a fresh one at every call); the
// ticket is always absent. Throws nlohmann::json::exception when the value is
// not an object, a required member is missing, a member has the wrong type or
// "status" is none of the five status texts.
SessionState decode(const nlohmann::json& value);

// Pretty-printed bytes of `encode(state)`.
std::string serialize(const SessionState& state);

// Writes the record to `path` atomically (temporary file, flush, rename,
// flush of the directory, as far as `durability` asks), mode 0600. Throws
// std::filesystem_error; the previous file is then left as it was.
void save(const SessionState& state, const std::filesystem::path& path,
          AtomicFile::Durability durability = AtomicFile::Durability::flushed);

// Reads and decodes the record at `path`. Throws std::filesystem_error when
// the file cannot be read and nlohmann::json::exception when it does not hold
// a readable record.
SessionState load(const std::filesystem::path& path);

// Whether a working file of this name would land on the session's own
// record: "state.json" itself, or a name that the atomic replacement of the
// record uses for its temporary file. The store refuses such server files.
bool isReservedName(std::string_view filename);

// Whether a working file of this name is a plain file in the session
// directory beside the record: not empty, not "." or "..", no "/" or NUL, and
// not a reserved name. Anything else would let the agent read, write or
// delete outside the session directory or over its own record.
bool isWorkingFileName(std::string_view filename);

} // namespace korvanel::StateFile
