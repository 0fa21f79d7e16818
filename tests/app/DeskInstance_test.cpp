#include "DeskInstance.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace korvanel {
namespace {

using test::permissionsOf;
using test::TempDir;

std::string describe(const InstanceMessage& message) {
    return message.kind == InstanceMessage::Kind::url ? "url " + message.url : "show";
}

void writeLine(int fd, const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
}

// The address of the instance's socket in `dir`.
sockaddr_un instanceAddress(const fs::path& dir) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (dir / "instance.sock").c_str());
    return address;
}

// A socket bound at the instance's place in `dir`, as a crashed instance or
// another program leaves one; -1 when that fails.
int bindInstanceSocket(const fs::path& dir) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = instanceAddress(dir);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A forked process running `body`; what it reports arrives line by line on a
// pipe. Closing `release()` lets a body waiting in waitForRelease() end.
class Child {
  public:
    // With a gate (a pipe), the child starts once the parent closes it.
    explicit Child(const std::function<int(Child&)>& body, const int* gate = nullptr) {
        if (::pipe2(out_, O_CLOEXEC) != 0 || ::pipe2(control_, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(out_[0]);
            ::close(control_[1]);
            if (gate != nullptr) {
                ::close(gate[1]);
                char c;
                [[maybe_unused]] const ssize_t n = ::read(gate[0], &c, 1); // returns at EOF
            }
            ::_exit(body(*this));
        }
        ::close(out_[1]);
        ::close(control_[0]);
    }
    ~Child() {
        release();
        if (pid_ > 0) {
            wait();
        }
        ::close(out_[0]);
    }

    // In the child:
    void report(const std::string& line) { writeLine(out_[1], line); }
    void waitForRelease() {
        char c;
        [[maybe_unused]] const ssize_t n = ::read(control_[0], &c, 1);
    }

    // In the parent: the next reported line, or "" when none comes within the
    // fail-safe bound.
    std::string next() {
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd fd{out_[0], POLLIN, 0};
            if (::poll(&fd, 1, 20000) <= 0) {
                return "";
            }
            char chunk[256];
            const ssize_t n = ::read(out_[0], chunk, sizeof chunk);
            if (n <= 0) {
                return "";
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    void release() {
        if (control_[1] >= 0) {
            ::close(control_[1]);
            control_[1] = -1;
        }
    }
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    pid_t pid_ = -1;
    int out_[2] = {-1, -1};
    int control_[2] = {-1, -1};
    std::string buffer_;
};

// What a program start does with the instance: hand off and exit 0, or
// become the instance and report every message until released.
int startProgram(Child& self, const fs::path& dir, const InstanceMessage& message) {
    auto started = DeskInstance::start(message, {dir, 2000ms});
    if (started.role == DeskInstance::Role::handedOff) {
        self.report("handed off");
        return 0;
    }
    if (started.role != DeskInstance::Role::primary) {
        self.report("failed " + started.failure);
        return 2;
    }
    self.report("primary");
    started.instance->listen([&self](const InstanceMessage& m) { self.report(describe(m)); });
    self.waitForRelease();
    return 0;
}

// Messages received in this process.
struct Inbox {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<InstanceMessage> messages;

    DeskInstance::OnMessage sink() {
        return [this](const InstanceMessage& m) {
            std::lock_guard guard(lock);
            messages.push_back(m);
            changed.notify_all();
        };
    }
    std::vector<InstanceMessage> waitFor(std::size_t count) {
        std::unique_lock guard(lock);
        changed.wait_for(guard, 20s, [&] { return messages.size() >= count; });
        return messages;
    }
};

class DeskInstanceTest : public testing::Test {
  protected:
    TempDir temp;
    fs::path dir = temp / "runtime" / "korvanel-desk";
};

TEST_F(DeskInstanceTest, ALaterStartHandsItsUrlOrAShowRequestToTheRunningInstance) {
    fs::create_directories(temp / "runtime");
    Child first([&](Child& self) {
        return startProgram(self, dir, InstanceMessage::forUrl("korvanel-desk:first"));
    });
    ASSERT_EQ(first.next(), "primary");
    EXPECT_EQ(permissionsOf(dir), 0700u);
    EXPECT_EQ(permissionsOf(dir / "instance.sock"), 0600u);

    const std::string url = "korvanel-desk:?site=https%3A%2F%2Ffiles.example&s=abc";
    Child second(
        [&](Child& self) { return startProgram(self, dir, InstanceMessage::forUrl(url)); });
    EXPECT_EQ(second.next(), "handed off");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(first.next(), "url " + url);

    Child third([&](Child& self) { return startProgram(self, dir, InstanceMessage::show()); });
    EXPECT_EQ(third.wait(), 0);
    EXPECT_EQ(first.next(), "show");

    first.release();
    EXPECT_EQ(first.wait(), 0);
    // The instance took its socket with it.
    EXPECT_FALSE(fs::exists(dir / "instance.sock"));
}

TEST_F(DeskInstanceTest, TwoSimultaneousStartsLeaveOneInstanceWithBothUrls) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int gate[2];
        ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
        Child a(
            [&](Child& self) {
                return startProgram(self, dir, InstanceMessage::forUrl("korvanel-desk:a"));
            },
            gate);
        Child b(
            [&](Child& self) {
                return startProgram(self, dir, InstanceMessage::forUrl("korvanel-desk:b"));
            },
            gate);
        ::close(gate[0]);
        ::close(gate[1]); // both start now

        const std::string aSays = a.next();
        const std::string bSays = b.next();
        ASSERT_TRUE((aSays == "primary" && bSays == "handed off") ||
                    (aSays == "handed off" && bSays == "primary"))
            << aSays << " / " << bSays;
        Child& primary = aSays == "primary" ? a : b;
        Child& other = aSays == "primary" ? b : a;
        EXPECT_EQ(other.wait(), 0);
        EXPECT_EQ(primary.next(),
                  aSays == "primary" ? "url korvanel-desk:b" : "url korvanel-desk:a");
        primary.release();
        EXPECT_EQ(primary.wait(), 0);
    }
}

TEST_F(DeskInstanceTest, AStaleSocketIsReplacedAndMessagesWaitForTheListener) {
    fs::create_directories(dir);
    // A socket file nobody listens on, as a crashed instance leaves it.
    const int stale = bindInstanceSocket(dir);
    ASSERT_GE(stale, 0);
    ::close(stale);
    fs::permissions(dir, fs::perms(0755));

    auto started = DeskInstance::start(InstanceMessage::show(), {dir, 2000ms});
    ASSERT_EQ(started.role, DeskInstance::Role::primary) << started.failure;
    EXPECT_EQ(permissionsOf(dir), 0700u);

    // Acknowledged before anyone listens, delivered when someone does.
    ASSERT_TRUE(
        DeskInstance::handOff(InstanceMessage::forUrl("korvanel-desk:early"), {dir, 2000ms}));
    Inbox inbox;
    started.instance->listen(inbox.sink());
    ASSERT_TRUE(DeskInstance::handOff(InstanceMessage::show(), {dir, 2000ms}));
    EXPECT_EQ(inbox.waitFor(2),
              (std::vector<InstanceMessage>{InstanceMessage::forUrl("korvanel-desk:early"),
                                            InstanceMessage::show()}));
}

TEST_F(DeskInstanceTest, AnInstanceThatDoesNotAnswerIsNeitherReplacedNorJoined) {
    fs::create_directories(dir);
    // Listens but never accepts, like an instance that hangs.
    const int hung = bindInstanceSocket(dir);
    ASSERT_GE(hung, 0);
    ASSERT_EQ(::listen(hung, 4), 0);
    const auto inode = fs::status(dir / "instance.sock").type();

    auto started = DeskInstance::start(InstanceMessage::forUrl("korvanel-desk:x"), {dir, 200ms});
    EXPECT_EQ(started.role, DeskInstance::Role::unanswered);
    EXPECT_NE(started.failure.find("no answer"), std::string::npos) << started.failure;
    EXPECT_EQ(started.instance, nullptr);
    EXPECT_EQ(fs::status(dir / "instance.sock").type(), inode);
    ::close(hung);
}

// Root can run a process as another user; elsewhere the kernel's own checks
// (0700 folder, 0600 socket) already keep other users out.
class DeskInstanceOtherUser : public DeskInstanceTest {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to run a process as another user";
        }
    }
    static bool becomeNobody() { return ::setgid(65534) == 0 && ::setuid(65534) == 0; }
};

