/*
 * Tests how OriginGate decides whether an enrolling site or a file-open request may proceed, using
 * a live development server and an OriginTrust store kept in a temporary directory. Each test sets
 * XDG_STATE_HOME to a path in that directory and builds the trust store plus a FileLocator for one
 * object on the server. It then calls evaluateSite, or evaluate, which fetches and verifies the
 * server's signed origin document before the trust lists are consulted. Results are compared as
 * allow or prompt values, or as the HelperError thrown; configFetches counts origin requests in
 * the server log to show whether a fetch happened.
 */
#include "OriginGate.h"

#include "AwaitFor.h"
#include "ConfigSignature.h"
#include "CurlHTTP.h"
#include "DevServer.h"
#include "HelperError.h"
#include "TempDir.h"
#include "TransportError.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

using korvanel::FileLocator;
using korvanel::HelperError;
using korvanel::OriginEvaluate;
using korvanel::OriginGate;
using korvanel::OriginTrust;
using korvanel::SiteEvaluate;
using namespace std::chrono_literals;

namespace {

// The object id behind the fixture's single locator.
const char* const objectId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// 2025-03-04T05:06:07Z, the issue time the server is told to sign in the
// tests that fix the gate's clock.
const auto t0 = std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + 5h + 6min + 7s;
// The text form of t0, sent to the server as the issued_at value to sign, so the document's issue
// time equals t0 exactly.
const std::string t0Text = "2025-03-04T05:06:07Z";

// The HelperError thrown by `call`, or a failure when it throws nothing or
// something else.
template <typename Call> HelperError helperErrorOf(Call&& call) {
    // Exceptions of any type other than HelperError propagate and fail the test.
    try {
        call();
    } catch (const HelperError& error) {
        return error;
    }
    ADD_FAILURE() << "no HelperError was thrown";
    return HelperError::io("nothing thrown");
}

class OriginGateTest : public testing::Test {
  protected:
    void SetUp() override {
        // Skipped when the build's configuration key differs from the development server's,
        // because no document the server signs could then verify.
        if (!korvanel::ConfigSignature::usesDevelopmentKey()) {
            GTEST_SKIP() << "the agent is built with another configuration key than the "
                            "development server's";
        }
        ::setenv("XDG_STATE_HOME", (tmp / "cache").c_str(), 1);
        // The trust store is built here rather than at construction so it comes after the skip
        // check and the environment change.
        trust.emplace(tmp / "trust");
        // evaluate judges this locator's origin, the dev server's, unless an asking page is given.
        locator = FileLocator::make(server.origin(), objectId, "report.txt");
    }
    // Unset so that later tests do not inherit a path into this test's directory.
    void TearDown() override { ::unsetenv("XDG_STATE_HOME"); }

    // The gate with the system clock, or with a fixed one.
    OriginGate gate(std::optional<std::chrono::system_clock::time_point> fixed = std::nullopt) {
        // The fixed time is captured by value, so every evaluation under this gate sees the same
        // time; without one, the gate reads the system clock.
        if (fixed) {
            return OriginGate(*trust, client, [t = *fixed] { return t; });
        }
        return OriginGate(*trust, client);
    }

    OriginEvaluate evaluate(const OriginGate& g, const FileLocator& l,
                            std::optional<std::string> asking = std::nullopt) {
        return korvanel::test::awaitFor(io, g.evaluate(l, std::move(asking)));
    }

    HelperError refusal(const OriginGate& g, std::optional<std::string> asking = std::nullopt) {
        return helperErrorOf([&] { evaluate(g, locator, std::move(asking)); });
    }

    // How many origin documents the server has been asked for.
    size_t configFetches() {
        size_t count = 0;
        for (const auto& entry : server.logEntries()) {
            // Counts only requests for the origin document, ignoring any other logged paths.
            count += entry["path"] == "/local-edit/origin" ? 1 : 0;
        }
        return count;
    }

    void writeTrust(const std::string& name, const std::string& json) {
        korvanel::test::writeFile(tmp / "trust" / name, json);
        // Reloads so the file just written is read into the store that later gates use.
        trust->reload();
    }

