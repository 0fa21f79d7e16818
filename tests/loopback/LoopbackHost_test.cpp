/*
 * Tests korvanel-loopback-host as a real child process. `LoopbackHostTest` writes a trust store
 * with one paired, trusted origin into a temporary root and points `XDG_STATE_HOME` at a temporary
 * cache; the spawned host inherits that environment and gets the root through `--root`. Each test
 * reads the host's "listening <port>" line first, then talks to it through curl via `run` or
 * through raw sockets, and ends it with a signal and an exit-status check. Every read from the
 * child has a deadline, so a hung host fails the test instead of blocking it.
 */
#include "Base64.h"
#include "ChildExit.h"
#include "LoopbackWire.h"
#include "OriginTrust.h"
#include "PairingMac.h"
#include "TempDir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed to `posix_spawn` so that the child gets this process's environment, including the
// `XDG_STATE_HOME` set in `SetUp`.
extern char** environ;

namespace korvanel::test {
namespace {

// korvanel-loopback-host as a real child process, its standard output and
// error read through pipes line by line, every read with a deadline.
class HostProcess {
  public:
    HostProcess(const std::vector<std::string>& arguments) {
        int out[2];
        int err[2];
        // `O_CLOEXEC` keeps the child from inheriting these pipe ends; `dup2` clears that flag on
        // the copies at descriptors 1 and 2, so the child holds only those.
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> all = {KORVANEL_LOOPBACK_HOST};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        // `argv` points into `all`, so `all` must stay alive and unchanged until `posix_spawn` has
        // returned.
        for (std::string& argument : all) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const int failed =
            ::posix_spawn(&pid_, all[0].c_str(), &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (failed != 0) {
            throw std::runtime_error("posix_spawn failed");
        }
    }
    ~HostProcess() {
        // `pid_` is -1 once `exitStatus` has reaped the child, so a reaped process is not killed
        // or waited for again.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
        ::close(err_);
    }

    // The next line of standard output; throws after the deadline.
    std::string stdoutLine(std::chrono::seconds deadline = std::chrono::seconds(30)) {
        return lineFrom(out_, outBuffer_, deadline);
    }
    // Gathers stderr line by line until the stream ends or the deadline passes, then appends any
    // unterminated tail still in `errBuffer_`.
    std::string stderrRest(std::chrono::seconds deadline = std::chrono::seconds(30)) {
        std::string rest;
        try {
            for (;;) {
                rest += lineFrom(err_, errBuffer_, deadline) + "\n";
            }
        } catch (const std::runtime_error&) {
        }
        return rest + errBuffer_;
    }

    void signal(int number) { ::kill(pid_, number); }
    // Sends the signal and returns the exit status, or -1 if the process did
    // not exit within the deadline.
    int stop(int number = SIGTERM) {
        signal(number);
        return exitStatus();
    }
    int exitStatus(std::chrono::seconds deadline = std::chrono::seconds(30)) {
        const std::optional<int> status = test::waitForExit(pid_, deadline);
        if (!status) {
            return -1;
        }
        // The child is reaped here, so the destructor must not signal or wait for it.
        pid_ = -1;
        // A normal exit gives its code; death by a signal gives 128 plus the signal number, e.g.
        // 137 for SIGKILL (9).
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
    }

  private:
    // The deadline covers the whole call, not each read: if an earlier partial read took 12 of 30
    // seconds, the next `poll` waits at most 18000 ms. Bytes after the returned newline stay in
    // `buffer` for the next call.
    static std::string lineFrom(int fd, std::string& buffer, std::chrono::seconds deadline) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const auto newline = buffer.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer.substr(0, newline);
                buffer.erase(0, newline + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                throw std::runtime_error("no line before the deadline");
            }
            char chunk[4096];
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            // A read of 0 bytes means every writer has closed, i.e. the child exited or closed
            // that stream.
            if (n <= 0) {
                throw std::runtime_error("the stream ended");
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string outBuffer_;
    std::string errBuffer_;
};

// Runs a command line and returns its standard output.
std::string run(const std::string& command) {
    std::string out;
    // `popen` runs the command through the shell, so the single quotes in the callers are shell
    // quoting; only standard output is captured.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("popen");
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    ::pclose(pipe);
    return out;
}

class LoopbackHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("XDG_STATE_HOME", cache_.path().c_str(), 1);
        // The trust store is written before any host starts, since the host reads it from the same
        // root.
        OriginTrust trust(root_.path());
        trust.allow(origin_);
        trust.addPairing(origin_, secret_);
    }

    std::uint16_t listeningPort(HostProcess& host) {
        const std::string line = host.stdoutLine();
        EXPECT_EQ(line.rfind("listening ", 0), 0U) << line;
        // `substr(10)` skips the 10 characters of "listening "; with `--port 0` the host binds a
        // free port and reports it on this line.
        return static_cast<std::uint16_t>(std::stoi(line.substr(10)));
    }

