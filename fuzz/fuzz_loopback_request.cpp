// Arbitrary bytes from a client, through the whole request path of the
// loopback server: the connection, the request parser, the CORS middleware,
// the router and both route handlers, over a real socket pair. Whatever
// arrives, the server must answer only with well-formed status lines, never
// open a file without a valid MAC, and never crash, leak or hang.
// fuzz-links: korvanel_loopback korvanel_llhttp
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ChallengeHistory.h"
#include "HttpConnection.h"
#include "HttpRouter.h"
#include "LoopbackServer.h"
#include "OriginNorm.h"
#include "PairingMac.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

using namespace korvanel;

namespace {

// A pairing the fuzzer can find in the seeds: the secret is 32 bytes of "k".
constexpr std::string_view trusted = "https://app.example";
const std::string secret = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

struct Harness {
    asio::io_context context;
    std::shared_ptr<ChallengeHistory> history = std::make_shared<ChallengeHistory>(300.0, 256);
    std::shared_ptr<HttpRouter> router;
    int opens = 0;

    Harness() {
        LoopbackServer server(
            0,
            [this](const std::string&, const std::string&, const std::string&,
                   const std::string& token, EditMode, const std::optional<std::string>&) {
                require(!token.empty());
                ++opens;
            },
            [] {
                return LoopbackStatus{true, "Korvanel-Desk", "1.0", 0, 0};
            },
            [](const std::string& origin) { return OriginNorm::parse(origin) == trusted; },
            [](const std::string& origin, const std::string& challenge) {
                return PairingMac::macs({secret}, origin, challenge);
            },
            [](const std::string& origin, const std::string& challenge, const std::string& mac) {
                return PairingMac::verify(mac, {secret}, origin, challenge);
            },
            history);
        router = server.makeRouter();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    asio::local::stream_protocol::socket client(harness.context);
    asio::local::stream_protocol::socket server(harness.context);
    asio::local::connect_pair(client, server);

    auto connection =
        std::make_shared<HttpConnection>(HttpConnection::Socket(std::move(server)), harness.router,
                                         HttpConnection::Limits{}, [](std::string_view) {});
    asio::co_spawn(harness.context, HttpConnection::serve(connection), asio::detached);
    connection.reset();

    // The client writes everything, says it is done, and reads to the end.
    const std::string input(reinterpret_cast<const char*>(data), size);
    asio::async_write(client, asio::buffer(input), [&](std::error_code, std::size_t) {
        std::error_code ignored;
        client.shutdown(asio::socket_base::shutdown_send, ignored);
    });
    std::string output;
    auto sink = asio::dynamic_buffer(output);
    asio::async_read(client, sink, [](std::error_code, std::size_t) {});
    harness.context.run();
    harness.context.restart();

    require(output.empty() || output.rfind("HTTP/1.1 ", 0) == 0);
    return 0;
}
