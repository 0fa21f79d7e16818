#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

// Standard headers come first: Asio 1.22 picks its handler allocator by
// whether the standard library was already included, and every file of a
// program must pick the same one.
#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>

namespace korvanel {

// The one inotify descriptor of a watcher pool, read on the pool's executor.
// Watches are added and removed under tokens that the caller draws from
// `newToken`, so that two tokens may watch the same inode (the kernel gives
// both the same watch) and removing one leaves the other in place. The hub
// hands each event to the handlers of every token on that watch, on the
// thread that reads the descriptor and under the hub's lock: handlers must
// only pass the event on, and never call the hub. When the kernel's queue
// overflows, every handler gets IN_Q_OVERFLOW with an empty name.
// All member functions may be called from any thread.
class InotifyHub : public std::enable_shared_from_this<InotifyHub> {
  public:
    // The event's mask and, for an event about an entry of a watched
    // directory, the entry's name (empty otherwise).
    using Handler = std::function<void(std::uint32_t mask, std::string_view name)>;

    // A hub that reads its descriptor until `close`. When the system refuses
    // an inotify descriptor, the hub exists but every `add` fails.
    static std::shared_ptr<InotifyHub> create(const asio::any_io_executor& executor);

    InotifyHub(const InotifyHub&) = delete;
    InotifyHub& operator=(const InotifyHub&) = delete;

    std::uint64_t newToken() { return nextToken_++; }

    // Watches `path` for the events of `mask` under `token`, replacing what
    // the token watched before. False when the path cannot be watched (it
    // does not exist, or the system's limit of watches is reached).
    bool add(std::uint64_t token, const std::filesystem::path& path, std::uint32_t mask,
             Handler handler);

    // Drops the token's watch; the kernel's watch goes when no token is left
    // on it. Once this returns, no event of the token is handed out any more.
    // Unknown tokens are ignored.
    void remove(std::uint64_t token);

    // Stops reading and closes the descriptor; later `add`s fail.
    void close();

  private:
    struct Subscriber {
        std::uint64_t token;
        Handler handler;
    };

    InotifyHub(const asio::any_io_executor& executor, int fd);
    void read();
    void dispatch(std::size_t length);
    void deliver(int wd, std::uint32_t mask, std::string_view name);
    void removeLocked(std::uint64_t token);

    asio::strand<asio::any_io_executor> strand_;
    asio::posix::stream_descriptor descriptor_;
    const int fd_;
    alignas(8) std::array<char, 16384> buffer_{};
    std::atomic<std::uint64_t> nextToken_{1};

    std::mutex mutex_;
    bool closed_ = false;
    std::unordered_map<int, std::vector<Subscriber>> subscribers_; // by watch descriptor
    std::unordered_map<std::uint64_t, int> watchOf_;               // by token
};

} // namespace korvanel
