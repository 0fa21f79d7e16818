// Usage: korvanel-open ORIGIN OBJECT_ID TICKET
// Opens the server file for editing with SessionEngine::handleLaunch, as the
// agent does for an open request: a new session under $XDG_STATE_HOME, the
// lock, then the download. Prints the milliseconds that handleLaunch took
// (from the call to its result, the engine and its transport already
// running) and the working file's path, and exits 0; on failure prints the
// error and exits 1.
#include "CurlHTTP.h"
#include "LaunchRequest.h"
#include "LocalEditClient.h"
#include "SessionEngine.h"
#include "SessionStore.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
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

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: korvanel-open ORIGIN OBJECT_ID TICKET\n");
        return 2;
    }
    try {
        asio::io_context io;
        const LocalEditClient client(std::make_shared<CurlHTTP>());
        SessionEngine engine(SessionStore(), client, io.get_executor());
        LaunchRequest request;
        request.mode = EditMode::edit;
        request.locator = FileLocator::make(argv[1], argv[2], "bench.bin");
        request.token = argv[3];
        std::exception_ptr error;
        OpenOutcome outcome;
        const unsigned short port = closedPort(io);
        asio::co_spawn(io, openOnce(engine, request, client, port),
                       [&](std::exception_ptr e, OpenOutcome result) {
                           error = e;
                           outcome = std::move(result);
                       });
        io.run();
        if (error) {
            std::rethrow_exception(error);
        }
        std::printf("%.3f %s\n", outcome.milliseconds, outcome.file.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "korvanel-open: %s\n", e.what());
        return 1;
    }
    return 0;
}
