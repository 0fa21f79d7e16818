// Usage: korvanel-scale [REPEATS]
// How the session engine's cost grows with the number of saved sessions. For
// 10, 100 and 1,000 sessions saved in a fresh cache root, times (median of
// REPEATS, default 7):
//   load       constructing the engine, which reads every state file
//   all        SessionEngine::all(), the sorted listing the menu shows
//   openCount  and recoveryCount, the two figures the status reports
// and prints the growth factor from 100 to 1,000 sessions next to n log n's
// (15). Targets at 1,000 sessions: load <= 250 ms, all() <= 10 ms; each cost
// grows no faster than n log n. Exits 0 when every target is met.
#include "FileLocator.h"
#include "LocalEditClient.h"
#include "SessionEngine.h"
#include "SessionStore.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace korvanel;
namespace fs = std::filesystem;

namespace {

// Refuses every call: loading and listing make none.
class NoServer final : public HTTPPerforming {
  public:
    asio::awaitable<std::pair<std::string, Response>> perform(Request,
                                                              std::optional<std::string>) override {
        throw std::runtime_error("no server in this benchmark");
    }
    asio::awaitable<Response> download(Request, fs::path) override {
        throw std::runtime_error("no server in this benchmark");
    }
    asio::awaitable<std::pair<std::string, Response>> upload(Request, fs::path) override {
        throw std::runtime_error("no server in this benchmark");
    }
};

// Sessions as the agent leaves them: names in several scripts and cases, a
// mix of states, a working file beside each record.
void populate(const fs::path& root, int count) {
    SessionStore store(root);
    const char* names[] = {"Report", "über", "Zeta", "ångström", "notes", "Ω-plan", "budget"};
    for (int i = 0; i < count; ++i) {
        char id[37];
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i * 7919);
        const std::string name =
            std::string(names[i % 7]) + " " + std::to_string(count - i) + ".docx";
        SessionSnapshot session =
            store.create(FileLocator::make("https://files.example", id, name), false);
        session.state.lockId = "lock-" + std::to_string(i);
        session.state.lastEtag = "\"etag-" + std::to_string(i) + "\"";
        session.state.lastHash = std::string(64, 'a');
        session.state.dirty = i % 3 == 0;
        session.state.status = i % 5 == 0 ? SessionStatus::conflict : SessionStatus::open;
        store.save(session);
        std::FILE* file = std::fopen(session.fileURL().c_str(), "wb");
        std::fputs("content", file);
        std::fclose(file);
    }
}

double millisecondsOf(const std::function<void()>& step) {
    const auto start = std::chrono::steady_clock::now();
    step();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename T> T runOn(asio::io_context& io, SessionEngine& engine, asio::awaitable<T> op) {
    auto result = asio::co_spawn(engine.executor(), std::move(op), asio::use_future);
    io.restart();
    io.run();
    return result.get();
}

struct Row {
    double load = 0, all = 0, openCount = 0, recoveryCount = 0;
};

Row measure(const fs::path& root, int repeats) {
    std::vector<double> load, all, open, recovery;
    for (int r = 0; r < repeats; ++r) {
        asio::io_context io;
        std::unique_ptr<SessionEngine> engine;
        load.push_back(millisecondsOf([&] {
            engine = std::make_unique<SessionEngine>(SessionStore(root),
                                                     LocalEditClient(std::make_shared<NoServer>()),
                                                     io.get_executor());
        }));
        all.push_back(millisecondsOf([&] { runOn(io, *engine, engine->all()); }));
        open.push_back(millisecondsOf([&] { runOn(io, *engine, engine->openCount()); }));
        recovery.push_back(millisecondsOf([&] { runOn(io, *engine, engine->recoveryCount()); }));
    }
    return {median(load), median(all), median(open), median(recovery)};
}

} // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const fs::path base =
        fs::temp_directory_path() / ("korvanel-scale-" + std::to_string(::getpid()));
    std::map<int, Row> rows;
    try {
        for (const int n : {10, 100, 1000}) {
            const fs::path root = base / std::to_string(n);
            populate(root, n);
            rows[n] = measure(root, repeats);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "korvanel-scale: %s\n", error.what());
        fs::remove_all(base);
        return 1;
    }
    fs::remove_all(base);

    std::printf("%-10s %12s %12s %12s %14s\n", "sessions", "load ms", "all() ms", "openCount ms",
                "recoveryCount ms");
    for (const auto& [n, row] : rows) {
        std::printf("%-10d %12.3f %12.3f %12.3f %14.3f\n", n, row.load, row.all, row.openCount,
                    row.recoveryCount);
    }
    // n log n from 100 to 1,000: 10 times the sessions, 1.5 times the log.
    const double nLogN = 1000.0 * std::log(1000.0) / (100.0 * std::log(100.0));
    bool met = true;
    const auto growth = [&](const char* what, double small, double large) {
        const double factor = large / small;
        const bool ok = factor <= nLogN;
        met = met && ok;
        std::printf("growth 100 -> 1000, %-14s %6.1fx (n log n: %.0fx; %s)\n", what, factor, nLogN,
                    ok ? "met" : "missed");
    };
    const Row& r100 = rows[100];
    const Row& r1000 = rows[1000];
    growth("load", r100.load, r1000.load);
    growth("all()", r100.all, r1000.all);
    growth("openCount", r100.openCount, r1000.openCount);
    growth("recoveryCount", r100.recoveryCount, r1000.recoveryCount);
    const auto target = [&](const char* what, double value, double limit) {
        const bool ok = value <= limit;
        met = met && ok;
        std::printf("at 1000 sessions, %-6s %8.2f ms (target <= %.0f ms: %s)\n", what, value, limit,
                    ok ? "met" : "missed");
    };
    target("load", r1000.load, 250);
    target("all()", r1000.all, 10);
    std::printf("%s\n", met ? "all targets met" : "some targets missed");
    return met ? 0 : 1;
}
