#include "ChildExit.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvanel::test {

std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds failSafe) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd ready{pidfd, POLLIN, 0};
        ::poll(&ready, 1, static_cast<int>(failSafe.count()));
        ::close(pidfd);
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
        return status;
    }
    return std::nullopt;
}

} // namespace korvanel::test
