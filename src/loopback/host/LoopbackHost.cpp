// korvanel-loopback-host --port P --root DIR [--log-requests]
//
// Serves the agent's loopback API without the desktop, so that the wire can
// be tested from curl, raw sockets and a browser, and benchmarked. The trust
// store is read from the trust files in DIR; the challenge history keeps 300
// seconds and 256 entries; the status counts are 0 and 0. Every accepted open
// request is written to standard output as one JSON line. This host exists to
// show what arrived, so that line includes the request's ticket; the agent
// itself never writes a ticket anywhere.
//
// Prints "listening <port>" once bound (port 0 picks a free one) and exits
// with status 0 on SIGTERM or SIGINT after finishing the answers in flight.
// With --log-requests, the head of every request goes to standard error as
// one JSON line, the MAC header masked.

#include "ChallengeHistory.h"
#include "DeskVersion.h"
#include "HttpFieldName.h"
#include "LoopbackServer.h"
#include "OriginTrust.h"
#include "PairingMac.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

namespace {

struct Arguments {
    std::uint16_t port = 0;
    std::string root;
    bool logRequests = false;
};

std::optional<Arguments> parseArguments(int argc, char** argv) {
    Arguments arguments;
    bool havePort = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if (option == "--log-requests") {
            arguments.logRequests = true;
        } else if (option == "--port" && i + 1 < argc) {
            const std::string_view text = argv[++i];
            unsigned value = 0;
            const auto [end, error] =
                std::from_chars(text.data(), text.data() + text.size(), value);
            if (error != std::errc() || end != text.data() + text.size() || value > 65535) {
                return std::nullopt;
            }
            arguments.port = static_cast<std::uint16_t>(value);
            havePort = true;
        } else if (option == "--root" && i + 1 < argc) {
            arguments.root = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    if (!havePort || arguments.root.empty()) {
        return std::nullopt;
    }
    return arguments;
}

std::mutex outputLock;

void writeText(std::FILE* stream, const std::string& text) {
    std::lock_guard guard(outputLock);
    std::fprintf(stream, "%s\n", text.c_str());
    std::fflush(stream);
}

void writeLine(std::FILE* stream, const nlohmann::json& line) {
    writeText(stream, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void logRequest(const korvanel::HttpRequest& request) {
    nlohmann::json fields = nlohmann::json::array();
    for (const auto& [name, value] : request.fields()) {
        const bool secret =
            korvanel::HttpFieldName::equal(name, korvanel::LoopbackServer::macHeader);
        fields.push_back({name, secret ? std::string("(masked)") : value});
    }
    writeLine(stderr,
              {{"method", request.method()}, {"target", request.target()}, {"fields", fields}});
}

} // namespace

int main(int argc, char** argv) {
    using namespace korvanel;
    const auto arguments = parseArguments(argc, argv);
    if (!arguments) {
        std::fprintf(stderr,
                     "usage: korvanel-loopback-host --port P --root DIR [--log-requests]\n");
        return 2;
    }
    OriginTrust trust(std::filesystem::path(arguments->root));
    auto history = std::make_shared<ChallengeHistory>(300.0, 256);

    LoopbackServer server(
        arguments->port,
        [](const std::string& origin, const std::string& objectId, const std::string& filename,
           const std::string& token, EditMode mode,
           const std::optional<std::string>& askingOrigin) {
            writeLine(stdout, {{"origin", origin},
                               {"objectId", objectId},
                               {"filename", filename},
                               {"token", token},
                               {"mode", editModeText(mode)},
                               {"askingOrigin", askingOrigin ? nlohmann::json(*askingOrigin)
                                                             : nlohmann::json(nullptr)}});
        },
        [] {
            return LoopbackStatus{true, "Korvanel-Desk", DeskVersion::shortVersion(), 0, 0};
        },
        [&trust](const std::string& origin) { return trust.isAllowed(origin); },
        [&trust](const std::string& origin, const std::string& challenge) {
            return PairingMac::macs(trust.pairings(origin), origin, challenge);
        },
        [&trust](const std::string& origin, const std::string& challenge, const std::string& mac) {
            return PairingMac::verify(mac, trust.pairings(origin), origin, challenge);
        },
        history);
    if (arguments->logRequests) {
        server.setRequestLog(&logRequest);
    }
    server.start();
    const auto service = server.runTask();
    const auto port = service->waitUntilListening();
    if (!port) {
        std::fprintf(stderr, "korvanel-loopback-host: cannot listen on port %u: %s\n",
                     static_cast<unsigned>(arguments->port),
                     service->wait().error.message().c_str());
        return 1;
    }
    writeText(stdout, "listening " + std::to_string(*port));
    service->wait();
    return 0;
}
