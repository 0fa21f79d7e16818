#include "AtomicFile.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace korvanel {
namespace {

using test::permissionsOf;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Whether anything besides the expected names is left in the directory.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicFile, WriteCreatesAPrivateFileWithTheBytes) {
    TempDir temp;
    const std::string bytes("state\0with nul", 14);
    AtomicFile::write(temp / "state.json", bytes);
    EXPECT_EQ(readFile(temp / "state.json"), bytes);
    EXPECT_EQ(permissionsOf(temp / "state.json"), 0600u);
    EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"state.json"});
}

// The levels differ only in what a power cut keeps; each still replaces.
constexpr AtomicFile::Durability everyDurability[] = {AtomicFile::Durability::flushed,
                                                      AtomicFile::Durability::contentOnly,
                                                      AtomicFile::Durability::unflushed};

TEST(AtomicFile, WriteReplacesTheTargetAndItsModeLeavingNoTemporaryFile) {
    for (const auto durability : everyDurability) {
        TempDir temp;
        writeFile(temp / "f", "a much longer old content");
        fs::permissions(temp / "f", fs::perms(0644));
        AtomicFile::write(temp / "f", "new", 0640, durability);
        EXPECT_EQ(readFile(temp / "f"), "new");
        EXPECT_EQ(permissionsOf(temp / "f"), 0640u);
        EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"f"});
    }
}

TEST(AtomicFile, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
    TempDir temp;
    // The target is a non-empty directory, so the final rename fails.
    fs::create_directories(temp / "target" / "inside");
    EXPECT_THROW(AtomicFile::write(temp / "target", "x"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(temp / "target" / "inside"));
    EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"target"});
    EXPECT_THROW(AtomicFile::write(temp / "missing-dir" / "f", "x"), fs::filesystem_error);
}

TEST(AtomicFile, TemporaryFilesAreNamedAfterTheirTarget) {
    EXPECT_EQ(AtomicFile::temporaryPrefix("/a/b/state.json"), ".state.json.tmp-");
}

TEST(AtomicFile, ReplaceMovesTheSourceOverTheTarget) {
    for (const auto durability : everyDurability) {
        TempDir temp;
        writeFile(temp / ".f.download", "downloaded");
        writeFile(temp / "f", "old");
        AtomicFile::replace(temp / ".f.download", temp / "f", durability);
        EXPECT_EQ(readFile(temp / "f"), "downloaded");
        EXPECT_FALSE(fs::exists(temp / ".f.download"));
        EXPECT_THROW(AtomicFile::replace(temp / "gone", temp / "f", durability),
                     fs::filesystem_error);
        EXPECT_EQ(readFile(temp / "f"), "downloaded");
    }
}

} // namespace
} // namespace korvanel
