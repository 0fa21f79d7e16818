/*
 * Implements the one-instance-per-user hand-off over a Unix-domain socket in a private directory.
 * start() prepares the directory and, holding the lock file, tries to send its message to a
 * listener; depending on the outcome it reports a hand-off, an unanswered instance or no usable
 * socket, or it removes a stale socket and binds its own to become the primary. The primary's
 * receiver thread waits on the listening socket and a stop eventfd and serves senders one at a
 * time: it checks the peer's user, reads until the sender closes its write side, decodes,
 * acknowledges and then delivers. The destructor wakes and joins that thread, then, under the same
 * lock, removes the socket only if its inode still matches. On the wire a message is "show" or
 * "url " followed by the URL.
 */
#include "DeskInstance.h"

#include "Paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace korvanel {

namespace {

// A message is a few kilobytes at most; a launch URL carries a site and a
// 32-byte secret.
constexpr std::size_t maxMessage = 64 * 1024;
// The receiver sends this only after the message has decoded, and the sender compares only its
// first three bytes.
constexpr std::string_view acknowledgement = "ok\n";

// Reads errno when called, so it has to run straight after the failing call.
std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Owns one descriptor and closes it on destruction; release() gives up ownership, which start uses
// to hand the listener to the new instance.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

  private:
    int fd_;
};

std::string encode(const InstanceMessage& message) {
    return message.kind == InstanceMessage::Kind::url ? "url " + message.url : "show";
}

// The inverse of encode: only the exact text "show", or a "url " prefix with the remainder as the
// URL ("url x" gives url "x"; "url " alone gives an empty URL); anything else is refused and never
// acknowledged.
std::optional<InstanceMessage> decode(const std::string& text) {
    if (text == "show") {
        return InstanceMessage::show();
    }
    if (text.rfind("url ", 0) == 0) {
        return InstanceMessage::forUrl(text.substr(4));
    }
    return std::nullopt;
}

