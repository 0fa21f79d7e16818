#include "Paths.h"

#include "ScopedEnv.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fs = std::filesystem;

namespace korvanel {
namespace {

using test::permissionsOf;
using test::ScopedEnv;
using test::TempDir;

class PathsTest : public testing::Test {
  protected:
    TempDir temp;
    ScopedEnv home{"HOME", (temp / "home").string()};
    ScopedEnv cache{"XDG_CACHE_HOME", (temp / "xdg" / "cache").string()};
};

TEST_F(PathsTest, CacheRootLivesUnderTheXdgCacheDirectoryAndIsPrivate) {
    const fs::path root = Paths::cacheRoot();
    EXPECT_EQ(root, temp / "xdg" / "cache" / "korvanel-desk");
    EXPECT_TRUE(fs::is_directory(root));
    // Every directory it had to create is private, not only the last one.
    EXPECT_EQ(permissionsOf(root), 0700u);
    EXPECT_EQ(permissionsOf(temp / "xdg"), 0700u);
}

TEST_F(PathsTest, CacheRootPermissionsAreNarrowedAgainAtEveryCall) {
    const fs::path root = Paths::cacheRoot();
    fs::permissions(root, fs::perms(0755));
    EXPECT_EQ(Paths::cacheRoot(), root);
    EXPECT_EQ(permissionsOf(root), 0700u);
}

TEST_F(PathsTest, WithoutAnAbsoluteXdgCacheHomeTheHomeCacheIsUsed) {
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("relative/cache")}) {
        ScopedEnv unset("XDG_CACHE_HOME", value);
        EXPECT_EQ(Paths::cacheRoot(), temp / "home" / ".cache" / "korvanel-desk");
    }
}

TEST_F(PathsTest, CacheRootFailsWhenAPlainFileStandsInItsPlace) {
    fs::create_directories(temp / "xdg" / "cache");
    test::writeFile(temp / "xdg" / "cache" / "korvanel-desk", "not a directory");
    EXPECT_THROW(Paths::cacheRoot(), fs::filesystem_error);
}

TEST_F(PathsTest, SessionDirCreatesAMissingRootAndIsRepeatable) {
    const fs::path root = temp / "elsewhere" / "root";
    const fs::path dir = Paths::sessionDir("3f2b7c1e-0000-4000-8000-000000000001", root);
    EXPECT_EQ(dir, root / "3f2b7c1e-0000-4000-8000-000000000001");
    EXPECT_EQ(permissionsOf(root), 0700u);
    EXPECT_EQ(permissionsOf(dir), 0700u);
    fs::permissions(dir, fs::perms(0777));
    EXPECT_EQ(Paths::sessionDir("3f2b7c1e-0000-4000-8000-000000000001", root), dir);
    EXPECT_EQ(permissionsOf(dir), 0700u);
}

TEST_F(PathsTest, SessionDirDefaultsToTheCacheRoot) {
    EXPECT_EQ(Paths::sessionDir("abc"), temp / "xdg" / "cache" / "korvanel-desk" / "abc");
}

TEST_F(PathsTest, FixedFileNamesOnlyFormPaths) {
    const fs::path root = temp / "not-created";
    EXPECT_EQ(Paths::logFile(root), root / "desk.log");
    EXPECT_EQ(Paths::userTrustFile(root), root / "origins-user.json");
    EXPECT_EQ(Paths::pinnedTrustFile(root), root / "origins-pinned.json");
    EXPECT_EQ(Paths::pairingFile(root), root / "origins-pair.json");
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(Paths::logFile(), Paths::cacheRoot() / "desk.log");
}

} // namespace
} // namespace korvanel
