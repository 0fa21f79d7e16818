#include "AtomicFile.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace korvanel::AtomicFile {

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Closes a descriptor and removes the half-written temporary file unless the
// write got as far as the rename.
class Temporary {
public:
    explicit Temporary(const fs::path& target)
        : path_(target.parent_path() / (temporaryPrefix(target) + "XXXXXX")) {
        std::string pattern = path_.string();
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0) {
            fail("cannot create temporary file", path_, errno);
        }
        path_ = pattern;
    }
    ~Temporary() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!committed_) {
            ::unlink(path_.c_str());
        }
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }
    void closeChecked() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            fail("cannot close temporary file", path_, errno);
        }
    }
    void commit() { committed_ = true; }

private:
    fs::path path_;
    int fd_ = -1;
    bool committed_ = false;
};

void writeAll(int fd, std::string_view bytes, const fs::path& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("cannot write temporary file", path, errno);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

void syncDirectory(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fail("cannot open directory", dir, errno);
    }
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0 && error != EINVAL) {
        fail("cannot flush directory", dir, error);
    }
}

} // namespace

std::string temporaryPrefix(const fs::path& target) {
    return "." + target.filename().string() + ".tmp-";
}

void write(const fs::path& target, std::string_view bytes, mode_t mode) {
    Temporary temp(target);
    writeAll(temp.fd(), bytes, temp.path());
    if (::fchmod(temp.fd(), mode) != 0) {
        fail("cannot set permissions", temp.path(), errno);
    }
    if (::fsync(temp.fd()) != 0) {
        fail("cannot flush temporary file", temp.path(), errno);
    }
    temp.closeChecked();
    if (::rename(temp.path().c_str(), target.c_str()) != 0) {
        fail("cannot replace file", target, errno);
    }
    temp.commit();
    syncDirectory(target.parent_path());
}

void replace(const fs::path& source, const fs::path& target) {
    if (::rename(source.c_str(), target.c_str()) != 0) {
        fail("cannot replace file", target, errno);
    }
    syncDirectory(target.parent_path());
}

} // namespace korvanel::AtomicFile