    TempDir cache_;
    TempDir root_;
    const std::string origin_ = "http://localhost:8443";
    const std::string secret_ = Base64::encode(std::string(32, 'k'));
};

TEST_F(LoopbackHostTest, ServesCurlAndPrintsEveryAcceptedOpen) {
    HostProcess host({"--port", "0", "--root", root_.path().string()});
    const std::uint16_t port = listeningPort(host);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    // Querying `/status` with `c` makes the answer carry the MACs of the origin's pairings over
    // that challenge.
    const std::string status =
        run("curl -s -H 'Origin: " + origin_ + "' '" + base + "/status?c=AAAAAAAAAAAAAAAAAAAAAA'");
    const auto document = nlohmann::json::parse(status);
    EXPECT_EQ(document.at("open"), 0);
    EXPECT_EQ(document.at("recovery"), 0);
    EXPECT_EQ(document.at("name"), "Korvanel-Desk");
    // The MAC is over the origin's normal form.
    EXPECT_EQ(document.at("macs"),
              nlohmann::json::array({*PairingMac::hexMac(secret_, "http://127.0.0.1:8443",
                                                         "AAAAAAAAAAAAAAAAAAAAAA")}));

    const std::string challenge = "BBBBBBBBBBBBBBBBBBBBBB";
    const std::string mac = *PairingMac::hexMac(secret_, "http://127.0.0.1:8443", challenge);
    const std::string body = R"({"origin":"https://files.example","objectId":)"
                             R"("123e4567-e89b-12d3-a456-426614174000","filename":"a b.txt",)"
                             R"("token":"secret-ticket"})";
    // The body names no mode; the printed line below shows it defaulting to "edit".
    const std::string answer = run(
        "curl -s -i -X POST -H 'Origin: " + origin_ +
        "' -H 'Content-Type: application/json' -H 'X-Korvanel-Desk-Challenge: " + challenge +
        "' -H 'X-Korvanel-Desk-Mac: " + mac + "' --data-binary '" + body + "' " + base + "/open");
    EXPECT_NE(answer.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\n\r\n{\"ok\":true}"), std::string::npos) << answer;

    // Each accepted open is printed as one JSON line; `askingOrigin` is the Origin header as sent,
    // not its normal form.
    const auto line = nlohmann::json::parse(host.stdoutLine());
    EXPECT_EQ(line,
              nlohmann::json::parse(R"({"origin":"https://files.example",)"
                                    R"("objectId":"123e4567-e89b-12d3-a456-426614174000",)"
                                    R"("filename":"a b.txt","token":"secret-ticket","mode":"edit",)"
                                    R"("askingOrigin":"http://localhost:8443"})"));

    // SIGTERM is a clean shutdown, so the exit status is 0.
    EXPECT_EQ(host.stop(SIGTERM), 0);
}

TEST_F(LoopbackHostTest, FinishesAnAnswerInFlightOnSigterm) {
    HostProcess host({"--port", "0", "--root", root_.path().string()});
    const std::uint16_t port = listeningPort(host);
    const std::string challenge = "CCCCCCCCCCCCCCCCCCCCCC";
    const std::string mac = *PairingMac::hexMac(secret_, "http://127.0.0.1:8443", challenge);
    const std::string body =
        R"({"origin":"https://files.example","objectId":"123e4567-e89b-12d3-a456-426614174000",)"
        R"("filename":"x","token":"t"})";

    // An idle connection, and one whose request has begun but not ended:
    // the go-ahead for its body shows that the host is waiting for it.
    RawConnection idle(port);
    RawConnection busy(port);
    busy.send("POST /open HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + origin_ +
              "\r\nX-Korvanel-Desk-Challenge: " + challenge + "\r\nX-Korvanel-Desk-Mac: " + mac +
              "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n");
    // 25 bytes is exactly the length of the 100 Continue line, so nothing after it is consumed.
    ASSERT_EQ(busy.read(25), "HTTP/1.1 100 Continue\r\n\r\n");

    // SIGTERM: accepting stops, the idle connection closes at once, and the
    // request in flight still gets its answer before the host exits.
    host.signal(SIGTERM);
    // The idle connection is closed without receiving any bytes.
    EXPECT_EQ(idle.readToEnd(), "");
    busy.send(body);
    EXPECT_EQ(busy.readToEnd(), jsonAnswer("200 OK", R"({"ok":true})", origin_));
    EXPECT_EQ(host.exitStatus(), 0);
    // Once the host has exited, nothing listens on the port, so connecting throws.
    EXPECT_THROW(RawConnection refused(port), std::runtime_error);
}

TEST_F(LoopbackHostTest, ATakenPortEndsTheHostAndIsLogged) {
    HostProcess first({"--port", "0", "--root", root_.path().string()});
    const std::uint16_t port = listeningPort(first);
    // The second host asks for the port the first one holds, so its bind must fail.
    HostProcess second({"--port", std::to_string(port), "--root", root_.path().string()});
    EXPECT_EQ(second.exitStatus(), 1);
    EXPECT_NE(second.stderrRest().find("Address already in use"), std::string::npos);
    // The host's log lives under the inherited `XDG_STATE_HOME`, i.e. inside `cache_`.
    const std::string log = readFile(cache_.path() / "korvanel-desk" / "desk.log");
    EXPECT_NE(log.find(" loopback bind failed: Address already in use\n"), std::string::npos)
        << log;
    // SIGINT ends the host cleanly as well, with exit status 0.
    EXPECT_EQ(first.stop(SIGINT), 0);
}

} // namespace
} // namespace korvanel::test
