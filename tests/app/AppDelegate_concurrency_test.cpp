#include "AppHarness.h"

#include "Base64.h"
#include "OriginTrust.h"
#include "PairingMac.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

namespace korvanel::test {
namespace {

// Open requests arrive on the loopback workers from several pages at once
// while pages poll the status; saves then come from the watcher thread. All
// of it must end on the main thread in a consistent state.
class AppConcurrency : public AppFixture {};

TEST_F(AppConcurrency, parallelOpensStatusPollsAndSavesSettleConsistently) {
    const std::string secret = Base64::encode(std::string(32, 'c'));
    {
        OriginTrust trust(std::nullopt);
        trust.allow(server().origin());
        trust.addPairing(server().origin(), secret);
    }
    launch();
    const std::uint16_t port = loopbackPort();
    const std::string ticket = server().issueTicket("alice");

    constexpr int pages = 3;
    constexpr int filesPerPage = 2;
    std::vector<std::string> ids;
    for (int i = 0; i < pages * filesPerPage; ++i) {
        ids.push_back(SessionState::newSessionId());
        server().createFile(ids.back(), "file " + std::to_string(i));
    }

    std::atomic<int> challengeCounter = 0;
    std::atomic<int> refused = 0;
    auto openAll = [&](int page) {
        for (int k = 0; k < filesPerPage; ++k) {
            const int i = page * filesPerPage + k;
            const std::string challenge =
                Base64::encode("parallel-challenge-" + std::to_string(100 + challengeCounter++));
            const nlohmann::json body = {{"origin", server().origin()},
                                         {"objectId", ids[i]},
                                         {"filename", "f" + std::to_string(i) + ".txt"},
                                         {"token", ticket},
                                         {"mode", "edit"}};
            const std::string answer = roundTrip(
                port, request("POST", "/open",
                              {{"Origin", server().origin()},
                               {"Content-Type", "application/json"},
                               {"X-Korvanel-Desk-Challenge", challenge},
                               {"X-Korvanel-Desk-Mac",
                                *PairingMac::hexMac(secret, server().origin(), challenge)}},
                              body.dump()));
            refused += answer.starts_with("HTTP/1.1 200") ? 0 : 1;
        }
    };
    std::atomic<bool> polling = true;
    std::atomic<int> impossibleCounts = 0;
    std::thread poller([&] {
        while (polling) {
            const std::string answer =
                roundTrip(port, request("GET", "/status", {{"Origin", server().origin()}}));
            const auto status = nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
            const int open = status["open"];
            impossibleCounts += open < 0 || open > pages * filesPerPage ? 1 : 0;
        }
    });
    std::vector<std::thread> senders;
    for (int page = 0; page < pages; ++page)
        senders.emplace_back(openAll, page);
    for (auto& sender : senders)
        sender.join();
    EXPECT_EQ(refused, 0);

    const bool allOpened = waitTasks("open", pages * filesPerPage);
    polling = false;
    poller.join();
    ASSERT_TRUE(allOpened);
    EXPECT_EQ(impossibleCounts, 0);
    EXPECT_EQ(desktop.opened.size(), ids.size());
    EXPECT_EQ(app->liveStatus()->counts(), (LiveStatus::Counts{pages * filesPerPage, 0}));

    // Every file saved at once: the watchers report from their own thread.
    for (const auto& file : desktop.opened)
        std::ofstream(file, std::ios::trunc) << "saved " << file.filename().string();
    auto uploaded = [&] {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const auto content = server().control("GET", "files/" + ids[i])["content"];
            if (content != "saved f" + std::to_string(i) + ".txt")
                return false;
        }
        return true;
    };
    ASSERT_TRUE(waitTasks("change", pages * filesPerPage));
    ASSERT_TRUE(runUntil(uploaded));

    EXPECT_TRUE(app->applicationWillTerminate());
    for (const auto& id : ids) {
        EXPECT_TRUE(server().control("GET", "files/" + id)["lock"].is_null()) << id;
    }
}

} // namespace
} // namespace korvanel::test
