#include "OpenerScanner.h"

#include "FileOpeners.h"

#include <vector>

namespace korvanel {

void OpenerScanner::add(std::uint64_t token, const std::filesystem::path& file) {
    std::lock_guard lock(mutex_);
    files_[token] = file;
}

void OpenerScanner::remove(std::uint64_t token) {
    std::lock_guard lock(mutex_);
    files_.erase(token);
    held_.erase(token);
}

bool OpenerScanner::held(std::uint64_t token, Tick tick) {
    std::lock_guard lock(mutex_);
    if (!files_.contains(token)) {
        return false;
    }
    // A file registered after this tick's pass was made is not in it yet.
    if (scannedFor_ != tick || !held_.contains(token)) {
        scan();
        scannedFor_ = tick;
    }
    return held_[token];
}

void OpenerScanner::scan() {
    std::vector<std::uint64_t> tokens;
    std::vector<std::filesystem::path> paths;
    for (const auto& [token, file] : files_) {
        tokens.push_back(token);
        paths.push_back(file);
    }
    const auto holders = FileOpeners::foreignPids(paths);
    held_.clear();
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        held_[tokens[i]] = !holders[i].empty();
    }
}

} // namespace korvanel
