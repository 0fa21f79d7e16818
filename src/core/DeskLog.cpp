#include "DeskLog.h"

#include "Paths.h"
#include "Posix.h"
#include "Text.h"

#include <ctime>
#include <mutex>
#include <string>
#include <syslog.h>

namespace korvanel::DeskLog {

namespace {

// Ample for any phrase with a label and an error text, short enough that a
// server's error page cannot flood the log.
constexpr size_t messageLimit = 64 * 1024;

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
    Posix::appendPrivateQuietly(path, text);
}

} // namespace

void line(std::string_view raw) {
    // Messages carry outside text (server error bodies, file names); a line
    // break in it must not forge a line of its own.
    const std::string message = Text::oneLine(raw, messageLimit);
    systemLog(message);
    std::filesystem::path file;
    try {
        file = Paths::logFile(Paths::cacheRoot());
    } catch (...) {
        return;
    }
    appendToFile(file, utcNow() + " " + message + "\n");
}

} // namespace korvanel::DeskLog
