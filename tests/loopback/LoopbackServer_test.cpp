#include "LoopbackFixture.h"

#include "PairingMac.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace korvanel::test {
namespace {

using LoopbackServerTest = LoopbackFixture;

// The body of an answer read to its end: what follows the blank line.
nlohmann::json bodyOf(const std::string& answer) {
    return nlohmann::json::parse(answer.substr(answer.find("\r\n\r\n") + 4));
}

std::string headOf(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n\r\n"));
}

TEST_F(LoopbackServerTest, StatusRefusesMissingMalformedAndUntrustedOrigins) {
    struct Case {
        std::optional<std::string> origin;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, jsonAnswer("403 Forbidden", R"({"ok":false})")},
        {"null", jsonAnswer("403 Forbidden", R"({"ok":false})")},
        {"app.example", jsonAnswer("403 Forbidden", R"({"ok":false})")},
        {"https://", jsonAnswer("403 Forbidden", R"({"ok":false})")},
        // Well formed but untrusted: the page may read the refusal, and the
        // origin is echoed exactly as sent.
        {"https://Evil.example:443",
         jsonAnswer("403 Forbidden", R"({"ok":false})", "https://Evil.example:443")},
        {"https://paired.example",
         jsonAnswer("403 Forbidden", R"({"ok":false})", "https://paired.example")},
    };
    for (const Case& c : cases) {
        Fields fields;
        if (c.origin) {
            fields.emplace_back("Origin", *c.origin);
        }
        EXPECT_EQ(roundTrip(port_, request("GET", "/status", fields)), c.expected)
            << "Origin: " << c.origin.value_or("(none)");
    }
}

TEST_F(LoopbackServerTest, StatusAnswersTrustedOriginsWithTheFiveMembers) {
    const std::string origin = "https://APP.example:443";
    const std::string answer = roundTrip(port_, request("GET", "/status", {{"Origin", origin}}));
    const std::string body = nlohmann::json(bodyOf(answer)).dump();
    EXPECT_EQ(answer, jsonAnswer("200 OK", body, origin));
    EXPECT_EQ(bodyOf(answer),
              nlohmann::json::parse(
                  R"({"ok":true,"name":"Korvanel-Desk","version":"1.0","open":3,"recovery":1})"));
}