    korvanel::test::TempDir tmp;
    korvanel::test::DevServer server;
    // The loop outlives the transport, whose transfers complete on it.
    asio::io_context io;
    korvanel::LocalEditClient client{std::make_shared<korvanel::CurlHTTP>()};
    std::optional<OriginTrust> trust;
    FileLocator locator;
};

TEST_F(OriginGateTest, AnEnrollingSiteIsAllowedPromptedOrRefused) {
    trust->allow("https://known.example");
    EXPECT_EQ(gate().evaluateSite(" HTTPS://Known.example:443/x "), SiteEvaluate::allow());
    EXPECT_EQ(gate().evaluateSite("https://new.example/"),
              SiteEvaluate::prompt("https://new.example"));
    EXPECT_EQ(gate().evaluateSite("http://localhost:8080"),
              SiteEvaluate::prompt("http://127.0.0.1:8080"));

    // With false as the second argument, an unknown site is denied instead of prompted.
    trust->setUserOrigins({"https://known.example"}, false);
    // An allowed site never depends on the prompt flag.
    EXPECT_EQ(gate().evaluateSite("https://known.example"), SiteEvaluate::allow());
    EXPECT_EQ(helperErrorOf([&] { gate().evaluateSite("https://new.example"); }),
              HelperError::originDenied("https://new.example"));
}

TEST_F(OriginGateTest, AnEnrollingSiteMustBeAnOriginAndSecure) {
    writeTrust("origins-pinned.json", R"({"origins":["http://plain.example"]})");
    // Text that is not an origin is denied, quoting the input as given, spaces included.
    EXPECT_EQ(helperErrorOf([&] { gate().evaluateSite(" not a site "); }),
              HelperError::originDenied(" not a site "));
    // Secure-origin rules come before any list: even a pinned plain-http site
    // is refused.
    EXPECT_EQ(helperErrorOf([&] { gate().evaluateSite("HTTP://Plain.example:80/"); }),
              HelperError::insecureOrigin("http://plain.example"));
}

TEST_F(OriginGateTest, AnOpenRequestWithoutAPageJudgesTheFileServer) {
    // An unknown file server prompts with the locator and the server's origin; once that origin is
    // allowed, the same request is allowed.
    EXPECT_EQ(evaluate(gate(), locator), OriginEvaluate::prompt(locator, server.origin()));
    trust->allow(server.origin());
    EXPECT_EQ(evaluate(gate(), locator), OriginEvaluate::allow(locator));
    // Every evaluation fetches and verifies a new document.
    EXPECT_EQ(configFetches(), 2u);
    for (const auto& entry : server.logEntries()) {
        EXPECT_EQ(entry["headers"]["user-agent"], "Korvanel-Desk/1.0");
        EXPECT_FALSE(entry["headers"].contains("authorization"));
    }
}

TEST_F(OriginGateTest, TheAskingPageIsJudgedUnderItsOwnOriginOnTheSameHost) {
    // Same host (the loopback spellings are one host), another port.
    EXPECT_EQ(evaluate(gate(), locator, "http://localhost:9"),
              OriginEvaluate::prompt(locator, "http://127.0.0.1:9"));
    // Allowing the page's origin is enough, even when the page is given in upper case, with spaces
    // and with a path.
    trust->allow("http://127.0.0.1:9");
    EXPECT_EQ(evaluate(gate(), locator, " HTTP://127.0.0.1:9/page "),
              OriginEvaluate::allow(locator));
    // The file server being trusted does not make another page trusted.
    trust->setUserOrigins({server.origin()}, false);
    // With prompts off and only the file server listed, the asking page's own origin is denied.
    EXPECT_EQ(refusal(gate(), "http://127.0.0.1:9"),
              HelperError::originDenied("http://127.0.0.1:9"));
}

TEST_F(OriginGateTest, ABadAskingPageIsRefusedAfterTheConfigurationIsVerified) {
    trust->allow("https://elsewhere.example");
    EXPECT_EQ(refusal(gate(), "no origin"), HelperError::originDenied("no origin"));
    EXPECT_EQ(refusal(gate(), "HTTP://Elsewhere.example:80/x"),
              HelperError::insecureOrigin("http://elsewhere.example"));
    // This page's normalized origin is allowed, yet it is still denied, because it is on a
    // different host from the file server.
    EXPECT_EQ(refusal(gate(), "https://Elsewhere.example/"),
              HelperError::originDenied("https://elsewhere.example"));
    // Each of these still fetched the configuration first.
    EXPECT_EQ(configFetches(), 3u);
}

TEST_F(OriginGateTest, AnInsecureFileServerIsRefusedBeforeAnyFetch) {
    FileLocator plain = locator;
    plain.origin = "http://files.example";
    trust->allow("http://files.example");
    // The locator is plain http on a host that is not loopback, so it is refused even though
    // trusted, and no document is fetched.
    EXPECT_EQ(helperErrorOf([&] { evaluate(gate(), plain); }),
              HelperError::insecureOrigin("http://files.example"));
    EXPECT_EQ(configFetches(), 0u);
}

TEST_F(OriginGateTest, AFailedFetchPassesThroughBeforeTheListsAreConsulted) {
    trust->setUserOrigins({server.origin()}, false);
    server.addFault({{"path", "/local-edit/origin"},
                     {"kind", "status"},
                     {"status", 404},
                     {"body", "no such thing"}});
    // Fetch errors surface as they are, although the server origin is listed: 404 keeps its body
    // and 401 becomes unauthorized.
    EXPECT_EQ(refusal(gate()), HelperError::http(404, "no such thing"));
    server.addFault({{"path", "/local-edit/origin"}, {"kind", "status"}, {"status", 401}});
    EXPECT_EQ(refusal(gate()), HelperError::unauthorized());
    // The client retries once on a fresh connection when a reused one is
    // closed without an answer, so the second attempt is closed as well.
    server.addFault({{"path", "/local-edit/origin"}, {"kind", "close"}, {"count", 2}});
    EXPECT_THROW(evaluate(gate(), locator), korvanel::TransportError);
}

TEST_F(OriginGateTest, AConfigurationThatDoesNotVerifyIsRefusedEvenForATrustedSite) {
    trust->allow(server.origin());
    // Each override lasts for one request. A bad signature, a base URL other than the server's,
    // and an issue time 40 seconds old all fail verification as unsignedConfig.
    const auto override = [&](nlohmann::json body) {
        body["count"] = 1;
        server.control("POST", "origin", body);
    };
    override({{"bad_signature", true}});
    EXPECT_EQ(refusal(gate()), HelperError::unsignedConfig());
    override({{"public_base_url", "https://files.example"}});
    EXPECT_EQ(refusal(gate()), HelperError::unsignedConfig());
    override({{"issued_at_offset_seconds", -40}});
    EXPECT_EQ(refusal(gate()), HelperError::unsignedConfig());
    server.addFault({{"path", "/local-edit/origin"},
                     {"kind", "status"},
                     {"status", 200},
                     {"body", "not json"}});
    // A 200 with a body that is not JSON escapes as a parse error rather than a HelperError.
    EXPECT_THROW(evaluate(gate(), locator), nlohmann::json::parse_error);
    // With the overrides used up, the same site is allowed again.
    EXPECT_EQ(evaluate(gate(), locator), OriginEvaluate::allow(locator));
}

TEST_F(OriginGateTest, TheGatesClockDecidesWhetherTheDocumentIsFresh) {
    trust->allow(server.origin());
    // Has the server sign t0 as the document's issue time.
    server.control("POST", "origin", {{"issued_at", t0Text}});
    // The gate accepts a document issued 30 seconds before its clock, or 29 seconds after it; at
    // 31 seconds old the document is refused, so the window ends between 30 and 31 seconds.
    EXPECT_EQ(evaluate(gate(t0 + 30s), locator), OriginEvaluate::allow(locator));
    EXPECT_EQ(evaluate(gate(t0 - 29s), locator), OriginEvaluate::allow(locator));
    EXPECT_EQ(helperErrorOf([&] { evaluate(gate(t0 + 31s), locator); }),
              HelperError::unsignedConfig());
}

TEST_F(OriginGateTest, ASiteNeitherAllowedNorPromptableIsRefused) {
    // An empty user list with prompts off leaves no way to allow, so both the file server and the
    // asking page are denied by their normalized origins.
    trust->setUserOrigins({}, false);
    EXPECT_EQ(refusal(gate()), HelperError::originDenied(server.origin()));
    EXPECT_EQ(refusal(gate(), "http://localhost:9"),
              HelperError::originDenied("http://127.0.0.1:9"));
}

} // namespace
