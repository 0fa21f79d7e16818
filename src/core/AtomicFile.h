#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace korvanel::AtomicFile {

// The prefix of the temporary files that `write` leaves beside their target
// while it replaces it: "." followed by the target's name and ".tmp-".
std::string temporaryPrefix(const std::filesystem::path& target);

// Replaces `target` with `bytes` so that a reader, a crash or a power cut sees
// either the old file or the new one, never a mix:
// write a temporary file in the same directory, flush it, rename it over the
// target, then flush the directory. The new file gets `mode`.
// Throws std::filesystem_error; the target is untouched on failure.
void write(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600);

// Moves `source` over `target` in one rename and flushes the directory, so the
// target is either the old file or the complete new one. Both must be on one
// file system. Throws std::filesystem_error.
void replace(const std::filesystem::path& source, const std::filesystem::path& target);

} // namespace korvanel::AtomicFile