TEST_F(LoopbackServerTest, StatusProvesThePairingForAValidChallengeOnly) {
    const std::string challenge = freshChallenge();
    struct Case {
        std::string origin;
        std::string query;
        std::optional<nlohmann::json> macs;
    };
    const std::vector<Case> cases = {
        {"https://APP.example", "?c=" + challenge, nlohmann::json::array({macFor(challenge)})},
        // Percent-encoded and surrounded by blanks: decoded, then trimmed.
        {trusted, "?x=1&c=%20" + challenge + "%20", nlohmann::json::array({macFor(challenge)})},
        {trustedWithoutSecrets, "?c=" + challenge, nlohmann::json::array()},
        // 20 Base64url characters decode to 15 bytes: too short.
        {trusted, "?c=AAAAAAAAAAAAAAAAAAAA", std::nullopt},
        {trusted, "?c=not*base64*at*all*!", std::nullopt},
        {trusted, "?c=", std::nullopt},
        {trusted, "?d=" + challenge, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string answer =
            roundTrip(port_, request("GET", "/status" + c.query, {{"Origin", c.origin}}));
        ASSERT_EQ(headOf(answer).substr(0, 15), "HTTP/1.1 200 OK") << c.query;
        const auto body = bodyOf(answer);
        if (c.macs) {
            EXPECT_EQ(body.at("macs"), *c.macs) << c.origin << c.query;
            EXPECT_EQ(body.size(), 6U);
        } else {
            EXPECT_FALSE(body.contains("macs")) << c.query;
            EXPECT_EQ(body.size(), 5U);
        }
    }
    // Proving the pairing does not use the challenge up.
    const std::string open = roundTrip(port_, openRequest(trusted, challenge, macFor(challenge)));
    EXPECT_EQ(open, jsonAnswer("200 OK", R"({"ok":true})", trusted));
}

TEST_F(LoopbackServerTest, StatusFallsBackToOkWhenTheAnswerCannotBeSerialised) {
    // A name that is not UTF-8 cannot be written as JSON.
    auto server = makeServer(0, [] { return LoopbackStatus{true, "bad \xff name", "1.0", 0, 0}; });
    server->start();
    const auto port = server->runTask()->waitUntilListening();
    ASSERT_TRUE(port);
    EXPECT_EQ(roundTrip(*port, request("GET", "/status", {{"Origin", trusted}})),
              jsonAnswer("200 OK", R"({"ok":true})", trusted));
}

TEST_F(LoopbackServerTest, OpenRefusesEveryFaultyRequestWithoutOpening) {
    const std::string c = freshChallenge();
    const std::string good = macFor(c);
    const std::string refusedNoCors = jsonAnswer("403 Forbidden", R"({"ok":false})");
    const std::string unauthorized = jsonAnswer("401 Unauthorized", R"({"ok":false})", trusted);
    struct Case {
        std::string name;
        std::string request;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no origin",
         request("POST", "/open", {{"X-Korvanel-Desk-Challenge", c}, {"X-Korvanel-Desk-Mac", good}},
                 openBody),
         refusedNoCors},
        {"untrusted origin with a valid MAC",
         openRequest(pairedButUntrusted, c, macFor(c, pairedButUntrusted)), refusedNoCors},
        {"malformed origin", openRequest("null", c, good), refusedNoCors},
        {"no challenge",
         request("POST", "/open", {{"Origin", trusted}, {"X-Korvanel-Desk-Mac", good}}, openBody),
         unauthorized},
        {"challenge of 15 bytes",
         openRequest(trusted, "AAAAAAAAAAAAAAAAAAAA", macFor("AAAAAAAAAAAAAAAAAAAA")),
         unauthorized},
        {"challenge not Base64", openRequest(trusted, "!!!!!!!!!!!!!!!!!!!!!!!!", good),
         unauthorized},
        {"no MAC",
         request("POST", "/open", {{"Origin", trusted}, {"X-Korvanel-Desk-Challenge", c}},
                 openBody),
         unauthorized},
        {"empty MAC", openRequest(trusted, c, ""), unauthorized},
        {"blank MAC", openRequest(trusted, c, "\xC2\xA0\xC2\xA0"), unauthorized},
        {"wrong MAC", openRequest(trusted, c, macFor(freshChallenge())), unauthorized},
        {"MAC one digit short", openRequest(trusted, c, good.substr(1)), unauthorized},
        {"MAC for another origin", openRequest(trusted, c, macFor(c, "https://other.example")),
         unauthorized},
        {"origin without secrets",
         openRequest(trustedWithoutSecrets, c, macFor(c, trustedWithoutSecrets)),
         jsonAnswer("401 Unauthorized", R"({"ok":false})", trustedWithoutSecrets)},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(roundTrip(port_, test.request), test.expected) << test.name;
    }
    EXPECT_TRUE(opens().empty());
    // None of the refusals used the challenge up.
    EXPECT_EQ(roundTrip(port_, openRequest(trusted, c, good)),
              jsonAnswer("200 OK", R"({"ok":true})", trusted));
}

TEST_F(LoopbackServerTest, OpenAcceptsAValidRequestOnceAndHandsItOn) {
    const std::string c = freshChallenge();
    const std::string origin = "https://App.Example";
    EXPECT_EQ(roundTrip(port_, openRequest(origin, c, macFor(c))),
              jsonAnswer("200 OK", R"({"ok":true})", origin));
    // The same challenge again, with a correct MAC: a replay.
    EXPECT_EQ(roundTrip(port_, openRequest(origin, c, macFor(c))),
              jsonAnswer("401 Unauthorized", R"({"ok":false})", origin));

    const auto calls = opens();
    ASSERT_EQ(calls.size(), 1U);
    EXPECT_EQ(calls[0].origin, "https://files.example");
    EXPECT_EQ(calls[0].objectId, "123e4567-e89b-12d3-a456-426614174000");
    EXPECT_EQ(calls[0].filename, "report.docx");
    EXPECT_EQ(calls[0].token, "ticket-1");
    EXPECT_EQ(calls[0].mode, EditMode::view);
    // The asking origin is the header as sent, not its normal form.
    EXPECT_EQ(calls[0].askingOrigin, origin);
}

