#pragma once

#include <signal.h>
#include <stdexcept>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace korvanel::test {

// A forked child process that is killed and reaped when its owner is done
// with it, so that no test leaves a process or a zombie behind.
class OwnedChild {
  public:
    OwnedChild() = default;

    // Forks and runs `body` in the child. The body ends in exec or _exit and,
    // until then, may only make async-signal-safe calls. Throws when the
    // fork fails.
    template <typename Body> static OwnedChild fork(Body&& body) {
        OwnedChild child;
        child.pid_ = ::fork();
        if (child.pid_ < 0) {
            throw std::runtime_error("fork");
        }
        if (child.pid_ == 0) {
            body();
            ::_exit(127);
        }
        return child;
    }

    OwnedChild(OwnedChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    OwnedChild& operator=(OwnedChild&& other) noexcept {
        kill();
        pid_ = std::exchange(other.pid_, -1);
        return *this;
    }
    OwnedChild(const OwnedChild&) = delete;
    OwnedChild& operator=(const OwnedChild&) = delete;
    ~OwnedChild() { kill(); }

    pid_t pid() const { return pid_; }

    // Ends the child now; its descriptors are gone when this returns.
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // Waits for the child to end by itself; whether it was reaped.
    bool reap() {
        const bool exited = pid_ > 0 && ::waitpid(pid_, nullptr, 0) == pid_;
        pid_ = -1;
        return exited;
    }

  private:
    pid_t pid_ = -1;
};

} // namespace korvanel::test
