#include "Posix.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace korvanel::Posix {

void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

Descriptor::~Descriptor() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void Descriptor::closeChecked(const fs::path& path) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        fail("cannot close file", path, errno);
    }
}

Descriptor openForReading(const fs::path& path, bool sequential) {
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        fail("cannot open file", path, errno);
    }
    if (sequential) {
        ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    return file;
}

std::size_t readSome(const Descriptor& file, void* buffer, std::size_t size, const fs::path& path) {
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            fail("cannot read file", path, errno);
        }
    }
}

namespace {

// Appends everything left in the file; false with errno set when a read fails.
bool appendRest(int fd, std::string& bytes) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno != EINTR) {
            return false;
        }
    }
}

} // namespace

std::string readWhole(const fs::path& path) {
    const Descriptor file = openForReading(path);
    std::string bytes;
    if (!appendRest(file.get(), bytes)) {
        fail("cannot read file", path, errno);
    }
    return bytes;
}

std::optional<std::string> readRegularFile(const fs::path& path) {
    // O_NONBLOCK keeps a pipe without writer from stalling the open.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    std::string bytes;
    if (!appendRest(file.get(), bytes)) {
        return std::nullopt;
    }
    return bytes;
}

bool mayRead(const fs::path& path) {
    return ::access(path.c_str(), R_OK) == 0;
}

void makeDirectory(const fs::path& dir, mode_t mode) {
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
        fail("cannot create directory", dir, errno);
    }
}

void requireDirectory(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        fail("cannot inspect directory", dir, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        fail("not a directory", dir, ENOTDIR);
    }
}

void setMode(const fs::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) {
        fail("cannot set permissions", path, errno);
    }
}

Descriptor createUnique(std::string& pattern) {
    Descriptor file(::mkostemp(pattern.data(), O_CLOEXEC));
    if (file.get() < 0) {
        fail("cannot create temporary file", pattern, errno);
    }
    return file;
}

void writeAll(const Descriptor& file, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write temporary file", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void setMode(const Descriptor& file, mode_t mode, const fs::path& path) {
    if (::fchmod(file.get(), mode) != 0) {
        fail("cannot set permissions", path, errno);
    }
}

void flush(const Descriptor& file, const fs::path& path) {
    if (::fdatasync(file.get()) != 0) {
        fail("cannot flush temporary file", path, errno);
    }
}

void flushDirectory(const fs::path& dir) {
    const Descriptor handle(
        ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.get() < 0) {
        fail("cannot open directory", dir, errno);
    }
    if (::fsync(handle.get()) != 0 && errno != EINVAL) {
        fail("cannot flush directory", dir, errno);
    }
}

void rename(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        fail("cannot replace file", to, errno);
    }
}

void appendPrivateQuietly(const fs::path& path, std::string_view text) {
    const Descriptor file(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (file.get() < 0) {
        return;
    }
    [[maybe_unused]] const ssize_t written = ::write(file.get(), text.data(), text.size());
    ::fchmod(file.get(), 0600);
}

void unlinkQuietly(const fs::path& path) {
    ::unlink(path.c_str());
}

} // namespace korvanel::Posix
