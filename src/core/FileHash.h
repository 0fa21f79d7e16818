#pragma once

#include <filesystem>
#include <string>

namespace korvanel::FileHash {

// The SHA-256 of the file's bytes as 64 lower-case hexadecimal digits, read
// in 1 MiB chunks. Throws std::filesystem_error when the file cannot be
// opened or read.
std::string sha256(const std::filesystem::path& path);

} // namespace korvanel::FileHash
