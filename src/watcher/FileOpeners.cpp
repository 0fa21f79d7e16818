#include "FileOpeners.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

// Every operating-system call of the holder scan lives in this file.
namespace korvanel::FileOpeners {

namespace {

// Closes a directory stream when the scan leaves its scope.
class DirStream {
  public:
    explicit DirStream(int fd) : dir_(fd >= 0 ? ::fdopendir(fd) : nullptr) {
        if (fd >= 0 && dir_ == nullptr) {
            ::close(fd);
        }
    }
    ~DirStream() {
        if (dir_ != nullptr) {
            ::closedir(dir_);
        }
    }
    DirStream(const DirStream&) = delete;
    DirStream& operator=(const DirStream&) = delete;

    explicit operator bool() const { return dir_ != nullptr; }
    int fd() const { return ::dirfd(dir_); }
    // The next entry name other than "." and "..", or empty at the end.
    std::string_view next() {
        while (const dirent* entry = ::readdir(dir_)) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                return name;
            }
        }
        return {};
    }

  private:
    DIR* dir_;
};

// A process directory's name is its id; everything else under the process
// table ("self", "sys", "meminfo"…) is not a process.
bool parsePid(std::string_view name, pid_t& pid) {
    if (name.empty() || name.front() < '1' || name.front() > '9') {
        return false;
    }
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    return error == std::errc() && end == name.data() + name.size();
}

// Whether one of the process's descriptors leads to the file. A process that
// has exited since the listing, or one we may not inspect, reads as holding
// nothing.
bool holds(int procFd, std::string_view pidName, dev_t device, ino_t inode) {
    std::string fdDir(pidName);
    fdDir += "/fd";
    DirStream fds(::openat(procFd, fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds) {
        return false;
    }
    for (std::string_view name = fds.next(); !name.empty(); name = fds.next()) {
        struct stat target {};
        // The entries are links to the open files; following them stats the
        // open file itself, which works even after it was renamed or deleted.
        if (::fstatat(fds.fd(), name.data(), &target, 0) == 0 && target.st_ino == inode &&
            target.st_dev == device) {
            return true;
        }
    }
    return false;
}

} // namespace

std::set<pid_t> foreignPids(const std::filesystem::path& path) {
    return foreignPids(path, "/proc", ::getpid());
}

std::set<pid_t> foreignPids(const std::filesystem::path& path,
                            const std::filesystem::path& procRoot, pid_t self) {
    std::set<pid_t> pids;
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) {
        return pids;
    }
    DirStream processes(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!processes) {
        return pids;
    }
    for (std::string_view name = processes.next(); !name.empty(); name = processes.next()) {
        pid_t pid = 0;
        if (parsePid(name, pid) && pid != self &&
            holds(processes.fd(), name, file.st_dev, file.st_ino)) {
            pids.insert(pid);
        }
    }
    return pids;
}

} // namespace korvanel::FileOpeners
