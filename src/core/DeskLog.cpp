#include "DeskLog.h"

#include "Paths.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace korvanel::DeskLog {

namespace {

std::mutex& fileLock() {
    static std::mutex lock;
    return lock;
}

void systemLog(std::string_view message) {
    static std::once_flag opened;
    std::call_once(opened, [] { ::openlog("korvanel-desk", LOG_PID | LOG_NDELAY, LOG_USER); });
    const std::string text = "Korvanel Desk: " + std::string(message);
    // The message is data, never a format: a "%" in it is written as it stands.
    ::syslog(LOG_NOTICE, "%s", text.c_str());
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char buffer[32];
    const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return std::string(buffer, n);
}

void appendToFile(const std::filesystem::path& path, const std::string& text) {
    std::lock_guard guard(fileLock());
    // O_APPEND makes the one write land at the end; O_CREAT with 0600 covers a
    // file that does not exist yet.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return;
    }
    [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
    ::fchmod(fd, 0600);
    ::close(fd);
}

} // namespace

void line(std::string_view message) {
    systemLog(message);
    std::filesystem::path file;
    try {
        file = Paths::logFile(Paths::cacheRoot());
    } catch (...) {
        return;
    }
    appendToFile(file, utcNow() + " " + std::string(message) + "\n");
}

} // namespace korvanel::DeskLog
