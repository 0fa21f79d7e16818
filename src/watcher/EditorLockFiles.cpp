#include "EditorLockFiles.h"

#include <array>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

// Every operating-system call of the lock-file check lives in this file.
namespace korvanel::EditorLockFiles {

namespace {

// The first block of a vi-family swap file starts with the magic "b0", the
// editor's version text (10 bytes), the page size, the modification time and
// the inode (4 bytes each), then the owner's process id as 4 bytes, least
// significant first.
constexpr std::string_view swapMagic = "b0";
constexpr std::size_t swapPidOffset = 24;

std::string officeLockName(const std::string& name) {
    return ".~lock." + name + "#";
}

// The swap file of "NAME" is ".NAME.swp"; a name that already starts with a
// dot gets none added. Further instances use ".swo", ".swn" … ".swa".
bool isSwapName(std::string_view entry, const std::string& name) {
    const std::string stem = (name.starts_with('.') ? name : "." + name) + ".sw";
    return entry.size() == stem.size() + 1 && entry.starts_with(stem) && entry.back() >= 'a' &&
           entry.back() <= 'p';
}

// Reads up to `size` bytes from the start of a file in directory `dirFd`.
std::size_t readStart(int dirFd, const char* name, char* buffer, std::size_t size) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return 0;
    }
    std::size_t total = 0;
    while (total < size) {
        const ssize_t got = ::read(fd, buffer + total, size - total);
        if (got <= 0) {
            break;
        }
        total += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return total;
}

// A process is alive while the process table lists it in any state but
// zombie or dead: an editor killed a moment ago may not have been reaped yet.
bool alive(const std::filesystem::path& procRoot, pid_t pid, pid_t self) {
    if (pid <= 0 || pid == self) {
        return false;
    }
    const std::string statPath = (procRoot / std::to_string(pid) / "stat").string();
    std::array<char, 512> text{};
    const std::size_t got = readStart(AT_FDCWD, statPath.c_str(), text.data(), text.size());
    // "pid (command) S …": the command may itself contain ") ".
    const std::string_view stat(text.data(), got);
    const auto close = stat.rfind(") ");
    if (close == std::string_view::npos || close + 2 >= stat.size()) {
        return false;
    }
    const char state = stat[close + 2];
    return state != 'Z' && state != 'X' && state != 'x';
}

bool liveSwapFile(int dirFd, const char* entry, const std::filesystem::path& procRoot, pid_t self) {
    std::array<char, swapPidOffset + 4> block{};
    if (readStart(dirFd, entry, block.data(), block.size()) < block.size() ||
        std::string_view(block.data(), swapMagic.size()) != swapMagic) {
        return false;
    }
    std::uint32_t pid = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        pid |= static_cast<std::uint32_t>(static_cast<unsigned char>(block[swapPidOffset + i]))
               << (8 * i);
    }
    return pid <= 0x7fffffffu && alive(procRoot, static_cast<pid_t>(pid), self);
}

} // namespace

bool held(const std::filesystem::path& file) {
    return held(file, "/proc", ::getpid());
}

bool held(const std::filesystem::path& file, const std::filesystem::path& procRoot, pid_t self) {
    const std::string name = file.filename().string();
    if (name.empty()) {
        return false;
    }
    const std::filesystem::path directory =
        file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return false;
    }
    const std::string officeLock = officeLockName(name);
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view entryName = entry->d_name;
        if (entryName == officeLock ||
            (isSwapName(entryName, name) &&
             liveSwapFile(::dirfd(dir), entry->d_name, procRoot, self))) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace korvanel::EditorLockFiles
