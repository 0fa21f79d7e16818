#pragma once

#include <filesystem>

namespace korvanel::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const {
        return path_ / child;
    }

private:
    std::filesystem::path path_;
};

// Reads a whole file into a string; throws when it cannot be opened.
std::string readFile(const std::filesystem::path& path);

// Writes a whole file, creating or truncating it.
void writeFile(const std::filesystem::path& path, std::string_view bytes);

// The permission bits of a file or directory, for example 0600.
unsigned permissionsOf(const std::filesystem::path& path);

} // namespace korvanel::test
