#include "ChildProcess.h"
#include "FileOpeners.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

using namespace korvanel;
using test::ChildProcess;

namespace {

class FileOpenersTest : public ::testing::Test {
  protected:
    void SetUp() override { test::writeFile(file, "working copy"); }

    test::TempDir dir;
    std::filesystem::path file = dir / "report.txt";
};

// Keeps a descriptor of our own process open for the test's duration.
struct OwnDescriptor {
    explicit OwnDescriptor(const std::filesystem::path& path)
        : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OwnDescriptor() { ::close(fd); }
    int fd;
};

} // namespace

TEST_F(FileOpenersTest, FindsOnlyOtherProcessesWithADescriptorOnTheSameFile) {
    const auto otherFile = dir / "other.txt";
    test::writeFile(otherFile, "x");
    // A holder that opened the file under another name is found by inode.
    const auto alias = dir / "alias.txt";
    std::filesystem::create_hard_link(file, alias);

    ChildProcess holder(alias, ChildProcess::Kind::holdsDescriptor);
    ChildProcess holdsOther(otherFile, ChildProcess::Kind::holdsDescriptor);
    ChildProcess observer(file, ChildProcess::Kind::watchesOnly);
    OwnDescriptor own(file);
    ASSERT_GE(own.fd, 0);

    EXPECT_EQ(FileOpeners::foreignPids(file), std::set<pid_t>{holder.pid()});

    holder.reap();
    EXPECT_TRUE(FileOpeners::foreignPids(file).empty());
}

// A program may map the file and close its descriptor; the mapping keeps
// the file in use until it goes.
TEST_F(FileOpenersTest, AMemoryMappingHoldsTheFileWithoutADescriptor) {
    ChildProcess mapper(file, ChildProcess::Kind::holdsMapping);
    EXPECT_EQ(FileOpeners::foreignPids(file), std::set<pid_t>{mapper.pid()});

    mapper.reap();
    EXPECT_TRUE(FileOpeners::foreignPids(file).empty());
}

TEST_F(FileOpenersTest, OnePassReportsTheHoldersOfEachFile) {
    const auto second = dir / "second.txt";
    test::writeFile(second, "y");
    ChildProcess firstHolder(file, ChildProcess::Kind::holdsDescriptor);
    ChildProcess anotherHolder(file, ChildProcess::Kind::holdsDescriptor);
    ChildProcess secondHolder(second, ChildProcess::Kind::holdsDescriptor);

    const auto holders = FileOpeners::foreignPids({second, dir / "missing.txt", file, file});
    ASSERT_EQ(holders.size(), 4u);
    EXPECT_EQ(holders[0], std::set<pid_t>{secondHolder.pid()});
    EXPECT_TRUE(holders[1].empty());
    EXPECT_EQ(holders[2], (std::set<pid_t>{firstHolder.pid(), anotherHolder.pid()}));
    EXPECT_EQ(holders[3], holders[2]);
}

TEST_F(FileOpenersTest, AMissingFileOrProcessTableReadsAsNoHolders) {
    ChildProcess holder(file, ChildProcess::Kind::holdsDescriptor);
    EXPECT_TRUE(FileOpeners::foreignPids(dir / "missing.txt").empty());
    EXPECT_TRUE(FileOpeners::foreignPids(file, dir / "no-proc", ::getpid()).empty());
}

// A process table laid out by hand shows the entries that a live one produces
// only by chance: a process that exited between the listing and the read of
// its descriptors, and a descriptor closed while the scan walks them.
TEST_F(FileOpenersTest, SkipsVanishedProcessesAndDescriptorsAndLeavesOutSelf) {
    const auto proc = dir / "proc";
    const auto makeFd = [&](const std::string& pid, const std::string& fd,
                            const std::filesystem::path& target) {
        std::filesystem::create_directories(proc / pid / "fd");
        std::filesystem::create_symlink(target, proc / pid / "fd" / fd);
    };
    test::writeFile(dir / "other.txt", "x");
    makeFd("100", "3", file);
    makeFd("101", "0", dir / "other.txt");
    std::filesystem::create_directories(proc / "102"); // exited: no descriptor table
    makeFd("103", "5", dir / "closed-meanwhile");      // a dangling link
    makeFd("103", "6", file);
    makeFd("200", "3", file); // ourselves
    makeFd("self", "3", file);
    test::writeFile(proc / "meminfo", "");
    // Mappings name the file by device (hexadecimal major:minor) and inode.
    struct stat identity {};
    ASSERT_EQ(::stat(file.c_str(), &identity), 0);
    char device[32];
    std::snprintf(device, sizeof device, "%x:%02x", major(identity.st_dev), minor(identity.st_dev));
    const std::string inode = std::to_string(identity.st_ino);
    const auto makeMaps = [&](const std::string& pid, const std::string& text) {
        std::filesystem::create_directories(proc / pid);
        test::writeFile(proc / pid / "maps", text);
    };
    makeMaps("104", "55d0-55d1 r--p 00000000 00:00 0 \n"
                    "7f00-7f01 r--s 00000000 " +
                        std::string(device) + " " + inode +
                        "                /renamed/after/mapping (deleted)\n");
    makeMaps("105", "garbage\n7f00-7f01 r--s 00000000 ff:ff " + inode +
                        " /same/inode/elsewhere\n"
                        "7f00-7f01 r--s 00000000 " +
                        std::string(device) + " 0 [heap]\n");
    makeMaps("200", "7f00-7f01 r--s 00000000 " + std::string(device) + " " + inode + " self\n");

    EXPECT_EQ(FileOpeners::foreignPids(file, proc, 200), (std::set<pid_t>{100, 103, 104}));
}

// Another user's processes cannot be inspected; the scan skips them and still
// reports the holders it may see.
TEST_F(FileOpenersTest, AnUnprivilegedScanSkipsProcessesItMayNotInspect) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run processes as another user";
    }
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    ChildProcess rootHolder(file, ChildProcess::Kind::holdsDescriptor);
    ChildProcess nobodyHolder(file, ChildProcess::Kind::asNobody);

    int results[2];
    ASSERT_EQ(::pipe(results), 0);
    const pid_t scanner = ::fork();
    ASSERT_GE(scanner, 0);
    if (scanner == 0) {
        // This test program runs no other threads, so the child may allocate.
        ::close(results[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        for (pid_t pid : FileOpeners::foreignPids(file)) {
            if (::write(results[1], &pid, sizeof pid) != sizeof pid) {
                ::_exit(3);
            }
        }
        ::_exit(0);
    }
    ::close(results[1]);
    std::vector<pid_t> seen;
    pid_t pid = 0;
    while (::read(results[0], &pid, sizeof pid) == sizeof pid) {
        seen.push_back(pid);
    }
    ::close(results[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(scanner, &status, 0), scanner);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(seen, std::vector<pid_t>{nobodyHolder.pid()});
    EXPECT_EQ(FileOpeners::foreignPids(file),
              (std::set<pid_t>{rootHolder.pid(), nobodyHolder.pid()}));
}
