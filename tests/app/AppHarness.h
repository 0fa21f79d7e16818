#pragma once

// The controller's tests run it as the agent runs: the real engine over a
// private state directory, the libcurl transport, the real loopback server
// on a free port of 127.0.0.1, the watcher pool, and the development server
// as the file server. Only the desktop is the in-memory fake. The test
// thread is the Qt main thread; waits run its event loop until the awaited
// event arrives, bounded by a fail-safe timer.

#include "AppDelegate.h"
#include "DevServer.h"
#include "FakeDesktop.h"
#include "Paths.h"
#include "QtTestApp.h"
#include "TempDir.h"

#include "../core/ScopedEnv.h"
#include "../loopback/LoopbackWire.h"

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace korvanel::test {

class AppFixture : public testing::Test {
  protected:
    AppFixture() {
        qtApp();
        server().control("POST", "reset");
    }

    ~AppFixture() override {
        if (app) {
            app->applicationWillTerminate();
            app.reset();
        }
    }

    // One file server for the whole test program, reset before every test.
    static DevServer& server() {
        static DevServer instance;
        return instance;
    }

    AppDelegate::Options options() const {
        AppDelegate::Options options;
        options.arguments = {"korvanel-desk"};
        options.loopbackPort = 0;
        return options;
    }

    void create(AppDelegate::Options options) {
        app = std::make_unique<AppDelegate>(desktop, std::move(options));
        QObject::connect(app.get(), &AppDelegate::taskEnded,
                         [this](const QString& task) { ended.push_back(task.toStdString()); });
    }

    // Launches and waits for the start-up task to end.
    void launch(AppDelegate::Options options) {
        create(std::move(options));
        app->applicationDidFinishLaunching();
        ASSERT_TRUE(waitTasks("startup", 1));
    }
    void launch() { launch(options()); }

    int tasksEnded(const std::string& name) const {
        return static_cast<int>(std::count(ended.begin(), ended.end(), name));
    }
    bool waitTasks(const std::string& name, int count) {
        return runUntil([&] { return tasksEnded(name) >= count; });
    }

    // Runs one of the controller's flows on the main thread to its end.
    void run(asio::awaitable<void> flow) {
        bool done = false;
        asio::co_spawn(app->mainExecutor(), std::move(flow),
                       [&](std::exception_ptr) { done = true; });
        ASSERT_TRUE(runUntil([&] { return done; })) << "the flow did not end";
    }

    std::uint16_t loopbackPort() const {
        const auto bound = app->loopback()->runTask()->waitUntilListening();
        return bound.value_or(0);
    }

    // The log's messages, without their time stamps.
    static std::vector<std::string> logLines() {
        std::vector<std::string> lines;
        std::ifstream in(Paths::logFile());
        for (std::string line; std::getline(in, line);) {
            const auto space = line.find(' ');
            lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
        }
        return lines;
    }
    // The log lines that begin with `prefix`.
    static std::vector<std::string> logLines(const std::string& prefix) {
        std::vector<std::string> found;
        for (const std::string& line : logLines()) {
            if (line.starts_with(prefix))
                found.push_back(line);
        }
        return found;
    }

    TempDir home;
    ScopedEnv stateHome{"XDG_STATE_HOME", (home.path() / "state").string()};
    ScopedEnv cacheHome{"XDG_CACHE_HOME", (home.path() / "cache").string()};
    FakeDesktop desktop;
    std::unique_ptr<AppDelegate> app;
    std::vector<std::string> ended;
};

} // namespace korvanel::test
