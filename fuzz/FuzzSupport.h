#pragma once

// What the harnesses share: the check that stops the fuzzer, a private
// folder to work in, the split of one input into three parts, and a record
// of a folder's files to prove that reading wrote nothing.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace korvanel::fuzz {

// A property that does not hold stops the fuzzer with the input at hand.
inline void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// A fresh folder of this run with an empty subfolder `name`, which is
// returned. The cache root goes into the folder too, so that log lines of any
// write stay there.
inline std::filesystem::path scratchFolder(const std::string& name) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "korvanel-fuzz-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr);
    ::setenv("XDG_STATE_HOME", (fs::path(pattern) / "state").c_str(), 1);
    fs::create_directory(fs::path(pattern) / name);
    return fs::path(pattern) / name;
}

// The input cut at the first two FF FE pairs into three parts; a part
// without input is empty.
inline std::vector<std::string_view> splitInThree(std::string_view input) {
    std::vector<std::string_view> parts;
    while (parts.size() < 2) {
        const size_t at = input.find("\xff\xfe");
        if (at == std::string_view::npos) {
            break;
        }
        parts.push_back(input.substr(0, at));
        input.remove_prefix(at + 2);
    }
    parts.push_back(input);
    parts.resize(3);
    return parts;
}

// Inode, size and modification time of everything below `folder`, by path:
// equal records before and after prove that nothing was written.
inline std::map<std::string, std::vector<long long>>
treeSnapshot(const std::filesystem::path& folder) {
    std::map<std::string, std::vector<long long>> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        struct stat st {};
        require(::lstat(entry.path().c_str(), &st) == 0);
        out[entry.path().string()] = {
            static_cast<long long>(st.st_ino), static_cast<long long>(st.st_size),
            static_cast<long long>(st.st_mtim.tv_sec), static_cast<long long>(st.st_mtim.tv_nsec)};
    }
    return out;
}

} // namespace korvanel::fuzz
