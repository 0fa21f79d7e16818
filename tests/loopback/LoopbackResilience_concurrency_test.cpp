#include "LoopbackFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <latch>
#include <sys/resource.h>
#include <thread>

namespace korvanel::test {
namespace {

std::size_t openDescriptors() {
    std::size_t count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    while (const dirent* entry = ::readdir(dir)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    return count - 1; // the directory stream itself
}

std::size_t residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

class LoopbackResilienceTest : public LoopbackFixture {
  protected:
    static void SetUpTestSuite() {
        // Room for both ends of a thousand connections in this one process.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }

    // Every worker context holds descriptors of its own (epoll, eventfd,
    // timerfd, its copy of the listening socket), and whichever worker takes
    // a connection first may open more; a few requests first make the
    // baseline count include them.
    std::size_t descriptorBaseline() {
        for (int i = 0; i < 8; ++i) {
            status();
        }
        // The server closes its end just after the client has seen the end
        // of the answer: count once it has closed them all.
        EXPECT_TRUE(waitForConnections([](const Connections& now) { return now.open == 0; }));
        return openDescriptors();
    }

    std::string status() {
        return roundTrip(port_,
                         request("GET", "/status", {{"Origin", "https://stranger.example"}}));
    }
};

TEST_F(LoopbackResilienceTest, IdleConnectionsAndGarbageDoNotStarveALegitimateRequest) {
    constexpr int idleCount = 1000;
    const std::size_t baselineFds = descriptorBaseline();
    const std::size_t baselineKiB = residentKiB();

    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < idleCount; ++i) {
        idle.push_back(std::make_unique<RawConnection>(port_));
    }
    // Both ends of every connection exist once the server has accepted them.
    ASSERT_TRUE(waitForConnections([](const Connections& now) { return now.open >= idleCount; }));
    ASSERT_GE(openDescriptors(), baselineFds + 2 * idleCount);
    const std::size_t idleKiB = residentKiB();
    const double perConnection = static_cast<double>(idleKiB - baselineKiB) * 1024.0 / idleCount;
    std::printf("memory per idle connection: %.0f bytes (resident %zu KiB -> %zu KiB)\n",
                perConnection, baselineKiB, idleKiB);
    RecordProperty("bytesPerIdleConnection", static_cast<int>(perConnection));
    // A connection holds its read buffer and parser, a few KiB (more under
    // the sanitizers' shadow memory); hundreds of KiB would mean a body or a
    // buffer held per idle connection.
    EXPECT_LT(perConnection, 256.0 * 1024);

    // A stream of malformed and oversized requests from two threads...
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::atomic<int> wrong{0};
    const std::vector<std::string> garbage = {
        "GARBAGE\r\n\r\n",
        "GET / HTTP/1.1\r\nX: " + std::string(20000, 'x') + "\r\n\r\n",
        "POST /open HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
        std::string("\0\1\2\3\r\n\r\n", 8),
    };
    // Both floods have had an answer before the legitimate requests begin,
    // so that those run while the floods do, however fast the server is.
    std::latch flooding(2);
    auto flood = [&](int offset) {
        for (int i = offset; !done && i < offset + 400; ++i) {
            const std::string answer = roundTrip(port_, garbage[i % garbage.size()]);
            (answer.rfind("HTTP/1.1 4", 0) == 0 ? refused : wrong)++;
            if (i == offset) {
                flooding.count_down();
            }
        }
    };
    std::thread first(flood, 0);
    std::thread second(flood, 1);
    flooding.wait();

    // ...while a legitimate request is answered every time. The connection's
    // fail-safe time-out is the only bound; this is not a speed test.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(status(),
                  jsonAnswer("403 Forbidden", R"({"ok":false})", "https://stranger.example"));
    }
    done = true;
    first.join();
    second.join();
    EXPECT_GT(refused.load(), 0);
    EXPECT_EQ(wrong.load(), 0);