TEST_F(LoopbackServerTest, OpenAcceptsMacsWithBlanksAroundAndInUpperCase) {
    for (const auto& [prefix, suffix, upper] :
         std::vector<std::tuple<std::string, std::string, bool>>{
             {"   ", "\t ", false}, {"", "", true}, {"\xC2\xA0", "\xE2\x80\x83", true}}) {
        const std::string c = freshChallenge();
        std::string mac = macFor(c);
        if (upper) {
            for (char& ch : mac) {
                ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            }
        }
        EXPECT_EQ(roundTrip(port_, openRequest(trusted, c, prefix + mac + suffix)),
                  jsonAnswer("200 OK", R"({"ok":true})", trusted))
            << "MAC [" << prefix << mac << suffix << "]";
    }
    EXPECT_EQ(opens().size(), 3U);
}

TEST_F(LoopbackServerTest, AMalformedBodyUsesTheChallengeUp) {
    const std::string c = freshChallenge();
    const std::string bad = R"({"origin":"https://files.example","objectId":42})";
    EXPECT_EQ(roundTrip(port_, openRequest(trusted, c, macFor(c), bad)),
              jsonAnswer("400 Bad Request", R"({"ok":false})", trusted));
    EXPECT_EQ(roundTrip(port_, openRequest(trusted, c, macFor(c))),
              jsonAnswer("401 Unauthorized", R"({"ok":false})", trusted));
    EXPECT_TRUE(opens().empty());

    for (const std::string& body : {std::string("not json"), std::string(R"({"origin":1})"),
                                    std::string(R"([1,2])"), std::string()}) {
        const std::string fresh = freshChallenge();
        EXPECT_EQ(roundTrip(port_, openRequest(trusted, fresh, macFor(fresh), body)),
                  jsonAnswer("400 Bad Request", R"({"ok":false})", trusted))
            << body;
    }
}

TEST_F(LoopbackServerTest, OpenReadsBodiesUpTo65536Bytes) {
    // A valid request padded with blanks to exactly the limit.
    std::string body = openBody;
    body.append(65536 - body.size(), ' ');
    const std::string c1 = freshChallenge();
    EXPECT_EQ(roundTrip(port_, openRequest(trusted, c1, macFor(c1), body)),
              jsonAnswer("200 OK", R"({"ok":true})", trusted));

    // One byte more is the HTTP layer's refusal, without CORS, and the
    // request never reaches onOpen.
    body.push_back(' ');
    const std::string c2 = freshChallenge();
    EXPECT_EQ(roundTrip(port_, openRequest(trusted, c2, macFor(c2), body)),
              emptyAnswer("413 Content Too Large"));

    // The same with a chunked body, whose size is only known as it arrives.
    const std::string c3 = freshChallenge();
    std::string chunked =
        "POST /open HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(trusted) +
        "\r\nX-Korvanel-Desk-Challenge: " + c3 + "\r\nX-Korvanel-Desk-Mac: " + macFor(c3) +
        "\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 65; ++i) {
        chunked += "400\r\n" + std::string(1024, ' ') + "\r\n";
    }
    chunked += "0\r\n\r\n";
    EXPECT_EQ(roundTrip(port_, chunked), emptyAnswer("413 Content Too Large"));
    EXPECT_EQ(opens().size(), 1U);
}

TEST_F(LoopbackServerTest, OpenJudgesTheHeadBeforeTheBodyArrives) {
    // Only the head is sent, announcing a large body: the refusal comes
    // without waiting for it.
    const std::string c = freshChallenge();
    const std::string head =
        "POST /open HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(trusted) +
        "\r\nX-Korvanel-Desk-Challenge: " + c +
        "\r\nX-Korvanel-Desk-Mac: " + macFor(freshChallenge()) +
        "\r\nContent-Length: 10000000\r\n\r\n";
    RawConnection connection(port_);
    connection.send(head);
    EXPECT_EQ(connection.readToEnd(),
              jsonAnswer("401 Unauthorized", R"({"ok":false})", trusted, true));

    // An authorised head announcing more than the limit is refused at once.
    const std::string c2 = freshChallenge();
    RawConnection second(port_);
    second.send("POST /open HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + std::string(trusted) +
                "\r\nX-Korvanel-Desk-Challenge: " + c2 + "\r\nX-Korvanel-Desk-Mac: " + macFor(c2) +
                "\r\nContent-Length: 65537\r\n\r\n");
    EXPECT_EQ(second.readToEnd(), emptyAnswer("413 Content Too Large"));
}