std::optional<sockaddr_un> addressOf(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The path needs room for its terminating NUL, so a path exactly as long as sun_path is
    // refused too.
    if (text.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

void setTimeouts(int fd, milliseconds left) {
    // A zero timeval switches the socket timeout off entirely, so the remainder is clamped to 1
    // ms; 2500 ms, for example, becomes 2 s and 500000 µs.
    const auto clamped = std::max(left, milliseconds(1));
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(clamped.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((clamped.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::optional<uid_t> peerUid(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return std::nullopt;
    }
    return credentials.uid;
}

// Makes the directory private to this user: created 0700, and refused when
// it is a symbolic link or another user's.
std::optional<std::string> preparePrivateDirectory(const fs::path& dir) {
    std::error_code ignored;
    fs::create_directories(dir.parent_path(), ignored);
    // EEXIST is accepted, and the existing path is then checked with lstat, so a symbolic link
    // fails the S_ISDIR test instead of being followed.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return errnoText(("cannot create " + dir.string()).c_str());
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        return errnoText(("cannot inspect " + dir.string()).c_str());
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        return dir.string() + " is not a directory of this user";
    }
    // Any mode other than exactly 0700, such as 0755, is tightened with chmod.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        return errnoText(("cannot protect " + dir.string()).c_str());
    }
    return std::nullopt;
}

enum class Sent {
    delivered,  // acknowledged
    noListener, // no socket, or nobody listens on it
    unusable,   // the socket cannot be used here, or is another user's
    unanswered  // an instance of this user is there but did not acknowledge
};

// One attempt to hand the message over, bounded by `timeout` in all.
Sent send(const fs::path& socketPath, const InstanceMessage& message, milliseconds timeout,
          std::string& failure) {
    // One deadline covers connect, every send and every recv; before each step the socket timeouts
    // are reset to whatever time remains.
    const auto deadline = steady_clock::now() + timeout;
    auto left = [&] { return duration_cast<milliseconds>(deadline - steady_clock::now()); };
    const auto address = addressOf(socketPath);
    if (!address) {
        failure = "socket path too long: " + socketPath.string();
        return Sent::unusable;
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        failure = errnoText("socket");
        return Sent::unusable;
    }
    setTimeouts(fd.get(), left());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        // ENOENT means there is no socket file, and ECONNREFUSED means a leftover file with nobody
        // listening; start replaces the socket in both cases.
        if (errno == ENOENT || errno == ECONNREFUSED) {
            return Sent::noListener;
        }
        failure = errnoText("connect");
        // These errors mean something answered at the address but did not accept in time, so it
        // counts as a live instance rather than an unusable socket.
        return errno == EAGAIN || errno == EINPROGRESS ? Sent::unanswered : Sent::unusable;
    }
    // The message can carry a pairing secret: it goes only to this user.
    const auto uid = peerUid(fd.get());
    if (!uid || *uid != ::getuid()) {
        failure = "the instance socket belongs to another user";
        return Sent::unusable;
    }
    const std::string bytes = encode(message);
    // Continues after partial sends and retries after EINTR; MSG_NOSIGNAL turns a vanished peer
    // into an error instead of SIGPIPE.
    for (std::size_t done = 0; done < bytes.size();) {
        setTimeouts(fd.get(), left());
        const ssize_t n = ::send(fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            failure = errnoText("send");
            return Sent::unanswered;
        }
        done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd.get(), SHUT_WR);
    std::string reply;
    char buffer[16];
    while (reply.size() < acknowledgement.size()) {
        if (left() <= milliseconds(0)) {
            failure = "no answer within " + std::to_string(timeout.count()) + " ms";
            return Sent::unanswered;
        }
        setTimeouts(fd.get(), left());
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The receive timeout expired with the deadline still in the future by less than the
        // clock's resolution; this is reported the same way as a spent deadline.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            failure = "no answer within " + std::to_string(timeout.count()) + " ms";
            return Sent::unanswered;
        }
        if (n <= 0) {
            failure = "the instance closed the connection without an answer";
            return Sent::unanswered;
        }
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    if (reply.compare(0, acknowledgement.size(), acknowledgement) != 0) {
        failure = "unexpected answer from the instance";
        return Sent::unanswered;
    }
    return Sent::delivered;
}

fs::path directoryOr(const fs::path& directory) {
    return directory.empty() ? DeskInstance::defaultDirectory() : directory;
}

// Held while a start decides whether to hand off or to listen, and while an
// instance removes its socket, so neither sees the other half-done.
class DirectoryLock {
  public:
    // O_NOFOLLOW refuses a lock file that is a symbolic link. flock blocks until any other holder
    // lets go and is released when fd_ closes as the object is destroyed.
    explicit DirectoryLock(const fs::path& dir)
        : fd_(::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                     0600)) {
        if (fd_.get() < 0) {
            throw std::runtime_error(errnoText("cannot open the instance lock"));
        }
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                throw std::runtime_error(errnoText("cannot take the instance lock"));
            }
        }
    }

  private:
    Fd fd_;
};

} // namespace

fs::path DeskInstance::defaultDirectory() {
    // Only an absolute runtime directory is used; a relative or empty value falls back to the
    // cache root.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && runtime[0] == '/') {
        return fs::path(runtime) / std::string(Paths::helperName);
    }
    return Paths::cacheRoot() / "instance";
}

bool DeskInstance::handOff(const InstanceMessage& message, const Options& options,
                           std::string* failure) {
    // reason stays empty when the message was delivered or nobody listened, so *failure is empty
    // in those cases.
    std::string reason;
    const fs::path dir = directoryOr(options.directory);
    const Sent sent = send(dir / "instance.sock", message, options.timeout, reason);
    if (failure != nullptr) {
        *failure = reason;
    }
    return sent == Sent::delivered;
}

DeskInstance::Started DeskInstance::start(const InstanceMessage& message, Options options) {
    Started started;
    const fs::path dir = directoryOr(options.directory);
    if (auto problem = preparePrivateDirectory(dir)) {
        started.failure = *problem;
        return started;
    }
    // A failure to open or take the lock ends in the catch below with role alone.
    try {
        DirectoryLock held(dir);
        const fs::path socketPath = dir / "instance.sock";
        switch (send(socketPath, message, options.timeout, started.failure)) {
        case Sent::delivered:
            started.role = Role::handedOff;
            return started;
        case Sent::unusable:
            started.role = Role::alone;
            return started;
        case Sent::unanswered:
            // An instance is alive but did not take the message; its socket
            // is not replaced, so two agents never share the user's files.
            started.role = Role::unanswered;
            return started;
        // This is the only outcome that goes on to bind a new socket; each of the others returns
        // while the lock is still held.
        case Sent::noListener:
            break;
        }
        // Nobody listens: the socket, if any, was left by an instance that
        // ended without removing it.
        ::unlink(socketPath.c_str());
        // send returns noListener only after addressOf has succeeded for this same path, so the
        // address exists here.
        const auto address = addressOf(socketPath);
        Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The socket is set to 0600 after bind but before listen, and connections are refused
        // until listen, so no other user can connect in the meantime.
        if (listener.get() < 0 ||
            ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
                0 ||
            ::chmod(socketPath.c_str(), 0600) != 0 || ::listen(listener.get(), 16) != 0) {
            started.failure = errnoText("cannot listen on the instance socket");
            return started;
        }
        // The inode identifies this socket file so that the destructor can tell it apart from a
        // socket a later instance put in its place.
        struct stat st {};
        ::stat(socketPath.c_str(), &st);
        // The constructor is private, so make_unique cannot reach it.
        started.instance.reset(
            new DeskInstance(dir, socketPath, listener.release(), st.st_ino, options.timeout));
        started.role = Role::primary;
    } catch (const std::exception& e) {
        started.role = Role::alone;
        started.failure = e.what();
    }
    return started;
}

