// Any bytes a local program sends to the running instance's hand-off socket,
// over a real Unix-domain socket. The instance acknowledges exactly the two
// message forms ("show", "url <text>"), delivers each acknowledged message
// once, as sent, and nothing else, and keeps serving whatever came before.
// fuzz-sources: src/app/DeskInstance.cpp
#include "DeskInstance.h"
#include "FuzzSupport.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace korvanel;
namespace fs = std::filesystem;

namespace {

using korvanel::fuzz::require;

struct Receiver {
    std::unique_ptr<DeskInstance> instance;
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<InstanceMessage> messages;

    Receiver() {
        const fs::path folder = fuzz::scratchFolder("instance");
        auto started = DeskInstance::start(InstanceMessage::show(),
                                           {folder / "socket", std::chrono::seconds(5)});
        require(started.role == DeskInstance::Role::primary);
        instance = std::move(started.instance);
        instance->listen([this](const InstanceMessage& message) {
            std::lock_guard guard(lock);
            messages.push_back(message);
            arrived.notify_all();
        });
    }

    void waitFor(size_t count) {
        std::unique_lock guard(lock);
        require(arrived.wait_for(guard, std::chrono::seconds(10),
                                 [&] { return messages.size() >= count; }));
    }
};

// Sends the bytes, ends the sending side and reads the whole answer.
std::string exchange(const fs::path& socketPath, const std::uint8_t* data, std::size_t size) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(fd >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    require(socketPath.string().size() < sizeof address.sun_path);
    std::copy_n(socketPath.c_str(), socketPath.string().size(), address.sun_path);
    require(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        require(n > 0);
        sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[64];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Receiver receiver;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool valid = text == "show" || text.rfind("url ", 0) == 0;
    size_t before;
    {
        std::lock_guard guard(receiver.lock);
        before = receiver.messages.size();
    }
    const std::string answer = exchange(receiver.instance->socketPath(), data, size);
    require(answer == (valid ? "ok\n" : ""));
    if (!valid) {
        return 0;
    }
    receiver.waitFor(before + 1);
    std::lock_guard guard(receiver.lock);
    // Exactly one new message, and earlier refusals delivered nothing.
    require(receiver.messages.size() == before + 1);
    const InstanceMessage& got = receiver.messages.back();
    require(got ==
            (text == "show" ? InstanceMessage::show() : InstanceMessage::forUrl(text.substr(4))));
    return 0;
}
