// Usage: korvanel-scale [REPEATS]
// How the session engine's cost grows with the number of saved sessions. For
// 10, 100 and 1,000 sessions saved in a fresh cache root, times (median of
// REPEATS, default 7):
//   load       constructing the engine, which reads every state file
//   all        SessionEngine::all(), the sorted listing the menu shows
//   openCount  and recoveryCount, the two figures the status reports
//   menu       the menu model built from those three answers alone
//   rebuild    a full menu rebuild as the agent does it after every change:
//              all(), both counts, the menu model, and the tray's QMenu made
//              from it (Qt's offscreen platform, so no display is needed)
// and prints the growth factor from 100 to 1,000 sessions next to n log n's
// (15). Targets at 1,000 sessions: load <= 250 ms, all() <= 10 ms, menu
// rebuild <= 50 ms; each cost grows no faster than n log n. Exits 0 when
// every target is met in wall time. The same table in the CPU time of the
// measuring thread follows, for runs on a loaded machine.
#include "FileLocator.h"
#include "LocalEditClient.h"
#include "MenuModel.h"
#include "QtMenu.h"
#include "SessionEngine.h"
#include "SessionStore.h"

#include <QApplication>
#include <QMenu>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <time.h>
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

// Wall time, and the CPU time of this thread, which runs every step (the
// engine's executor included): a loaded machine stretches the first, not the
// second.
struct Cost {
    double wall = 0, cpu = 0;
};

double threadCpuMs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

Cost costOf(const std::function<void()>& step) {
    const double cpuStart = threadCpuMs();
    const auto start = std::chrono::steady_clock::now();
    step();
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return {wall, threadCpuMs() - cpuStart};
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
    double load = 0, all = 0, openCount = 0, recoveryCount = 0, menu = 0, rebuild = 0;
};

// What the agent does after every change: the engine's three answers, the
// model, and the QMenu the tray shows.
std::unique_ptr<QMenu> rebuildMenu(asio::io_context& io, SessionEngine& engine) {
    const std::vector<SessionSnapshot> sessions = runOn(io, engine, engine.all());
    const int open = runOn(io, engine, engine.openCount());
    const int recovery = runOn(io, engine, engine.recoveryCount());
    const MenuModel model = buildMenu(sessions, open, recovery);
    auto menu = std::make_unique<QMenu>();
    QtMenu::fill(*menu, model.items, [](const MenuItem&) {});
    return menu;
}

// Medians of wall and of CPU time.
struct Rows {
    Row wall, cpu;
};

Rows measure(const fs::path& root, int repeats) {
    std::vector<Cost> load, all, open, recovery, menu, rebuild;
    for (int r = 0; r < repeats; ++r) {
        asio::io_context io;
        std::unique_ptr<SessionEngine> engine;
        load.push_back(costOf([&] {
            engine = std::make_unique<SessionEngine>(SessionStore(root),
                                                     LocalEditClient(std::make_shared<NoServer>()),
                                                     io.get_executor());
        }));
        all.push_back(costOf([&] { runOn(io, *engine, engine->all()); }));
        open.push_back(costOf([&] { runOn(io, *engine, engine->openCount()); }));
        recovery.push_back(costOf([&] { runOn(io, *engine, engine->recoveryCount()); }));
        const auto sessions = runOn(io, *engine, engine->all());
        const int openNow = runOn(io, *engine, engine->openCount());
        const int recoveryNow = runOn(io, *engine, engine->recoveryCount());
        menu.push_back(costOf([&] { buildMenu(sessions, openNow, recoveryNow); }));
        rebuild.push_back(costOf([&] { rebuildMenu(io, *engine); }));
    }
    const auto rowOf = [&](double Cost::*part) {
        const auto of = [part](const std::vector<Cost>& costs) {
            std::vector<double> values;
            for (const Cost& cost : costs)
                values.push_back(cost.*part);
            return median(values);
        };
        return Row{of(load), of(all), of(open), of(recovery), of(menu), of(rebuild)};
    };
    return {rowOf(&Cost::wall), rowOf(&Cost::cpu)};
}

// Prints one table with its growth factors and targets; returns whether all
// were met.
bool report(const char* heading, std::map<int, Row>& rows) {
    std::printf("%s\n", heading);
    std::printf("%-10s %12s %12s %12s %16s %12s %14s\n", "sessions", "load ms", "all() ms",
                "openCount ms", "recoveryCount ms", "menu ms", "rebuild ms");
    for (const auto& [n, row] : rows) {
        std::printf("%-10d %12.3f %12.3f %12.3f %16.3f %12.3f %14.3f\n", n, row.load, row.all,
                    row.openCount, row.recoveryCount, row.menu, row.rebuild);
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
    growth("menu", r100.menu, r1000.menu);
    growth("menu rebuild", r100.rebuild, r1000.rebuild);
    const auto target = [&](const char* what, double value, double limit) {
        const bool ok = value <= limit;
        met = met && ok;
        std::printf("at 1000 sessions, %-12s %8.2f ms (target <= %.0f ms: %s)\n", what, value,
                    limit, ok ? "met" : "missed");
    };
    target("load", r1000.load, 250);
    target("all()", r1000.all, 10);
    target("menu rebuild", r1000.rebuild, 50);
    return met;
}

} // namespace

int main(int argc, char** argv) {
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    // Menus need an application object, not a display.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    const fs::path base =
        fs::temp_directory_path() / ("korvanel-scale-" + std::to_string(::getpid()));
    std::map<int, Row> wall, cpu;
    try {
        for (const int n : {10, 100, 1000}) {
            const fs::path root = base / std::to_string(n);
            populate(root, n);
            const Rows rows = measure(root, repeats);
            wall[n] = rows.wall;
            cpu[n] = rows.cpu;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "korvanel-scale: %s\n", error.what());
        fs::remove_all(base);
        return 1;
    }
    fs::remove_all(base);

    // The targets are for wall time on a quiet machine. On a loaded one the
    // CPU time shows the same costs without the time spent waiting for a core.
    const bool met = report("wall time (the targets)", wall);
    const bool cpuMet = report("\nCPU time of the measuring thread", cpu);
    std::printf("%s%s\n", met ? "all targets met" : "some targets missed",
                cpuMet ? "; all met in CPU time" : "; some missed in CPU time too");
    return met ? 0 : 1;
}
