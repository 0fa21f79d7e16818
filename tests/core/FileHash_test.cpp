#include "FileHash.h"

#include "TempDir.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace korvanel {
namespace {

using test::TempDir;
using test::writeFile;

// A one-shot digest of the bytes, to compare the chunked reading against.
std::string oneShotSha256(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string out;
    char pair[3];
    for (unsigned char byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        out += pair;
    }
    return out;
}

// Bytes that differ from chunk to chunk, so a lost or repeated chunk shows.
std::string patterned(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    }
    return bytes;
}

TEST(FileHash, KnownDigests) {
    TempDir temp;
    writeFile(temp / "empty", "");
    writeFile(temp / "abc", "abc");
    EXPECT_EQ(FileHash::sha256(temp / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(FileHash::sha256(temp / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileHash, ChunkBoundariesDoNotChangeTheDigest) {
    TempDir temp;
    for (size_t size : {size_t{1} << 20, (size_t{1} << 20) + 1, (size_t{3} << 20) - 1}) {
        const std::string bytes = patterned(size);
        writeFile(temp / "file", bytes);
        EXPECT_EQ(FileHash::sha256(temp / "file"), oneShotSha256(bytes)) << size;
    }
}

TEST(FileHash, OnlyTheBytesCount) {
    TempDir temp;
    writeFile(temp / "a", "same content");
    writeFile(temp / "b", "same content");
    fs::permissions(temp / "b", fs::perms(0600));
    fs::last_write_time(temp / "b", fs::last_write_time(temp / "a") - std::chrono::hours(5));
    EXPECT_EQ(FileHash::sha256(temp / "a"), FileHash::sha256(temp / "b"));
}

TEST(FileHash, AMissingFileThrowsAFileSystemError) {
    TempDir temp;
    try {
        FileHash::sha256(temp / "missing");
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        EXPECT_EQ(e.path1(), temp / "missing");
    }
}

TEST(FileHash, AReadErrorAfterOpeningThrows) {
    TempDir temp;
    // A directory opens for reading but every read of it fails.
    EXPECT_THROW(FileHash::sha256(temp.path()), fs::filesystem_error);
}

TEST(FileHash, AnUnreadableFileThrows) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind the super-user";
    }
    TempDir temp;
    writeFile(temp / "secret", "x");
    fs::permissions(temp / "secret", fs::perms::none);
    EXPECT_THROW(FileHash::sha256(temp / "secret"), fs::filesystem_error);
}

} // namespace
} // namespace korvanel
