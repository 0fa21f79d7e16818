#pragma once

#include "OwnedChild.h"

#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace korvanel::test {

// A real child process that sleeps while it holds a file the way an editor or
// an observer would. The constructor returns once the child has opened what it
// was asked to open; the destructor kills and reaps it.
class ChildProcess {
  public:
    enum class Kind {
        holdsDescriptor, // keeps the file open through a descriptor
        watchesOnly,     // keeps only an inotify watch on the file
        asNobody,        // holds a descriptor, running as the unprivileged user 65534
        holdsMapping,    // maps the file into memory and closes its descriptor
    };

    ChildProcess(const std::filesystem::path& file, Kind kind) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2");
        }
        // Everything the child needs is prepared before fork: between fork and
        // exec it may only make async-signal-safe calls.
        const std::string path = file.string();
        char sleepPath[] = "/bin/sleep";
        char seconds[] = "60";
        char* const argv[] = {sleepPath, seconds, nullptr};
        child_ = OwnedChild::fork([&] {
            ::close(ready[0]);
            if (kind == Kind::asNobody && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
                ::_exit(126);
            }
            // Giving up root leaves a process undumpable until its next exec,
            // and /proc keeps its descriptors root's meanwhile. A scan that
            // came before the exec would miss this holder, so it says at once
            // that its own user may inspect it, as any program it runs would.
            if (kind == Kind::asNobody && ::prctl(PR_SET_DUMPABLE, 1) != 0) {
                ::_exit(126);
            }
            int fd = -1;
            if (kind == Kind::watchesOnly) {
                fd = ::inotify_init1(0);
                if (fd < 0 || ::inotify_add_watch(fd, path.c_str(), IN_ALL_EVENTS) < 0) {
                    ::_exit(126);
                }
            } else if ((fd = ::open(path.c_str(), O_RDONLY)) < 0) {
                ::_exit(126);
            }
            if (kind == Kind::holdsMapping) {
                if (::mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd, 0) == MAP_FAILED) {
                    ::_exit(126);
                }
                ::close(fd);
            }
            const char byte = 'r';
            if (::write(ready[1], &byte, 1) != 1) {
                ::_exit(126);
            }
            if (kind == Kind::holdsMapping) {
                // A new program would drop the mapping: wait here to be killed.
                for (;;) {
                    ::pause();
                }
            }
            ::execv(sleepPath, argv);
        });
        ::close(ready[1]);
        char byte = 0;
        const ssize_t got = ::read(ready[0], &byte, 1);
        ::close(ready[0]);
        if (got != 1) {
            reap();
            throw std::runtime_error("the child could not open " + path);
        }
    }

    pid_t pid() const { return child_.pid(); }

    // Ends the child now; its descriptors are gone when this returns.
    void reap() { child_.kill(); }

  private:
    OwnedChild child_;
};

} // namespace korvanel::test
