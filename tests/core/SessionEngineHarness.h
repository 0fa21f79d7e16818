#pragma once

// The session engine's tests run it as the agent does: over a session store
// in a private cache root, with the libcurl transport, against the
// development server over real sockets, its strand on a pool of two threads.
// The test thread plays the shell's main thread and waits for each operation
// through a future, with a fail-safe time-out so that a lost answer fails
// the test instead of hanging it.

#include "CurlHTTP.h"
#include "DevServer.h"
#include "LaunchRequest.h"
#include "LocalEditClient.h"
#include "Paths.h"
#include "ScopedEnv.h"
#include "SessionEngine.h"
#include "SessionStore.h"
#include "StateFile.h"
#include "TempDir.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace korvanel::test {

inline constexpr auto failSafe = std::chrono::seconds(30);

// Waits for an operation's outcome; a future still pending after the
// fail-safe time-out fails the test.
template <typename T> T finish(std::future<T>& future) {
    if (future.wait_for(failSafe) != std::future_status::ready) {
        throw std::runtime_error("fail-safe timer: the engine operation did not finish");
    }
    return future.get();
}

class SessionEngineFixture : public testing::Test {
  public:
    SessionEngineFixture() {
        server().control("POST", "reset");
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([this] { io.run(); });
        }
        startEngine();
    }

    ~SessionEngineFixture() override {
        // Stop the pool before anything the operations refer to goes away;
        // an operation that a failed test left waiting is dropped with it.
        work.reset();
        io.stop();
        for (auto& thread : threads) {
            thread.join();
        }
        engine.reset();
        http.reset();
    }

    // One server for the whole test program, reset before every test.
    static DevServer& server() {
        static DevServer instance;
        return instance;
    }

    // A new engine over the same store: what a restart of the agent does.
    void startEngine() {
        engine.reset();
        engine = std::make_unique<SessionEngine>(SessionStore(), LocalEditClient(http),
                                                 io.get_executor());
    }

    template <typename T> std::future<T> start(asio::awaitable<T> operation) {
        return asio::co_spawn(engine->executor(), std::move(operation), asio::use_future);
    }

    template <typename T> T run(asio::awaitable<T> operation) {
        auto future = start(std::move(operation));
        return finish(future);
    }

    // A server file with a fresh lower-case UUID and a ticket for alice.
    std::string newFile(const std::string& content) {
        const std::string id = SessionState::newSessionId();
        server().createFile(id, content);
        return id;
    }

    std::string ticket() {
        if (!aliceTicket) {
            aliceTicket = server().issueTicket("alice");
        }
        return *aliceTicket;
    }

    LaunchRequest request(const std::string& objectId, const std::string& filename,
                          EditMode mode = EditMode::edit, std::optional<std::string> token = {}) {
        LaunchRequest launch;
        launch.mode = mode;
        launch.locator = FileLocator::make(server().origin(), objectId, filename);
        launch.token = token ? *token : ticket();
        return launch;
    }

    SessionSnapshot open(const std::string& objectId, const std::string& filename,
                         EditMode mode = EditMode::edit) {
        return run(engine->handleLaunch(request(objectId, filename, mode)));
    }

    // The engine's copy of the session, absent when it has forgotten it.
    std::optional<SessionSnapshot> sessionNamed(const std::string& sessionId) {
        for (auto& snapshot : run(engine->all())) {
            if (snapshot.state.sessionId == sessionId) {
                return snapshot;
            }
        }
        return std::nullopt;
    }

    static SessionState onDisk(const SessionSnapshot& snapshot) {
        return StateFile::load(snapshot.directory / StateFile::fileName);
    }

    // Files in the session directory other than its record and the working
    // file: temporary files that a transfer left behind.
    static std::vector<std::string> strayFiles(const SessionSnapshot& snapshot) {
        std::vector<std::string> stray;
        for (const auto& entry : std::filesystem::directory_iterator(snapshot.directory)) {
            const std::string name = entry.path().filename().string();
            if (name != StateFile::fileName && name != snapshot.state.filename) {
                stray.push_back(name);
            }
        }
        return stray;
    }

    static std::string serverPath(const std::string& objectId, const std::string& suffix = "") {
        return "/local-edit/files/" + objectId + suffix;
    }

    std::string serverContent(const std::string& objectId) {
        return server().control("GET", "files/" + objectId).at("content").get<std::string>();
    }

    // "METHOD path" of every request the server saw since the last clear.
    std::vector<std::string> requests() {
        std::vector<std::string> seen;
        for (const auto& entry : server().logEntries()) {
            seen.push_back(entry.at("method").get<std::string>() + " " +
                           entry.at("path").get<std::string>());
        }
        return seen;
    }

    // Waits until the server has received `count` requests "METHOD path",
    // so that a test can act while their answers are held back. The server
    // signals their arrival; it gives up after its fail-safe time-out.
    void awaitRequest(const std::string& methodAndPath, size_t count = 1) {
        const auto space = methodAndPath.find(' ');
        server().awaitRequests(methodAndPath.substr(0, space), methodAndPath.substr(space + 1),
                               static_cast<int>(count));
    }

    // The messages of desk.log, without their time stamps.
    std::vector<std::string> logMessages() const {
        std::vector<std::string> messages;
        std::ifstream in(Paths::logFile(temp.path() / Paths::helperName));
        for (std::string line; std::getline(in, line);) {
            messages.push_back(line.substr(line.find(' ') + 1));
        }
        return messages;
    }

    TempDir temp;
    ScopedEnv cache{"XDG_STATE_HOME", temp.path().string()};
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    std::shared_ptr<CurlHTTP> http = std::make_shared<CurlHTTP>();
    std::unique_ptr<SessionEngine> engine;
    std::optional<std::string> aliceTicket;
};

} // namespace korvanel::test
