#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvanel {

// What a later start of the program hands to the running instance: a launch
// URL to enrol, or a request to show itself (a start without a URL).
struct InstanceMessage {
    enum class Kind { url, show };
    Kind kind = Kind::show;
    std::string url;

    static InstanceMessage forUrl(std::string url) { return {Kind::url, std::move(url)}; }
    static InstanceMessage show() { return {Kind::show, {}}; }
    bool operator==(const InstanceMessage&) const = default;
};

struct InstanceOptions {
    // The private directory; `DeskInstance::defaultDirectory()` when empty.
    std::filesystem::path directory;
    // The sender's whole wait, and the receiver's for one sender.
    std::chrono::milliseconds timeout{2000};
};

// One agent per user. The running instance listens on a Unix-domain socket,
// "instance.sock" in a private directory (0700, socket 0600); a later start
// connects, checks that the listener runs as the same user (SO_PEERCRED),
// sends its message and waits for the acknowledgement, at most `timeout` in
// all. The listener checks the sender's user the same way before it reads.
// Deciding whether to hand off or to become the instance happens under a
// lock file, so that two programs started at once end with one instance
// that has both messages.
//
// All system calls of the hand-off live in DeskInstance.cpp.
class DeskInstance {
  public:
    using OnMessage = std::function<void(const InstanceMessage&)>;

    using Options = InstanceOptions;

    // `$XDG_RUNTIME_DIR/korvanel-desk`; without a usable runtime directory,
    // "instance" under the agent's private root.
    static std::filesystem::path defaultDirectory();

    enum class Role {
        handedOff, // a running instance took the message: exit 0
        primary,   // this process is the instance now
        alone,     // no hand-off is possible here: run without one
        unanswered // an instance is alive but did not acknowledge in time
    };

    struct Started {
        Role role = Role::alone;
        std::unique_ptr<DeskInstance> instance; // set for `primary`
        std::string failure;                    // the reason for `alone` and `unanswered`
    };

    // Hands `message` to a running instance, or becomes the instance: a
    // socket nobody listens on (connect refused) is replaced. The receiver
    // runs from here on and keeps messages until listen() is called, so
    // nothing that arrives while the program starts up is lost.
    static Started start(const InstanceMessage& message, Options options = {});

    // The sender alone, without the lock: whether a running instance of the
    // same user acknowledged the message. `failure` gets the reason when one
    // was found but did not take it.
    static bool handOff(const InstanceMessage& message, const Options& options = {},
                        std::string* failure = nullptr);

    // Delivers every message kept so far, then each new one, in arrival
    // order. `onMessage` runs on the receiver thread with an internal lock
    // held: it should only queue the message (the shell posts it to the main
    // thread) and must not call back into this object.
    void listen(OnMessage onMessage);

    const std::filesystem::path& socketPath() const { return socketPath_; }

    // Stops the receiver and removes the socket, unless a later instance
    // has already put its own in its place.
    ~DeskInstance();
    DeskInstance(const DeskInstance&) = delete;
    DeskInstance& operator=(const DeskInstance&) = delete;

  private:
    DeskInstance(std::filesystem::path directory, std::filesystem::path socketPath, int listenFd,
                 unsigned long socketInode, std::chrono::milliseconds timeout);
    void receive();
    void serve(int client);
    void deliver(InstanceMessage message);

    std::filesystem::path directory_;
    std::filesystem::path socketPath_;
    int listenFd_ = -1;
    int stopFd_ = -1;
    unsigned long socketInode_ = 0;
    std::chrono::milliseconds timeout_;
    std::mutex lock_;
    OnMessage onMessage_;
    std::vector<InstanceMessage> kept_;
    std::thread receiver_;
};

} // namespace korvanel
