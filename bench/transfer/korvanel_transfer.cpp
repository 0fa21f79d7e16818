// Usage: korvanel-transfer get URL DESTINATION
//        korvanel-transfer put URL SOURCE
// Runs one LocalEditClient download or upload, without a ticket, and exits 0
// on success; on failure it prints the error and exits 1.
#include "CurlHTTP.h"
#include "LocalEditClient.h"
#include "Posix.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstdio>
#include <exception>
#include <string>

using namespace korvanel;

namespace {

asio::awaitable<void> transfer(const LocalEditClient& client, std::string mode, std::string url,
                               std::string file) {
    if (mode == "get") {
        co_await client.get(url, std::nullopt, file);
        // The transport flushes the bytes but leaves the folder to its caller,
        // which the agent's next record save flushes; so does this program,
        // as the durable peer does.
        Posix::flushDirectory(std::filesystem::path(file).parent_path());
    } else {
        co_await client.put(url, std::nullopt, "bench-lock", file);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4 || (std::string(argv[1]) != "get" && std::string(argv[1]) != "put")) {
        std::fprintf(stderr, "usage: korvanel-transfer get|put URL FILE\n");
        return 2;
    }
    asio::io_context io;
    const LocalEditClient client(std::make_shared<CurlHTTP>());
    std::exception_ptr error;
    asio::co_spawn(io, transfer(client, argv[1], argv[2], argv[3]),
                   [&error](std::exception_ptr e) { error = e; });
    io.run();
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "korvanel-transfer: %s\n", e.what());
        }
        return 1;
    }
    return 0;
}
