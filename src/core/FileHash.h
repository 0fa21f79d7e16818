#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace korvanel::FileHash {

// A SHA-256 fed piece by piece, for bytes that pass by once (a download as
// it is written), so nobody has to read them back from disk afterwards.
class Sha256 {
  public:
    // Throws std::runtime_error when the digest is not available.
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    // Throws std::runtime_error when the digest fails.
    void update(const void* bytes, std::size_t size);
    // The digest of everything fed as 64 lower-case hexadecimal digits. Called
    // once, at the end.
    std::string finish();

  private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// Loads the digest's implementation now. The crypto library otherwise loads
// it at the process's first digest, which takes about a millisecond; the
// session engine calls this when it is built, at the agent's start, so that
// no open request waits for it. Never fails: a digest that is not available
// fails when it is used.
void prepare();

// The SHA-256 of the file's bytes as 64 lower-case hexadecimal digits, read
// in 1 MiB chunks. Throws std::filesystem_error when the file cannot be
// opened or read.
std::string sha256(const std::filesystem::path& path);

} // namespace korvanel::FileHash
