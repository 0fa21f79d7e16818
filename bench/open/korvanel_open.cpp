// Usage: korvanel-open ORIGIN OBJECT_ID TICKET
// Opens the server file for editing with SessionEngine::handleLaunch, as the
// agent does for an open request: a new session under $XDG_STATE_HOME, the
// lock, then the download. Prints the milliseconds that handleLaunch took
// (from the call to its result, the engine already running) and the working
// file's path, and exits 0; on failure prints the error and exits 1.
#include "CurlHTTP.h"
#include "LaunchRequest.h"
#include "LocalEditClient.h"
#include "SessionEngine.h"
#include "SessionStore.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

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

asio::awaitable<OpenOutcome> openOnce(SessionEngine& engine, LaunchRequest request) {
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
        SessionEngine engine(SessionStore(), LocalEditClient(std::make_shared<CurlHTTP>()),
                             io.get_executor());
        LaunchRequest request;
        request.mode = EditMode::edit;
        request.locator = FileLocator::make(argv[1], argv[2], "bench.bin");
        request.token = argv[3];
        std::exception_ptr error;
        OpenOutcome outcome;
        asio::co_spawn(io, openOnce(engine, request), [&](std::exception_ptr e, OpenOutcome result) {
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
