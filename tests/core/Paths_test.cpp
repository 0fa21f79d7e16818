#include "Paths.h"

#include "ScopedEnv.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <sys/stat.h>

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
    ScopedEnv state{"XDG_STATE_HOME", (temp / "xdg" / "state").string()};
    ScopedEnv cache{"XDG_CACHE_HOME", (temp / "xdg" / "cache").string()};
    ScopedEnv configDirs{"XDG_CONFIG_DIRS", std::nullopt};

    fs::path stateRoot() const { return temp / "xdg" / "state" / "korvanel-desk"; }
    fs::path legacyRoot() const { return temp / "xdg" / "cache" / "korvanel-desk"; }
};

TEST_F(PathsTest, CacheRootLivesUnderTheXdgStateDirectoryAndIsPrivate) {
    const fs::path root = Paths::cacheRoot();
    EXPECT_EQ(root, stateRoot());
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

TEST_F(PathsTest, WithoutAnAbsoluteXdgVariableTheHomeDefaultsAreUsed) {
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("relative/dir")}) {
        ScopedEnv state("XDG_STATE_HOME", value);
        ScopedEnv cache("XDG_CACHE_HOME", value);
        EXPECT_EQ(Paths::cacheRoot(), temp / "home" / ".local" / "state" / "korvanel-desk");
        EXPECT_EQ(Paths::legacyCacheRoot(), temp / "home" / ".cache" / "korvanel-desk");
    }
}

TEST_F(PathsTest, CacheRootFailsWhenAPlainFileStandsInItsPlace) {
    fs::create_directories(temp / "xdg" / "state");
    test::writeFile(stateRoot(), "not a directory");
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
    EXPECT_EQ(Paths::sessionDir("abc"), stateRoot() / "abc");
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

TEST_F(PathsTest, AnEarlierRootUnderTheCacheHomeMovesOnceWithItsSessions) {
    const fs::path session = legacyRoot() / "3f2b7c1e-0000-4000-8000-000000000001";
    fs::create_directories(session);
    test::writeFile(session / "report.odt", "unsent edit");
    test::writeFile(legacyRoot() / "origins-user.json", "{}");

    EXPECT_TRUE(Paths::moveLegacyRoot());

    EXPECT_FALSE(fs::exists(legacyRoot()));
    EXPECT_EQ(test::readFile(stateRoot() / session.filename() / "report.odt"), "unsent edit");
    EXPECT_EQ(test::readFile(stateRoot() / "origins-user.json"), "{}");
    EXPECT_EQ(permissionsOf(stateRoot()), 0700u);
    const std::string log = test::readFile(stateRoot() / "desk.log");
    EXPECT_NE(log.find(" cache root moved from " + legacyRoot().string() + " to " +
                       stateRoot().string() + "\n"),
              std::string::npos)
        << log;
    // Once moved there is nothing left to move.
    EXPECT_FALSE(Paths::moveLegacyRoot());
}

TEST_F(PathsTest, AnEarlierRootOnAnotherFileSystemIsCopiedThenRemoved) {
    // /dev/shm is a tmpfs; when it is not the temporary directory's file
    // system, rename() fails with EXDEV there and the copy path runs.
    struct stat shm {
    }, tmp{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(temp.path().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    std::optional<TempDir> made;
    {
        ScopedEnv tmpdir("TMPDIR", "/dev/shm");
        made.emplace();
    }
    const TempDir& other = *made;
    ScopedEnv cache("XDG_CACHE_HOME", other.path().string());
    const fs::path legacy = other / "korvanel-desk";
    fs::create_directories(legacy / "s1");
    test::writeFile(legacy / "s1" / "a.txt", "edit");
    fs::permissions(legacy / "s1" / "a.txt", fs::perms(0600));

    EXPECT_TRUE(Paths::moveLegacyRoot());
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_EQ(test::readFile(stateRoot() / "s1" / "a.txt"), "edit");
    EXPECT_EQ(permissionsOf(stateRoot() / "s1" / "a.txt"), 0600u);
    EXPECT_FALSE(fs::exists(temp / "xdg" / "state" / ".korvanel-desk.moving"));
}

TEST_F(PathsTest, AnExistingStateRootIsNeverReplacedByAnEarlierOne) {
    fs::create_directories(legacyRoot());
    test::writeFile(legacyRoot() / "origins-user.json", "old");
    fs::create_directories(stateRoot());
    test::writeFile(stateRoot() / "origins-user.json", "new");

    EXPECT_FALSE(Paths::moveLegacyRoot());
    EXPECT_EQ(test::readFile(stateRoot() / "origins-user.json"), "new");
    EXPECT_EQ(test::readFile(legacyRoot() / "origins-user.json"), "old");
}

TEST_F(PathsTest, WithNoEarlierRootNothingMovesAndNothingIsCreated) {
    EXPECT_FALSE(Paths::moveLegacyRoot());
    EXPECT_FALSE(fs::exists(temp / "xdg" / "state"));
}

TEST_F(PathsTest, SystemConfigDirsAreTheAbsoluteEntriesOfXdgConfigDirs) {
    EXPECT_EQ(Paths::systemConfigDirs(), std::vector<fs::path>{"/etc/xdg"});
    {
        ScopedEnv dirs("XDG_CONFIG_DIRS", "/opt/site/xdg:relative::/etc/xdg");
        EXPECT_EQ(Paths::systemConfigDirs(), (std::vector<fs::path>{"/opt/site/xdg", "/etc/xdg"}));
    }
    {
        ScopedEnv dirs("XDG_CONFIG_DIRS", "");
        EXPECT_EQ(Paths::systemConfigDirs(), std::vector<fs::path>{"/etc/xdg"});
    }
    EXPECT_EQ(Paths::systemPinnedTrustFiles({"/a", "/b"}),
              (std::vector<fs::path>{"/a/korvanel-desk/origins-pinned.json",
                                     "/b/korvanel-desk/origins-pinned.json"}));
}

} // namespace
} // namespace korvanel
