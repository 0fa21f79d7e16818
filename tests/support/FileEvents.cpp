#include "FileEvents.h"

#include <algorithm>
#include <cstdint>
#include <poll.h>
#include <stdexcept>
#include <sys/inotify.h>
#include <unistd.h>

namespace korvanel::test {

namespace {

constexpr std::uint32_t changes =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;

class Inotify {
  public:
    Inotify() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0) {
            throw std::runtime_error("inotify_init1");
        }
    }
    ~Inotify() { ::close(fd_); }
    Inotify(const Inotify&) = delete;
    Inotify& operator=(const Inotify&) = delete;

    void watch(const std::filesystem::path& directory) {
        if (::inotify_add_watch(fd_, directory.c_str(), changes) < 0) {
            throw std::runtime_error("cannot watch " + directory.string());
        }
    }
    // Waits for the next batch of events and throws them away; false when
    // none came within `limit`.
    bool next(std::chrono::milliseconds limit) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(limit.count(), 0))) <= 0) {
            return false;
        }
        alignas(inotify_event) char buffer[4096];
        while (::read(fd_, buffer, sizeof buffer) > 0) {
        }
        return true;
    }

  private:
    int fd_;
};

} // namespace

bool untilChanged(const std::vector<std::filesystem::path>& directories,
                  const std::function<bool()>& condition, std::chrono::milliseconds failSafe) {
    Inotify events;
    for (const auto& directory : directories) {
        events.watch(directory);
    }
    const auto deadline = std::chrono::steady_clock::now() + failSafe;
    while (!condition()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !events.next(left)) {
            return condition();
        }
    }
    return true;
}

} // namespace korvanel::test