DeskInstance::DeskInstance(fs::path directory, fs::path socketPath, int listenFd,
                           unsigned long socketInode, milliseconds timeout)
    : directory_(std::move(directory)), socketPath_(std::move(socketPath)), listenFd_(listenFd),
      stopFd_(::eventfd(0, EFD_CLOEXEC)), socketInode_(socketInode), timeout_(timeout) {
    // The receiver starts here, before listen() is called; messages that arrive in the meantime
    // are kept by deliver.
    receiver_ = std::thread([this] { receive(); });
}

DeskInstance::~DeskInstance() {
    const std::uint64_t one = 1;
    // The eventfd write wakes the poll in receive; the thread is joined before either descriptor
    // is closed, so it never polls a closed one.
    [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof one);
    receiver_.join();
    ::close(listenFd_);
    ::close(stopFd_);
    try {
        // Removing the socket under the lock means a concurrent start sees either this socket or
        // none, never a half-finished removal.
        DirectoryLock held(directory_);
        struct stat st {};
        if (::stat(socketPath_.c_str(), &st) == 0 && st.st_ino == socketInode_) {
            ::unlink(socketPath_.c_str());
        }
    } catch (const std::exception&) {
        // The socket stays; the next start finds nobody listening and replaces it.
    }
}

// Kept messages are replayed under the lock, so a delivery arriving meanwhile waits and comes
// after them, keeping arrival order.
void DeskInstance::listen(OnMessage onMessage) {
    std::lock_guard guard(lock_);
    onMessage_ = std::move(onMessage);
    for (const InstanceMessage& message : kept_) {
        onMessage_(message);
    }
    kept_.clear();
}

void DeskInstance::deliver(InstanceMessage message) {
    std::lock_guard guard(lock_);
    if (onMessage_) {
        onMessage_(message);
    } else {
        kept_.push_back(std::move(message));
    }
}

void DeskInstance::receive() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // The stop descriptor is checked first, so a pending stop wins over clients still waiting.
        if (fds[1].revents != 0) {
            return;
        }
        // A failed accept is skipped and the loop continues; the client descriptor closes when
        // serve returns.
        Fd client(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() >= 0) {
            serve(client.get());
        }
    }
}

// One sender at a time; each is bounded by the time-out, so a sender that
// stalls delays the next by that much at most.
void DeskInstance::serve(int client) {
    // The peer's user is checked before anything is read, so another user's bytes are never
    // decoded.
    const auto uid = peerUid(client);
    if (!uid || *uid != ::getuid()) {
        return; // closed unanswered: the sender gives up
    }
    const auto deadline = steady_clock::now() + timeout_;
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        if (left <= milliseconds(0)) {
            return;
        }
        setTimeouts(client, left);
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return;
        }
        // Zero bytes means the sender has shut down its write side: the message is complete.
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        // Anything over maxMessage is dropped unanswered, which the sender reports as a connection
        // closed without an answer.
        if (text.size() > maxMessage) {
            return;
        }
    }
    auto message = decode(text);
    if (!message) {
        return;
    }
    // The acknowledgement goes out before deliver; if it cannot be sent, the message is dropped,
    // because the sender will treat itself as not handed off.
    if (::send(client, acknowledgement.data(), acknowledgement.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(acknowledgement.size())) {
        return; // the sender is gone and starts on its own
    }
    deliver(std::move(*message));
}

} // namespace korvanel
