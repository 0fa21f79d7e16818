#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace korvanel::test {

// A blocking TCP client on 127.0.0.1. Every read gives up after a fail-safe
// time-out and throws, so that a server that never answers fails the test
// instead of hanging it.
class RawConnection {
  public:
    explicit RawConnection(std::uint16_t port,
                           std::chrono::seconds timeout = std::chrono::seconds(30)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            throw std::runtime_error("socket: " + std::to_string(errno));
        }
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(timeout.count());
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            ::close(fd_);
            throw std::runtime_error("connect: " + std::to_string(error));
        }
    }
    ~RawConnection() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("send: " + std::to_string(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // One write per byte, with a pause between them, so that the server sees
    // the request arrive in many small reads. The pause paces the client, it
    // waits for nothing: the answer must be the same however the server's
    // reads split the bytes, and without it the kernel would often hand the
    // server the whole request in one read.
    void sendByteByByte(std::string_view bytes) {
        for (const char byte : bytes) {
            send(std::string_view(&byte, 1));
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

    // Everything the server sends until it closes the connection.
    std::string readToEnd() {
        std::string out;
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n == 0) {
                return out;
            }
            if (n < 0) {
                if (errno == ECONNRESET) {
                    return out;
                }
                throw std::runtime_error("recv gave up after " + std::to_string(out.size()) +
                                         " bytes: " + std::to_string(errno));
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Exactly `count` bytes, or throws.
    std::string read(std::size_t count) {
        std::string out(count, '\0');
        std::size_t have = 0;
        while (have < count) {
            const ssize_t n = ::recv(fd_, out.data() + have, count - have, 0);
            if (n <= 0) {
                throw std::runtime_error("recv ended after " + std::to_string(have) + " bytes");
            }
            have += static_cast<std::size_t>(n);
        }
        return out;
    }

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Sends the bytes, then reads until the server closes the connection.
inline std::string roundTrip(std::uint16_t port, std::string_view request) {
    RawConnection connection(port);
    connection.send(request);
    return connection.readToEnd();
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// A request as a browser or curl would write it. With `close`, it asks the
// server to close the connection after the answer, so a test can read the
// whole exchange to its end.
inline std::string request(std::string_view method, std::string_view target,
                           const Fields& fields = {}, std::string_view body = {},
                           bool close = true) {
    std::string out =
        std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : fields) {
        out += name + ": " + value + "\r\n";
    }
    if (!body.empty() || method == "POST") {
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    if (close) {
        out += "Connection: close\r\n";
    }
    return out + "\r\n" + std::string(body);
}

// The five CORS fields, written out here rather than taken from the server,
// so that the tests pin down the exact bytes.
inline std::string corsFields(std::string_view origin) {
    return "Access-Control-Allow-Origin: " + std::string(origin) +
           "\r\nVary: Origin\r\n"
           "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
           "Access-Control-Allow-Headers: Content-Type, X-Korvanel-Desk-Challenge, "
           "X-Korvanel-Desk-Mac\r\n"
           "Access-Control-Allow-Private-Network: true\r\n";
}

// A JSON answer of the loopback server, byte for byte. `origin` empty means
// no CORS fields.
inline std::string jsonAnswer(std::string_view statusLine, std::string_view body,
                              std::string_view origin = {}, bool closing = true) {
    std::string out = "HTTP/1.1 " + std::string(statusLine) +
                      "\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nContent-Type: application/json\r\n";
    if (!origin.empty()) {
        out += corsFields(origin);
    }
    if (closing) {
        out += "Connection: close\r\n";
    }
    return out + "\r\n" + std::string(body);
}

// An answer with no body: a preflight, or the HTTP layer's own answers.
inline std::string emptyAnswer(std::string_view statusLine, std::string_view origin = {},
                               bool closing = true, std::string_view extraFields = {}) {
    std::string out = "HTTP/1.1 " + std::string(statusLine) + "\r\nContent-Length: 0\r\n";
    out += extraFields;
    if (!origin.empty()) {
        out += corsFields(origin);
    }
    if (closing) {
        out += "Connection: close\r\n";
    }
    return out + "\r\n";
}

} // namespace korvanel::test
