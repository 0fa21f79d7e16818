#include "DownloadDigest.h"
#include "FileHash.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <random>
#include <system_error>
#include <unistd.h>

using namespace korvanel;

namespace {

class Descriptor {
  public:
    Descriptor(const std::filesystem::path& path, int flags)
        : fd_(::open(path.c_str(), flags | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), path.string());
        }
    }
    ~Descriptor() { ::close(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

// Writes `total` random bytes in pieces of uneven sizes, as libcurl hands
// them over, and tells the digest of each piece once it is in the file.
void writeInPieces(int fd, DownloadDigest& digest, size_t total) {
    std::mt19937 random(7);
    const size_t pieces[] = {16384, 1, 4099, 16384, 700, 65536};
    std::string data(65536, '\0');
    for (size_t done = 0, i = 0; done < total; ++i) {
        const size_t size = std::min(pieces[i % std::size(pieces)], total - done);
        for (size_t k = 0; k < size; ++k) {
            data[k] = static_cast<char>(random());
        }
        ASSERT_EQ(::write(fd, data.data(), size), static_cast<ssize_t>(size));
        digest.written(data.data(), size);
        done += size;
    }
}

} // namespace

// The writer hashes the start itself and a thread reads the rest back: the
// hand-over must neither skip nor repeat a byte, wherever the limit falls.
TEST(DownloadDigestTest, DigestIsTheFilesWhereverTheThreadTakesOver) {
    struct Case {
        const char* what;
        size_t size;
        off_t inlineBytes;
    };
    const Case cases[] = {
        {"empty file", 0, DownloadDigest::defaultInlineBytes},
        {"all on the writer", 1'500'000, DownloadDigest::defaultInlineBytes},
        {"thread from the first byte", 1'500'000, 0},
        {"thread from inside a piece", 1'500'000, 100'000},
        {"limit at a piece's end", 1'500'000, 16384 + 1 + 4099},
        {"thread for the last byte", 1'500'000, 1'499'999},
    };
    for (const Case& c : cases) {
        test::TempDir tmp;
        const Descriptor file(tmp / "download", O_RDWR);
        DownloadDigest digest(file.get(), c.inlineBytes);
        writeInPieces(file.get(), digest, c.size);
        EXPECT_EQ(digest.finish(), FileHash::sha256(tmp / "download")) << c.what;
    }
}

// A thread that cannot read the bytes back must not hand out the digest of
// what it happened to read.
TEST(DownloadDigestTest, FailedReadBackIsThrown) {
    test::TempDir tmp;
    const Descriptor file(tmp / "download", O_WRONLY);
    DownloadDigest digest(file.get(), 0);
    writeInPieces(file.get(), digest, 300'000);
    EXPECT_THROW(digest.finish(), std::system_error);
}