    // Every descriptor comes back when the clients go away.
    idle.clear();
    ASSERT_TRUE(waitForConnections([](const Connections& now) { return now.open == 0; }));
    EXPECT_LE(openDescriptors(), baselineFds);
}

TEST_F(LoopbackResilienceTest, ClientsLeavingMidRequestGiveTheirDescriptorsBack) {
    const std::size_t baselineFds = descriptorBaseline();
    const std::size_t acceptedBefore = connections().accepted;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<RawConnection>> leaving;
        for (int i = 0; i < 100; ++i) {
            auto connection = std::make_unique<RawConnection>(port_);
            // Half a head, half a body, or a refused body still being sent.
            switch (i % 3) {
            case 0:
                connection->send("GET /status HTTP/1.1\r\nOrigin: htt");
                break;
            case 1: {
                const std::string c = freshChallenge();
                connection->send(
                    openRequest(trusted, c, macFor(c), openBody, false).substr(0, 300));
                break;
            }
            default:
                connection->send("POST /open HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n" +
                                 std::string(1000, '{'));
            }
            leaving.push_back(std::move(connection));
        }
        leaving.clear();
    }
    // The server has taken every connection in and closed it again.
    ASSERT_TRUE(waitForConnections([&](const Connections& now) {
        return now.accepted >= acceptedBefore + 300 && now.open == 0;
    }));
    EXPECT_LE(openDescriptors(), baselineFds);
    EXPECT_EQ(status().substr(0, 22), "HTTP/1.1 403 Forbidden");
}

TEST_F(LoopbackResilienceTest, ConcurrentOpensWithOneChallengeSucceedOnce) {
    const std::string c = freshChallenge();
    const std::string open = openRequest(trusted, c, macFor(c));
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            const std::string answer = roundTrip(port_, open);
            if (answer == jsonAnswer("200 OK", R"({"ok":true})", trusted)) {
                ++accepted;
            } else if (answer == jsonAnswer("401 Unauthorized", R"({"ok":false})", trusted)) {
                ++refused;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_EQ(refused.load(), 7);
    EXPECT_EQ(opens().size(), 1U);
}

// The first opens of a fresh process, read on several workers at once: the
// file name checks' Unicode tables are made once, before the workers start,
// so no worker reads tables another one is still making.
TEST_F(LoopbackResilienceTest, FirstOpensReadOnEveryWorkerAtOnceAllSucceed) {
    constexpr int clients = 8;
    std::vector<std::string> opensToSend;
    for (int i = 0; i < clients; ++i) {
        const std::string c = freshChallenge();
        opensToSend.push_back(openRequest(trusted, c, macFor(c)));
    }
    std::latch ready(clients);
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (const std::string& open : opensToSend) {
        threads.emplace_back([&] {
            ready.arrive_and_wait();
            accepted += roundTrip(port_, open) == jsonAnswer("200 OK", R"({"ok":true})", trusted);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(accepted.load(), clients);
    EXPECT_EQ(opens().size(), static_cast<std::size_t>(clients));
}

TEST_F(LoopbackResilienceTest, SigtermClosesIdleConnectionsAndFinishesAnswersInFlight) {
    const std::string c = freshChallenge();
    RawConnection idle(port_);
    RawConnection busy(port_);
    const std::string body = openBody;
    busy.send("POST /open HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(trusted) +
              "\r\nX-Korvanel-Desk-Challenge: " + c + "\r\nX-Korvanel-Desk-Mac: " + macFor(c) +
              "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\n\r\n");
    ASSERT_EQ(busy.read(25), "HTTP/1.1 100 Continue\r\n\r\n");

    // The service catches the signal; the test process goes on.
    std::raise(SIGTERM);
    EXPECT_EQ(idle.readToEnd(), "");
    busy.send(body);
    EXPECT_EQ(busy.readToEnd(), jsonAnswer("200 OK", R"({"ok":true})", trusted));
    const auto outcome = server_->runTask()->wait();
    EXPECT_FALSE(outcome.error);
    EXPECT_FALSE(outcome.cancelled);
    EXPECT_THROW(RawConnection refusedConnection(port_), std::runtime_error);
    EXPECT_EQ(opens().size(), 1U);
    EXPECT_EQ(deskLog().find("loopback"), std::string::npos);
}

} // namespace
} // namespace korvanel::test
