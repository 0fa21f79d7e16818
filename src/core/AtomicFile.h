#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace korvanel::AtomicFile {

// How much of a replacement reaches the disk before the call returns. Every
// level replaces the file in one rename, so that a reader or a killed process
// sees the old file or the whole new one; they differ only after a power cut.
enum class Durability {
    // The new bytes and the new name are on disk: the new file survives.
    flushed,
    // The new bytes are on disk before the name points at them, but the
    // folder is not flushed: a power cut leaves the old file or the whole new
    // one. The next flushed replacement in the same folder flushes the name
    // too (a folder flush covers every rename made in it before).
    contentOnly,
    // Nothing is flushed: a power cut may leave no file or an empty one. Only
    // for a file whose loss costs nothing.
    unflushed,
};

// The prefix of the temporary files that `write` leaves beside their target
// while it replaces it: "." followed by the target's name and ".tmp-".
std::string temporaryPrefix(const std::filesystem::path& target);

// Replaces `target` with `bytes` so that a reader, a crash or a power cut sees
// either the old file or the new one, never a mix:
// write a temporary file in the same directory, flush it, rename it over the
// target, then flush the directory (as far as `durability` asks). The new file
// gets `mode`. Throws std::filesystem_error; the target is untouched on failure.
void write(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600,
           Durability durability = Durability::flushed);

// Moves `source`, whose bytes the caller has flushed, over `target` in one
// rename, so the target is either the old file or the complete new one; with
// `flushed` the directory is flushed too. Both must be on one file system.
// Throws std::filesystem_error.
void replace(const std::filesystem::path& source, const std::filesystem::path& target,
             Durability durability = Durability::flushed);

} // namespace korvanel::AtomicFile