TEST_F(LoopbackServerTest, PreflightsFollowTheStatusAndTrustedPolicies) {
    struct Case {
        std::string path;
        std::optional<std::string> origin;
        bool granted;
    };
    const std::vector<Case> cases = {
        {"/status", "https://APP.example:443", true},
        {"/status", "https://stranger.example", true},
        {"/status", std::nullopt, false},
        {"/status", "null", false},
        {"/status", "not an origin", false},
        {"/open", trusted, true},
        {"/open", "https://stranger.example", false},
        {"/open", pairedButUntrusted, false},
        {"/open", std::nullopt, false},
        {"/open", "null", false},
        {"/nowhere", trusted, true},
        {"/nowhere", "https://stranger.example", false},
        {"/nowhere", std::nullopt, false},
        {"/status/", "https://stranger.example", false},
        {"/status?c=1", "https://stranger.example", true},
    };
    for (const Case& c : cases) {
        Fields fields = {{"Access-Control-Request-Method", "POST"},
                         {"Access-Control-Request-Headers", "x-korvanel-desk-mac"},
                         {"Access-Control-Request-Private-Network", "true"}};
        if (c.origin) {
            fields.emplace_back("Origin", *c.origin);
        }
        const std::string expected =
            c.granted ? emptyAnswer("204 No Content", *c.origin) : emptyAnswer("403 Forbidden");
        EXPECT_EQ(roundTrip(port_, request("OPTIONS", c.path, fields)), expected)
            << c.path << " from " << c.origin.value_or("(none)");
    }
}

TEST_F(LoopbackServerTest, UnroutedRequestsGetTheLayersAnswersWithoutCors) {
    const Fields fields = {{"Origin", trusted}};
    EXPECT_EQ(roundTrip(port_, request("GET", "/nowhere", fields)), emptyAnswer("404 Not Found"));
    EXPECT_EQ(roundTrip(port_, request("GET", "/open", fields)),
              emptyAnswer("405 Method Not Allowed", {}, true, "Allow: POST\r\n"));
    EXPECT_EQ(roundTrip(port_, request("POST", "/status", fields, "{}")),
              emptyAnswer("405 Method Not Allowed", {}, true, "Allow: GET\r\n"));
    EXPECT_EQ(roundTrip(port_, request("HEAD", "/status", fields)),
              emptyAnswer("405 Method Not Allowed", {}, true, "Allow: GET\r\n"));
}

TEST_F(LoopbackServerTest, ASecondStartCancelsTheFirstWithoutALogLine) {
    // On a fixed port, the second service must find it free again.
    const std::uint16_t fixed = port_;
    server_ = makeServer(fixed);
    server_->start();
    ASSERT_EQ(server_->runTask()->waitUntilListening(), fixed);
    const auto first = server_->runTask();
    server_->start();
    EXPECT_EQ(first->wait().cancelled, true);
    EXPECT_FALSE(first->wait().error);
    ASSERT_EQ(server_->runTask()->waitUntilListening(), fixed);
    EXPECT_EQ(roundTrip(fixed, request("GET", "/status", {{"Origin", trusted}})).substr(0, 15),
              "HTTP/1.1 200 OK");
    server_.reset();
    EXPECT_EQ(deskLog().find("loopback bind failed"), std::string::npos) << deskLog();
}

TEST_F(LoopbackServerTest, ATakenPortIsLoggedAndTheProcessGoesOn) {
    // Another listener holds a port on 127.0.0.1.
    asio::io_context context;
    asio::ip::tcp::acceptor other(context, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t taken = other.local_endpoint().port();

    auto server = makeServer(taken);
    server->start();
    EXPECT_FALSE(server->runTask()->waitUntilListening());
    const auto outcome = server->runTask()->wait();
    EXPECT_EQ(outcome.error.value(), EADDRINUSE) << outcome.error.message();
    const std::string log = deskLog();
    EXPECT_NE(log.find(" loopback bind failed: Address already in use\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("loopback bind failed"), log.rfind("loopback bind failed"));

    // The rest keeps working: the other server still answers.
    EXPECT_EQ(roundTrip(port_, request("GET", "/status", {{"Origin", trusted}})).substr(0, 15),
              "HTTP/1.1 200 OK");
}

} // namespace
} // namespace korvanel::test