TEST_F(DeskInstanceOtherUser, ASocketOfAnotherUserGetsNoMessage) {
    fs::create_directories(dir);
    // The other user must reach the folder to put its socket there.
    for (const fs::path& p : {temp.path(), temp / "runtime"}) {
        fs::permissions(p, fs::perms(0755));
    }
    fs::permissions(dir, fs::perms(0777));
    Child foreign([&](Child& self) {
        if (!becomeNobody()) {
            return 126;
        }
        const int fd = bindInstanceSocket(dir);
        if (fd < 0 || ::listen(fd, 4) != 0) {
            return 125;
        }
        self.report("listening");
        const int client = ::accept(fd, nullptr, nullptr);
        std::size_t total = 0;
        char buffer[256];
        for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;) {
            total += static_cast<std::size_t>(n);
        }
        self.report("read " + std::to_string(total));
        return 0;
    });
    ASSERT_EQ(foreign.next(), "listening");

    auto started =
        DeskInstance::start(InstanceMessage::forUrl("korvanel-desk:?s=secret"), {dir, 2000ms});
    EXPECT_EQ(started.role, DeskInstance::Role::alone);
    EXPECT_NE(started.failure.find("another user"), std::string::npos) << started.failure;
    EXPECT_EQ(foreign.next(), "read 0");
    EXPECT_EQ(foreign.wait(), 0);
}

