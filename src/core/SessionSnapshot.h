#pragma once

#include "SessionState.h"

#include <filesystem>

namespace korvanel {

// A session record together with its place on disk. A plain value: every
// holder has its own copy, and changes reach others only through the store.
struct SessionSnapshot {
    SessionState state;
    // The session directory holding "state.json" and the working file.
    std::filesystem::path directory;

    // The working file, always derived from the record's current filename so
    // that a renamed working file can never point at a stale path.
    std::filesystem::path fileURL() const { return directory / state.filename; }

    bool operator==(const SessionSnapshot&) const = default;
};

} // namespace korvanel
