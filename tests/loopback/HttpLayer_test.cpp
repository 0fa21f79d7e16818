#include "LoopbackFixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace korvanel::test {
namespace {

// The HTTP layer under the loopback routes: connection reuse, pipelining,
// slow clients, malformed input and its limits, seen from a raw socket.
class HttpLayerTest : public LoopbackFixture {
  protected:
    // Five requests of every kind and the answers they must get, in order;
    // only the last asks for the connection to be closed.
    struct Exchange {
        std::string requests;
        std::string answers;
    };
    Exchange mixedExchange() {
        const std::string c = freshChallenge();
        Exchange e;
        e.requests =
            request("GET", "/status", {{"Origin", "https://stranger.example"}}, {}, false) +
            request("OPTIONS", "/open", {{"Origin", trusted}}, {}, false) +
            openRequest(trusted, c, macFor(c), openBody, false) +
            request("GET", "/nowhere", {}, {}, false) + request("GET", "/status");
        e.answers =
            jsonAnswer("403 Forbidden", R"({"ok":false})", "https://stranger.example", false) +
            emptyAnswer("204 No Content", trusted, false) +
            jsonAnswer("200 OK", R"({"ok":true})", trusted, false) +
            emptyAnswer("404 Not Found", {}, false) +
            jsonAnswer("403 Forbidden", R"({"ok":false})");
        return e;
    }
};

TEST_F(HttpLayerTest, PipelinedRequestsAreAnsweredInOrder) {
    const Exchange e = mixedExchange();
    EXPECT_EQ(roundTrip(port_, e.requests), e.answers);
    EXPECT_EQ(opens().size(), 1U);
}

TEST_F(HttpLayerTest, AClientSendingOneByteAtATimeIsServed) {
    const Exchange e = mixedExchange();
    RawConnection connection(port_);
    connection.sendByteByByte(e.requests);
    EXPECT_EQ(connection.readToEnd(), e.answers);
    EXPECT_EQ(opens().size(), 1U);
}

TEST_F(HttpLayerTest, AConnectionIsKeptForTheNextRequest) {
    RawConnection connection(port_);
    const std::string first = jsonAnswer("403 Forbidden", R"({"ok":false})", {}, false);
    for (int i = 0; i < 3; ++i) {
        connection.send(request("GET", "/status", {}, {}, false));
        EXPECT_EQ(connection.read(first.size()), first);
    }
    // HTTP/1.0 without keep-alive closes after the answer.
    connection.send("GET /status HTTP/1.0\r\n\r\n");
    EXPECT_EQ(connection.readToEnd(), jsonAnswer("403 Forbidden", R"({"ok":false})"));
}

TEST_F(HttpLayerTest, MalformedRequestsGet400AndTheConnectionCloses) {
    const std::string badRequest = emptyAnswer("400 Bad Request");
    for (const std::string& bytes : {
             std::string("GARBAGE\r\n\r\n"),
             std::string("GET /status HTTP/1.1\r\nOri@gin: https://app.example\r\n\r\n"),
             std::string("GET /status HTTP/1.1\r\nOrigin\r\n\r\n"),
             std::string("GET /status HTTP/1.1\r\nX: a\rb\r\n\r\n"),
             std::string("GET /status HTTP/9.9\r\n\r\n"),
             std::string("GET /sta tus HTTP/1.1\r\n\r\n"),
             std::string("POST /open HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"),
             std::string("GET /status HTTP/1.1\r\nX: a\0b\r\n\r\n", 33),
         }) {
        EXPECT_EQ(roundTrip(port_, bytes), badRequest) << bytes;
    }
    // A good request before the bad one is still answered.
    EXPECT_EQ(roundTrip(port_, request("GET", "/nowhere", {}, {}, false) + "BAD\r\n\r\n"),
              emptyAnswer("404 Not Found", {}, false) + badRequest);
}

TEST_F(HttpLayerTest, HeadsAreBoundedAt16KiB) {
    const std::string fits(15 * 1024, 'a');
    EXPECT_EQ(roundTrip(port_, request("GET", "/nowhere", {{"X-Padding", fits}})),
              emptyAnswer("404 Not Found"));
    const std::string tooMuch(17 * 1024, 'a');
    EXPECT_EQ(roundTrip(port_, request("GET", "/nowhere", {{"X-Padding", tooMuch}})),
              emptyAnswer("431 Request Header Fields Too Large"));
    // A head that never ends is cut off as soon as it passes the bound.
    RawConnection endless(port_);
    endless.send("GET /status HTTP/1.1\r\n");
    const std::string field = "X-Padding: " + std::string(1000, 'b') + "\r\n";
    std::string answer;
    try {
        for (int i = 0; i < 1000; ++i) {
            endless.send(field);
        }
    } catch (const std::runtime_error&) {
        // The server closed while we were still sending.
    }
    answer = endless.readToEnd();
    EXPECT_EQ(answer.substr(0, 45), "HTTP/1.1 431 Request Header Fields Too Large\r");
}

TEST_F(HttpLayerTest, ExpectContinueIsHonouredOnlyWhenTheBodyIsWanted) {
    const std::string c = freshChallenge();
    const std::string body = openBody;
    const std::string head =
        "POST /open HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(trusted) +
        "\r\nX-Korvanel-Desk-Challenge: " + c + "\r\nX-Korvanel-Desk-Mac: " + macFor(c) +
        "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n";
    RawConnection connection(port_);
    connection.send(head);
    EXPECT_EQ(connection.read(25), "HTTP/1.1 100 Continue\r\n\r\n");
    connection.send(body);
    EXPECT_EQ(connection.readToEnd(), jsonAnswer("200 OK", R"({"ok":true})", trusted));

    // Refused before the body: no go-ahead, and the connection closes, since
    // the client will not send the body it was not asked for.
    RawConnection refused(port_);
    refused.send("POST /open HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(trusted) +
                 "\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
    EXPECT_EQ(refused.readToEnd(), jsonAnswer("401 Unauthorized", R"({"ok":false})", trusted));
}

TEST_F(HttpLayerTest, AnUnreadBodyIsSkippedAndTheConnectionGoesOn) {
    // A refused open whose body was sent anyway: the next request on the same
    // connection is read after it.
    const std::string refused = openRequest(trusted, "short", "00", openBody, false);
    RawConnection connection(port_);
    connection.send(refused + request("GET", "/nowhere"));
    EXPECT_EQ(connection.readToEnd(),
              jsonAnswer("401 Unauthorized", R"({"ok":false})", trusted, false) +
                  emptyAnswer("404 Not Found"));
}

// The descriptors of this process that are connections the server accepted
// on `port`: sockets bound to that port that are not listening.
std::vector<int> acceptedSockets(std::uint16_t port) {
    std::vector<int> found;
    DIR* dir = ::opendir("/proc/self/fd");
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        struct stat info {};
        sockaddr_in address{};
        socklen_t size = sizeof address;
        int listening = 0;
        socklen_t listeningSize = sizeof listening;
        if (entry->d_name[0] == '.' || ::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode) ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            address.sin_family != AF_INET || ntohs(address.sin_port) != port ||
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &listeningSize) != 0 ||
            listening != 0) {
            continue;
        }
        found.push_back(fd);
    }
    ::closedir(dir);
    return found;
}

TEST_F(HttpLayerTest, AcceptedConnectionsAreClosedOnExecAndSendWithoutDelay) {
    // A child the agent starts (an editor) must not hold a client's
    // connection open; and an answer must not wait for the acknowledgement
    // of the one before it.
    RawConnection connection(port_);
    ASSERT_TRUE(waitForConnections([](const Connections& now) { return now.open >= 1; }));
    const std::vector<int> accepted = acceptedSockets(port_);
    ASSERT_EQ(accepted.size(), 1U);
    EXPECT_NE(::fcntl(accepted[0], F_GETFD) & FD_CLOEXEC, 0);
    int noDelay = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(::getsockopt(accepted[0], IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    EXPECT_NE(noDelay, 0);
}

TEST_F(HttpLayerTest, QueryValuesArePercentDecodedButKeepPlus) {
    // Standard Base64 may carry "+" unencoded in the query.
    const std::string challenge = "+++++++++++++++++++++++/";
    const std::string answer =
        roundTrip(port_, request("GET", "/status?c=" + challenge, {{"Origin", trusted}}));
    const auto body = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
    EXPECT_EQ(body.at("macs"), nlohmann::json::array({macFor(challenge)}));
}

} // namespace
} // namespace korvanel::test
