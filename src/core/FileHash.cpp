#include "FileHash.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace korvanel::FileHash {

namespace {

constexpr size_t chunkSize = 1 << 20;

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Closes the descriptor on every path out of `sha256`; a failed close after
// a complete read changes nothing about the digest.
class ReadOnlyFile {
  public:
    explicit ReadOnlyFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) {
            fail("cannot open file", path, errno);
        }
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~ReadOnlyFile() { ::close(fd_); }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    int fd() const { return fd_; }

  private:
    int fd_;
};

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

DigestContext startSha256() {
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
    return context;
}

// Fills as much of the buffer as one read gives; zero means the end.
size_t readChunk(int fd, unsigned char* buffer, const fs::path& path) {
    for (;;) {
        const ssize_t n = ::read(fd, buffer, chunkSize);
        if (n >= 0) {
            return static_cast<size_t>(n);
        }
        if (errno != EINTR) {
            fail("cannot read file", path, errno);
        }
    }
}

std::string hex(const unsigned char* bytes, unsigned int count) {
    std::string out;
    out.reserve(count * 2);
    char pair[3];
    for (unsigned int i = 0; i < count; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        out.append(pair, 2);
    }
    return out;
}

} // namespace

std::string sha256(const fs::path& path) {
    ReadOnlyFile file(path);
    DigestContext context = startSha256();
    // One buffer serves every chunk, so memory stays at one chunk whatever the
    // file's size.
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(chunkSize);
    for (;;) {
        const size_t n = readChunk(file.fd(), buffer.get(), path);
        if (n == 0) {
            break;
        }
        if (EVP_DigestUpdate(context.get(), buffer.get(), n) != 1) {
            throw std::runtime_error("SHA-256 update failed");
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        throw std::runtime_error("SHA-256 final failed");
    }
    return hex(digest, length);
}

} // namespace korvanel::FileHash
