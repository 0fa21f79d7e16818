// Watches <sessions> files in session directories under <directory> (made
// when missing) that nobody changes for <seconds>, and prints what watching
// cost this process: CPU time (also as a share of one core), threads and
// descriptors beyond those before the pool existed, and the wake-ups of its
// threads (context switches) per second.
// Usage: bench_watch_idle <sessions> <seconds> <directory>
#include "WatcherPool.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <thread>

namespace {

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long contextSwitches() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

long threads() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stol(line.substr(8));
        }
    }
    return -1;
}

long descriptors() {
    long count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_watch_idle <sessions> <seconds> <directory>\n");
        return 2;
    }
    const int sessions = std::atoi(argv[1]);
    const int seconds = std::atoi(argv[2]);
    const std::filesystem::path root = argv[3];

    const long threadsBefore = threads();
    const long descriptorsBefore = descriptors();
    std::atomic<int> reports = 0;
    korvanel::WatcherPool pool;
    pool.onChange([&](const std::string&) { ++reports; });
    pool.onClose([&](const std::string&) { ++reports; });
    for (int i = 0; i < sessions; ++i) {
        const auto dir = root / ("session-" + std::to_string(i));
        if (!std::filesystem::exists(dir / "work.txt")) {
            std::filesystem::create_directories(dir);
            std::ofstream(dir / "work.txt") << "downloaded\n";
        }
        pool.watch(dir, dir / "work.txt", "session-" + std::to_string(i));
    }
    // Let the watches settle before measuring: the first tick of each comes
    // one second after its start.
    std::this_thread::sleep_for(std::chrono::seconds(2));

    const double cpuBefore = cpuSeconds();
    const long switchesBefore = contextSwitches();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;
    // The main thread's own wake-up at the end of its sleep is one of them.
    const double wakeups = static_cast<double>(contextSwitches() - switchesBefore - 1) / elapsed;

    std::printf("sessions %d over %.1f s\n", sessions, elapsed);
    std::printf("cpu %.3f s = %.3f %% of one core\n", cpu, 100.0 * cpu / elapsed);
    std::printf("threads +%ld, descriptors +%ld\n", threads() - threadsBefore,
                descriptors() - descriptorsBefore);
    std::printf("wake-ups %.2f per second\n", wakeups);
    std::printf("reports %d\n", reports.load());
    return 0;
}
