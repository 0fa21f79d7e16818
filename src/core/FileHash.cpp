#include "FileHash.h"

#include "Posix.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;

namespace korvanel::FileHash {

namespace {

constexpr size_t chunkSize = 1 << 20;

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
    const Posix::Descriptor file = Posix::openForReading(path, /*sequential=*/true);
    DigestContext context = startSha256();
    // One buffer serves every chunk, so memory stays at one chunk whatever the
    // file's size.
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(chunkSize);
    for (;;) {
        const size_t n = Posix::readSome(file, buffer.get(), chunkSize, path);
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
