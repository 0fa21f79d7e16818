/*
 * Tests the program's argument parsing directly, then starts the built program as a child process
 * in a throwaway home to check its version output, the handing of a second start's URL to the
 * first, moving an earlier root out of the cache home, and link-handler registration. Program
 * spawns the binary with a controlled environment and sends its stdout and stderr into one file;
 * wait reaps it with a bounded pidfd poll; waitForFile blocks on inotify until a condition on a
 * file holds. Each KorvanelDeskProgram test gets a fresh TempDir, and the socket and log paths
 * follow from the XDG folders Program sets.
 */
#include "KorvanelDeskMain.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace korvanel {
namespace {

using KorvanelDeskMain::Command;
using KorvanelDeskMain::commandOf;
using KorvanelDeskMain::firstLaunchURL;
using test::readFile;
using test::TempDir;

TEST(KorvanelDeskMain, TheFirstArgumentWithTheExactPrefixIsTheLaunchUrl) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(firstLaunchURL(Args{"korvanel-desk"}), std::nullopt);
    // The program path itself is never a URL.
    EXPECT_EQ(firstLaunchURL(Args{"korvanel-desk:x"}), std::nullopt);
    // Only the first argument after the program path that matches counts; flags before it are
    // skipped and later matches ignored.
    EXPECT_EQ(firstLaunchURL(Args{"p", "--foo", "korvanel-desk:a", "korvanel-desk:b"}),
              "korvanel-desk:a");
    // The prefix match is case-sensitive and must start at the argument's first character, so
    // mixed case or a leading blank gives no URL.
    EXPECT_EQ(firstLaunchURL(Args{"p", "Korvanel-Desk:a", "KORVANEL-DESK:b"}), std::nullopt);
    EXPECT_EQ(firstLaunchURL(Args{"p", " korvanel-desk:a"}), std::nullopt);

    EXPECT_EQ(commandOf(Args{"p"}), Command::run);
    EXPECT_EQ(commandOf(Args{"p", "--version"}), Command::version);
    EXPECT_EQ(commandOf(Args{"p", "--help"}), Command::help);
    // Once a launch URL is present the command is run even with --version after it, and an unknown
    // flag also falls back to run.
    EXPECT_EQ(commandOf(Args{"p", "korvanel-desk:a", "--version"}), Command::run);
    EXPECT_EQ(commandOf(Args{"p", "--unknown"}), Command::run);
    EXPECT_EQ(commandOf(Args{"p", "--register"}), Command::registerUser);
    EXPECT_EQ(commandOf(Args{"p", "--unregister"}), Command::unregisterUser);
}

// The real program, started in a private environment: its own runtime,
// state and configuration folders, no display (Qt draws off screen) and no
// session bus.
class Program {
  public:
    Program(const TempDir& home, const std::vector<std::string>& arguments,
            const fs::path& output) {
        // Every XDG folder points inside home, so the child reads and writes nothing of the real
        // user's; the bus address names a path under home that these tests never create.
        std::vector<std::string> env = {
            "HOME=" + home.path().string(),
            "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
            "XDG_STATE_HOME=" + (home / "state").string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "XDG_CONFIG_DIRS=" + (home / "etc").string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_DATA_DIRS=" + (home / "system-data").string(),
            "QT_QPA_PLATFORM=offscreen",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
            "LANG=C.UTF-8",
        };
        // Only PATH and the sanitizer options are passed through from the test's own environment,
        // so sanitizer builds keep their settings in the child.
        for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) {
                env.push_back(std::string(name) + "=" + value);
            }
        }
        // argv[0] is also the path that posix_spawn runs; unlike posix_spawnp it does not search
        // PATH, so KORVANEL_DESK_PROGRAM must be a usable path.
        std::vector<std::string> argv = {KORVANEL_DESK_PROGRAM};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Descriptor 1 is opened on output, truncated, and then duplicated onto 2, so stdout and
        // stderr land in the same file in the order they are written.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // The arrays from pointers() live until the end of this full expression, so they stay
        // valid for the whole spawn call.
        const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr,
                                     pointers(argv).data(), pointers(env).data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            throw std::runtime_error("posix_spawn");
        }
    }
    // A child still running when the test ends, for example after a failed assertion, is killed
    // and reaped, so no process outlives its test.
    ~Program() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    pid_t pid() const { return pid_; }
    // The exit status, or 128 + the signal that ended it; -1 when the
    // process has not ended within the fail-safe bound (it is then killed).
    int wait(std::chrono::seconds bound = 90s) {
        // A pidfd becomes readable when the child ends, so poll can wait with a bound, which
        // waitpid cannot; if pidfd_open fails, ended is taken as true and waitpid below blocks
        // without a bound.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        pollfd p{pidfd, POLLIN, 0};
        const bool ended = pidfd < 0 || ::poll(&p, 1, static_cast<int>(bound.count() * 1000)) > 0;
        if (pidfd >= 0) {
            ::close(pidfd);
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A child ended by SIGKILL (9) gives 137; one that exits with status 2 gives 2.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    // Builds the null-terminated char* array that posix_spawn takes; the pointers point into
    // texts, which must outlive the result and must not be resized meanwhile.
    static std::vector<char*> pointers(std::vector<std::string>& texts) {
        std::vector<char*> out;
        for (std::string& text : texts) {
            out.push_back(text.data());
        }
        out.push_back(nullptr);
        return out;
    }
    pid_t pid_ = -1;
};

// Waits, by inotify on its folder, until `done` holds for the file; false
// when the fail-safe bound passes first.
bool waitForFile(const fs::path& file, const std::function<bool()>& done) {
    // The folder is watched rather than the file, so the file's creation is seen too; it has to
    // exist before it can be watched.
    fs::create_directories(file.parent_path());
    const int fd = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(fd, file.parent_path().c_str(),
                        IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    bool held = done();
    while (!held && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // Each poll waits at most a second, and the events are only drained, never parsed, because
        // done() checks the file itself; the timeout also rechecks after a missed event.
        if (::poll(&p, 1, 1000) > 0) {
            char events[4096];
            [[maybe_unused]] const ssize_t n = ::read(fd, events, sizeof events);
        }
        held = done();
    }
    ::close(fd);
    return held;
}

class KorvanelDeskProgram : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(home / "runtime");
        // XDG_RUNTIME_DIR must be owned by the user with mode 0700.
        fs::permissions(home / "runtime", fs::perms(0700));
    }
    fs::path socket() const { return home / "runtime" / "korvanel-desk" / "instance.sock"; }
    fs::path log() const { return home / "state" / "korvanel-desk" / "desk.log"; }
    bool logHas(const std::string& text) const {
        return fs::exists(log()) && readFile(log()).find(text) != std::string::npos;
    }

    TempDir home;
};

