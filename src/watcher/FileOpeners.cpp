#include "FileOpeners.h"

#include <algorithm>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

void addHolder(const std::vector<Wanted>& wanted, dev_t device, ino_t inode, pid_t pid,
               std::vector<std::set<pid_t>>& result) {
    for (const Wanted& file : wanted) {
        if (file.inode == inode && file.device == device) {
            result[file.index].insert(pid);
        }
    }
}

// Adds `pid` to the result of every wanted file that one of its descriptors
// leads to. A process that has exited since the listing, or one we may not
// inspect, holds nothing; so does a descriptor closed while we read the table.
void scanDescriptors(int procFd, std::string_view pidName, pid_t pid,
                     const std::vector<Wanted>& wanted, std::vector<std::set<pid_t>>& result) {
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
        addHolder(wanted, target.st_dev, target.st_ino, pid, result);
    }
}

// Reads a whole file of the process table into `text`; false when it cannot
// be opened (the process is gone, or is not ours to inspect).
bool readAll(int procFd, const std::string& name, std::string& text) {
    const int fd = ::openat(procFd, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    text.clear();
    char chunk[16384];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
}

template <typename Number> bool parseNumber(std::string_view text, int base, Number& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number, base);
    return error == std::errc() && end == text.data() + text.size();
}

// The next field of a maps line separated by blanks, consumed from `line`.
std::string_view nextField(std::string_view& line) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const auto end = std::min(line.find(' '), line.size());
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

// One line of a maps table: "start-end perms offset major:minor inode path",
// with the device numbers in hexadecimal. False for a line it cannot read and
// for anonymous mappings (inode 0).
bool parseMapping(std::string_view line, dev_t& device, ino_t& inode) {
    nextField(line); // address range
    nextField(line); // permissions
    nextField(line); // offset
    const std::string_view dev = nextField(line);
    const auto colon = dev.find(':');
    unsigned major = 0;
    unsigned minor = 0;
    if (colon == std::string_view::npos || !parseNumber(dev.substr(0, colon), 16, major) ||
        !parseNumber(dev.substr(colon + 1), 16, minor) ||
        !parseNumber(nextField(line), 10, inode) || inode == 0) {
        return false;
    }
    device = ::makedev(major, minor);
    return true;
}

// Adds `pid` to the result of every wanted file that it maps into memory. A
// program may map a file and close its descriptor; the mapping keeps the file
// in use just the same (until it is unmapped, which the kernel reports as the
// file's close). The maps table names each file by device and inode, like
// the descriptor scan, and is readable for our own user's processes.
void scanMappings(int procFd, std::string_view pidName, pid_t pid,
                  const std::vector<Wanted>& wanted, std::vector<std::set<pid_t>>& result,
                  std::string& buffer) {
    std::string mapsName(pidName);
    mapsName += "/maps";
    if (!readAll(procFd, mapsName, buffer)) {
        return;
    }
    std::string_view rest = buffer;
    while (!rest.empty()) {
        const auto end = std::min(rest.find('\n'), rest.size());
        dev_t device = 0;
        ino_t inode = 0;
        if (parseMapping(rest.substr(0, end), device, inode)) {
            addHolder(wanted, device, inode, pid, result);
        }
        rest.remove_prefix(std::min(end + 1, rest.size()));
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
    std::string buffer; // one maps table after the other, reusing its memory
    for (std::string_view name = processes.next(); !name.empty(); name = processes.next()) {
        pid_t pid = 0;
        if (parsePid(name, pid) && pid != self) {
            scanDescriptors(processes.fd(), name, pid, wanted, result);
            scanMappings(processes.fd(), name, pid, wanted, result, buffer);
        }
    }
    return result;
}

} // namespace korvanel::FileOpeners