TEST_F(DeskInstanceOtherUser, AnInstanceTakesNoMessageFromAnotherUser) {
    auto started = DeskInstance::start(InstanceMessage::show(), {dir, 2000ms});
    ASSERT_EQ(started.role, DeskInstance::Role::primary) << started.failure;
    Inbox inbox;
    started.instance->listen(inbox.sink());
    // Open the door that the folder and socket permissions normally keep shut.
    for (const fs::path& p : {temp.path(), temp / "runtime"}) {
        fs::permissions(p, fs::perms(0755));
    }
    fs::permissions(dir, fs::perms(0711));
    fs::permissions(dir / "instance.sock", fs::perms(0666));

    Child foreign([&](Child& self) {
        if (!becomeNobody()) {
            return 126;
        }
        // Speaks the protocol directly: the agent's own sender would already
        // refuse a listener of another user.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const sockaddr_un address = instanceAddress(dir);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return 125;
        }
        const std::string message = "url korvanel-desk:foreign";
        // The instance may have closed already: no SIGPIPE.
        [[maybe_unused]] const ssize_t sent =
            ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char reply[16];
        const ssize_t n = ::read(fd, reply, sizeof reply);
        self.report(n > 0 ? "answered" : "closed unanswered");
        return 0;
    });
    EXPECT_EQ(foreign.next(), "closed unanswered");
    EXPECT_EQ(foreign.wait(), 0);

    // Senders are served in order, so the foreign one was judged first.
    ASSERT_TRUE(DeskInstance::handOff(InstanceMessage::forUrl("korvanel-desk:own"), {dir, 2000ms}));
    EXPECT_EQ(inbox.waitFor(1),
              std::vector<InstanceMessage>{InstanceMessage::forUrl("korvanel-desk:own")});
}

} // namespace
} // namespace korvanel
