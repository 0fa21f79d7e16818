// Arbitrary bytes from a client, through the whole request path of the
// loopback server: the connection, the request parser, the CORS middleware,
// the router and both route handlers, over a real socket pair. Whatever
// arrives, the server must answer only with well-formed status lines, never
// open a file without a MAC that the test's secret produces for the request's
// origin, and never crash, leak or hang.
// fuzz-links: korvanel_loopback korvanel_llhttp
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ChallengeHistory.h"
#include "FuzzSupport.h"
#include "HttpConnection.h"
#include "HttpRouter.h"
#include "LoopbackServer.h"
#include "OriginNorm.h"
#include "PairingMac.h"
#include "Text.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>

using namespace korvanel;

namespace {

// A pairing the fuzzer can find in the seeds: the secret is 32 bytes of "k".
constexpr std::string_view trusted = "https://app.example";
const std::string secret = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";

using korvanel::fuzz::require;

// The MAC that the test's secret gives for an origin and a challenge,
// computed here rather than by the code under test: lower-case hexadecimal
// HMAC-SHA256 over "v1\n<origin>\n<challenge>" keyed with the secret's bytes.
std::string secretsMac(const std::string& origin, const std::string& challenge) {
    const std::string key(32, 'k');
    const std::string data = "v1\n" + origin + "\n" + challenge;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    require(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
                 &length) != nullptr);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", mac[i]);
        hex.append(pair, 2);
    }
    return hex;
}

// What the server last asked the pairing check about, when the check said yes.
struct Pairing {
    std::string origin;
    std::string challenge;
    std::string mac;
};

struct Harness {
    asio::io_context context;
    std::shared_ptr<ChallengeHistory> history = std::make_shared<ChallengeHistory>(300.0, 256);
    std::shared_ptr<HttpRouter> router;
    std::optional<Pairing> passed;
    int opens = 0;

    Harness() {
        LoopbackServer server(
            0,
            [this](const std::string&, const std::string&, const std::string&,
                   const std::string& token, EditMode, const std::optional<std::string>& origin) {
                require(!token.empty());
                // Every open follows a pairing check that passed, for this
                // request's origin, with a MAC that the secret produces.
                require(passed.has_value());
                require(origin && OriginNorm::parse(*origin) == passed->origin);
                require(Text::asciiLower(passed->mac) ==
                        secretsMac(passed->origin, passed->challenge));
                passed.reset();
                ++opens;
            },
            [] {
                return LoopbackStatus{true, "Korvanel-Desk", "1.0", 0, 0};
            },
            [](const std::string& origin) { return OriginNorm::parse(origin) == trusted; },
            [](const std::string& origin, const std::string& challenge) {
                return PairingMac::macs({secret}, origin, challenge);
            },
            [this](const std::string& origin, const std::string& challenge,
                   const std::string& mac) {
                const bool valid = PairingMac::verify(mac, {secret}, origin, challenge);
                passed = valid ? std::optional(Pairing{origin, challenge, mac}) : std::nullopt;
                return valid;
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
