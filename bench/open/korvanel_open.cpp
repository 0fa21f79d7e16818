// Usage: korvanel-open ORIGIN OBJECT_ID TICKET [REPEAT]
// Opens the server file for editing with SessionEngine::handleLaunch, as the
// agent does for an open request: a new session under $XDG_STATE_HOME, the
// lock, then the download. Prints the milliseconds that handleLaunch took
// (from the call to its result, the engine and its transport already
// running) and the working file's path, and exits 0; on failure prints the
// error and exits 1.
//
// With REPEAT, the process opens the file that many times, each time with a
// new engine over an empty root of its own, and prints one line per open: a
// profiler then sees the open itself rather than the process's start-up.
#include "CurlHTTP.h"
#include "LaunchRequest.h"
#include "LocalEditClient.h"
#include "Paths.h"
#include "SessionEngine.h"
#include "SessionStore.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

using namespace korvanel;

namespace {

struct OpenOutcome {
    double milliseconds = 0;
    std::string file;
};

// The agent's transport runs for as long as the agent does, so an open never
// waits for its thread to start, nor for libcurl's first set-up; the curl
// command's time_total leaves its own start-up out too. One request to a
// closed port on this machine gets that behind the engine before the clock
// starts, and leaves no connection behind that the open could reuse.
asio::awaitable<void> warmUp(const LocalEditClient& client, unsigned short closedPort) {
    try {
        co_await client.fetchOriginConfig("http://127.0.0.1:" + std::to_string(closedPort));
    } catch (const std::exception&) {
        // Refused, as it should be.
    }
}

unsigned short closedPort(asio::io_context& io) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port(); // closed again when the acceptor goes
}

asio::awaitable<OpenOutcome> openOnce(SessionEngine& engine, LaunchRequest request,
                                      const LocalEditClient& client, unsigned short port) {
    co_await warmUp(client, port);
    const auto start = std::chrono::steady_clock::now();
    const SessionSnapshot snapshot = co_await engine.handleLaunch(std::move(request));
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    co_return OpenOutcome{took.count(), snapshot.fileURL().string()};
}

// A transport of its own for each open, so that none reuses the connection of
// the one before.
OpenOutcome openOne(asio::io_context& io, std::optional<std::filesystem::path> root,
                    const LaunchRequest& request) {
    const LocalEditClient client(std::make_shared<CurlHTTP>());
    SessionEngine engine(SessionStore(std::move(root)), client, io.get_executor());
    std::exception_ptr error;
    OpenOutcome outcome;
    const unsigned short port = closedPort(io);
    asio::co_spawn(io, openOnce(engine, request, client, port),
                   [&](std::exception_ptr e, OpenOutcome result) {
                       error = e;
                       outcome = std::move(result);
                   });
    io.restart();
    io.run();
    if (error) {
        std::rethrow_exception(error);
    }
    return outcome;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: korvanel-open ORIGIN OBJECT_ID TICKET [REPEAT]\n");
        return 2;
    }
    try {
        asio::io_context io;
        LaunchRequest request;
        request.mode = EditMode::edit;
        request.locator = FileLocator::make(argv[1], argv[2], "bench.bin");
        request.token = argv[3];
        if (argc == 4) {
            const OpenOutcome outcome = openOne(io, std::nullopt, request);
            std::printf("%.3f %s\n", outcome.milliseconds, outcome.file.c_str());
            return 0;
        }
        const int repeat = std::stoi(argv[4]);
        const std::filesystem::path base = Paths::cacheRoot();
        for (int i = 0; i < repeat; ++i) {
            const OpenOutcome outcome =
                openOne(io, base / ("repeat-" + std::to_string(i)), request);
            std::printf("%.3f %s\n", outcome.milliseconds, outcome.file.c_str());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvanel-open: %s\n", e.what());
        return 1;
    }
    return 0;
}
