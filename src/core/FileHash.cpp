#include "FileHash.h"

#include "Posix.h"

#include <openssl/evp.h>

#include <cstdio>
#include <stdexcept>

namespace fs = std::filesystem;

namespace korvanel::FileHash {

namespace {

constexpr size_t chunkSize = 1 << 20;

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

// Fetched once for the process: the implicit EVP_sha256() is looked up again
// at every initialisation. Shared read-only by every thread.
const EVP_MD* sha256Method() {
    static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return method;
}

} // namespace

void prepare() {
    sha256Method();
}

struct Sha256::Context {
    Context() : digest(EVP_MD_CTX_new()) {
        if (digest == nullptr) {
            throw std::runtime_error("SHA-256 is not available");
        }
    }
    ~Context() { EVP_MD_CTX_free(digest); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    EVP_MD_CTX* digest;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
    const EVP_MD* method = sha256Method();
    if (method == nullptr || EVP_DigestInit_ex(context_->digest, method, nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* bytes, std::size_t size) {
    if (EVP_DigestUpdate(context_->digest, bytes, size) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

std::string Sha256::finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_->digest, digest, &length) != 1) {
        throw std::runtime_error("SHA-256 final failed");
    }
    return hex(digest, length);
}

std::string sha256(const fs::path& path) {
    const Posix::Descriptor file = Posix::openForReading(path, /*sequential=*/true);
    Sha256 digest;
    // One buffer serves every chunk, so memory stays at one chunk whatever the
    // file's size.
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(chunkSize);
    for (;;) {
        const size_t n = Posix::readSome(file, buffer.get(), chunkSize, path);
        if (n == 0) {
            break;
        }
        digest.update(buffer.get(), n);
    }
    return digest.finish();
}

} // namespace korvanel::FileHash
