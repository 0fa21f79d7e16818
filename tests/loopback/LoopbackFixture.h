#pragma once

#include "Base64.h"
#include "ChallengeHistory.h"
#include "LoopbackServer.h"
#include "LoopbackWire.h"
#include "OriginTrust.h"
#include "PairingMac.h"
#include "Paths.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvanel::test {

// One open request as it reached `onOpen`.
struct OpenCall {
    std::string origin;
    std::string objectId;
    std::string filename;
    std::string token;
    EditMode mode;
    std::optional<std::string> askingOrigin;
};

// A loopback server on a free port of 127.0.0.1, wired the way the shell
// wires it: a real trust store in a temporary directory (one trusted origin
// with a pairing secret, one trusted origin without, one paired but
// untrusted origin), the pairing functions over it, a fresh challenge
// history, and an `onOpen` that records what it receives. The agent's log
// goes to a temporary cache directory.
class LoopbackFixture : public ::testing::Test {
  protected:
    static constexpr const char* trusted = "https://app.example";
    static constexpr const char* trustedWithoutSecrets = "https://plain.example";
    static constexpr const char* pairedButUntrusted = "https://paired.example";
    static constexpr const char* openBody =
        R"({"origin":"https://files.example","objectId":"123E4567-E89B-12D3-A456-426614174000",)"
        R"("filename":"report.docx","token":"  ticket-1 ","mode":"VIEW"})";

    void SetUp() override {
        previousCache_ = std::getenv("XDG_STATE_HOME")
                             ? std::optional<std::string>(std::getenv("XDG_STATE_HOME"))
                             : std::nullopt;
        ::setenv("XDG_STATE_HOME", cache_.path().c_str(), 1);
        trust_ = std::make_shared<OriginTrust>(trustDir_.path());
        trust_->allow(trusted);
        trust_->allow(trustedWithoutSecrets);
        trust_->addPairing(trusted, secret());
        trust_->addPairing(pairedButUntrusted, secret());
        history_ = std::make_shared<ChallengeHistory>(300.0, 256);
        server_ = makeServer(0);
        server_->setConnectionCount([this](std::size_t open) {
            {
                // One call per accept (one more open) or per close.
                std::lock_guard guard(connectionLock_);
                connections_.accepted += open > connections_.open ? 1 : 0;
                connections_.open = open;
            }
            connectionsChanged_.notify_all();
        });
        server_->start();
        const auto bound = server_->runTask()->waitUntilListening();
        ASSERT_TRUE(bound.has_value());
        port_ = *bound;
    }

    void TearDown() override {
        server_.reset();
        if (previousCache_) {
            ::setenv("XDG_STATE_HOME", previousCache_->c_str(), 1);
        } else {
            ::unsetenv("XDG_STATE_HOME");
        }
    }

    std::unique_ptr<LoopbackServer> makeServer(std::uint16_t port,
                                               LoopbackServer::Status status = defaultStatus) {
        auto trust = trust_;
        return std::make_unique<LoopbackServer>(
            port,
            [this](const std::string& origin, const std::string& objectId,
                   const std::string& filename, const std::string& token, EditMode mode,
                   const std::optional<std::string>& askingOrigin) {
                std::lock_guard guard(openLock_);
                opens_.push_back({origin, objectId, filename, token, mode, askingOrigin});
            },
            std::move(status),
            [trust](const std::string& origin) { return trust->isAllowed(origin); },
            [trust](const std::string& origin, const std::string& challenge) {
                return PairingMac::macs(trust->pairings(origin), origin, challenge);
            },
            [trust](const std::string& origin, const std::string& challenge,
                    const std::string& mac) {
                return PairingMac::verify(mac, trust->pairings(origin), origin, challenge);
            },
            history_);
    }

    static LoopbackStatus defaultStatus() { return {true, "Korvanel-Desk", "1.0", 3, 1}; }

    static std::string secret() { return Base64::encode("0123456789abcdef0123456789abcdef"); }

    // A challenge never used before in this process: 18 bytes, 24 characters.
    static std::string freshChallenge() {
        static std::atomic<int> counter{0};
        return Base64::encode("challenge-" + std::to_string(100000 + counter++) + "-x");
    }

    static std::string macFor(const std::string& challenge,
                              const std::string& normalOrigin = trusted) {
        return *PairingMac::hexMac(secret(), normalOrigin, challenge);
    }

    // A `POST /open` with the three headers; `mac` is sent as given.
    static std::string openRequest(const std::string& origin, const std::string& challenge,
                                   const std::string& mac, std::string_view body = openBody,
                                   bool close = true) {
        return request("POST", "/open",
                       {{"Origin", origin},
                        {"Content-Type", "application/json"},
                        {"X-Korvanel-Desk-Challenge", challenge},
                        {"X-Korvanel-Desk-Mac", mac}},
                       body, close);
    }

    // The connections of the fixture's server: open now, accepted so far.
    struct Connections {
        std::size_t open = 0;
        std::size_t accepted = 0;
    };
    // Waits until the server's connections satisfy `holds`, woken by the
    // server as they change; a fail-safe bound ends the wait. Returns whether
    // they did.
    template <typename Holds> bool waitForConnections(Holds holds) {
        std::unique_lock guard(connectionLock_);
        return connectionsChanged_.wait_for(guard, std::chrono::seconds(60),
                                            [&] { return holds(connections_); });
    }
    Connections connections() {
        std::lock_guard guard(connectionLock_);
        return connections_;
    }

    std::vector<OpenCall> opens() const {
        std::lock_guard guard(openLock_);
        return opens_;
    }

    // The agent's log file, empty when nothing was logged.
    std::string deskLog() const {
        const auto file = cache_.path() / "korvanel-desk" / "desk.log";
        return std::filesystem::exists(file) ? readFile(file) : std::string();
    }

    TempDir cache_;
    TempDir trustDir_;
    std::optional<std::string> previousCache_;
    std::shared_ptr<OriginTrust> trust_;
    std::shared_ptr<ChallengeHistory> history_;
    std::unique_ptr<LoopbackServer> server_;
    std::uint16_t port_ = 0;
    mutable std::mutex openLock_;
    std::vector<OpenCall> opens_;
    std::mutex connectionLock_;
    std::condition_variable connectionsChanged_;
    Connections connections_;
};

} // namespace korvanel::test