TEST_F(KorvanelDeskProgram, VersionNamesTheDevelopmentKey) {
    {
        Program version(home, {"--version"}, home / "out");
        EXPECT_EQ(version.wait(), 0);
    }
    const std::string out = readFile(home / "out");
    // rfind with start 0 can only match at the beginning, so this checks that the output starts
    // with the version line.
    EXPECT_EQ(out.rfind("korvanel-desk 1.0\n", 0), 0u) << out;
    // The test build verifies with the development server's key.
    EXPECT_NE(out.find("development build"), std::string::npos) << out;
    // --version ends before an instance socket exists.
    EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(KorvanelDeskProgram, ASecondStartHandsItsUrlToTheFirstAndEndsWithZero) {
    Program first(home, {}, home / "first.out");
    ASSERT_TRUE(waitForFile(socket(), [&] { return fs::exists(socket()); }));

    // The flag before the URL is skipped; exiting with 0 shows that the second start handed over
    // and ended rather than running as a second agent.
    Program second(home, {"--ignored", "korvanel-desk:handoff-check-7"}, home / "second.out");
    EXPECT_EQ(second.wait(), 0);
    // The first instance took it to its enrolment flow, which rejects it.
    EXPECT_TRUE(waitForFile(log(), [&] { return logHas("handoff-check-7"); }))
        << (fs::exists(log()) ? readFile(log()) : "no log");

    // A start with no URL also ends with 0 while the first instance runs.
    Program third(home, {}, home / "third.out");
    EXPECT_EQ(third.wait(), 0);

    // SIGTERM ends the agent through its shutdown, which removes the socket.
    ASSERT_TRUE(waitForFile(log(), [&] { return logHas("notification status "); }));
    // Sending the signal only after the notification line is logged ensures the handlers are
    // installed by then.
    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(first.wait(), 0) << readFile(home / "first.out");
    EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(KorvanelDeskProgram, AnEarlierRootUnderTheCacheHomeIsMovedAtStart) {
    // An origins file in the old cache root should end up under the state root, with the old
    // folder removed.
    fs::create_directories(home / "cache" / "korvanel-desk");
    test::writeFile(home / "cache" / "korvanel-desk" / "origins-user.json",
                    R"({"promptUnknownOrigins":true,"origins":[]})");
    Program agent(home, {}, home / "agent.out");
    // Waiting on the log folder would create it; the socket comes after the move.
    ASSERT_TRUE(waitForFile(socket(), [&] { return fs::exists(socket()); }));
    // Launched: notifications are set up after the signal handlers.
    ASSERT_TRUE(waitForFile(log(), [&] { return logHas("notification status "); }));
    EXPECT_TRUE(fs::exists(home / "state" / "korvanel-desk" / "origins-user.json"));
    EXPECT_FALSE(fs::exists(home / "cache" / "korvanel-desk"));
    EXPECT_TRUE(logHas("cache root moved from "));
    // SIGINT also ends the agent with status 0.
    ASSERT_EQ(::kill(agent.pid(), SIGINT), 0);
    EXPECT_EQ(agent.wait(), 0) << readFile(home / "agent.out");
}

TEST_F(KorvanelDeskProgram, RegisterMakesTheAgentTheLinkHandlerAndUnregisterUndoesIt) {
    const fs::path mimeapps = home / "config" / "mimeapps.list";
    const fs::path entry = home / "data" / "applications" / "org.korvanel.desk.desktop";
    const fs::path autostart = home / "config" / "autostart" / "korvanel-desk.desktop";
    {
        // The block destroys the Program before its output file is read.
        Program reg(home, {"--register"}, home / "register.out");
        ASSERT_EQ(reg.wait(), 0) << readFile(home / "register.out");
    }
    const std::string said = readFile(home / "register.out");
    EXPECT_NE(said.find("handler of korvanel-desk: links: org.korvanel.desk.desktop"),
              std::string::npos)
        << said;
    EXPECT_NE(readFile(mimeapps).find("x-scheme-handler/korvanel-desk=org.korvanel.desk.desktop"),
              std::string::npos);
    // No installed entry here, so one pointing at this very program is written.
    EXPECT_NE(readFile(entry).find(std::string("Exec=\"") + KORVANEL_DESK_PROGRAM + "\" %u"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(autostart));

    {
        Program unreg(home, {"--unregister"}, home / "unregister.out");
        ASSERT_EQ(unreg.wait(), 0) << readFile(home / "unregister.out");
    }
    // Unregistering removes every mention of the scheme from mimeapps.list, not just the handler's
    // value.
    EXPECT_EQ(readFile(mimeapps).find("korvanel-desk"), std::string::npos);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(autostart));
}

} // namespace
} // namespace korvanel
