#include "FileOpeners.h"

#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <string>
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
    // The next entry name other than "." and "..", or empty at the end. The
    // text stays valid until the next call.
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

// A file being looked for, by identity rather than by name.
struct Wanted {
    dev_t device;
    ino_t inode;
    std::size_t index; // position in the caller's list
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

std::vector<Wanted> identify(const std::vector<std::filesystem::path>& paths) {
    std::vector<Wanted> wanted;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        struct stat file {};
        if (::stat(paths[i].c_str(), &file) == 0) {
            wanted.push_back({file.st_dev, file.st_ino, i});
        }
    }
    return wanted;
}

// Adds `pid` to the result of every wanted file that one of its descriptors
// leads to. A process that has exited since the listing, or one we may not
// inspect, holds nothing; so does a descriptor closed while we read the table.
void scanProcess(int procFd, std::string_view pidName, pid_t pid, const std::vector<Wanted>& wanted,
                 std::vector<std::set<pid_t>>& result) {
    std::string fdDir(pidName);
    fdDir += "/fd";
    DirStream fds(::openat(procFd, fdDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds) {
        return;
    }
    for (std::string_view name = fds.next(); !name.empty(); name = fds.next()) {
        struct stat target {};
        // The entries are links to the open files; following them stats the
        // open file itself, which works even after it was renamed or deleted.
        if (::fstatat(fds.fd(), name.data(), &target, 0) != 0) {
            continue;
        }
        for (const Wanted& file : wanted) {
            if (file.inode == target.st_ino && file.device == target.st_dev) {
                result[file.index].insert(pid);
            }
        }
    }
}

} // namespace

std::set<pid_t> foreignPids(const std::filesystem::path& path) {
    return foreignPids(path, "/proc", ::getpid());
}

std::set<pid_t> foreignPids(const std::filesystem::path& path,
                            const std::filesystem::path& procRoot, pid_t self) {
    return std::move(foreignPids(std::vector{path}, procRoot, self).front());
}

std::vector<std::set<pid_t>> foreignPids(const std::vector<std::filesystem::path>& paths) {
    return foreignPids(paths, "/proc", ::getpid());
}

std::vector<std::set<pid_t>> foreignPids(const std::vector<std::filesystem::path>& paths,
                                         const std::filesystem::path& procRoot, pid_t self) {
    std::vector<std::set<pid_t>> result(paths.size());
    const std::vector<Wanted> wanted = identify(paths);
    if (wanted.empty()) {
        return result;
    }
    DirStream processes(::open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!processes) {
        return result;
    }
    for (std::string_view name = processes.next(); !name.empty(); name = processes.next()) {
        pid_t pid = 0;
        if (parsePid(name, pid) && pid != self) {
            scanProcess(processes.fd(), name, pid, wanted, result);
        }
    }
    return result;
}

} // namespace korvanel::FileOpeners
