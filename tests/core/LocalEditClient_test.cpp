/*
 * Exercises LocalEditClient against a local development server over both http and https, checking
 * both what the client sends and how it maps the server's answers. One suite-wide Servers object
 * holds a plain and a TLS server sharing a test certificate. Each test resets the chosen server,
 * issues a fresh ticket and recreates one text file, then drives the client's coroutines to
 * completion on a private io_context through wait. Assertions read the server's request log
 * through lastEntry to check methods, paths and the exact set of header names. The tests use
 * answer or addFault to make the server reply with chosen statuses and bodies, or to drop the
 * connection.
 */
#include "AwaitFor.h"
#include "Base64.h"
#include "CurlHTTP.h"
#include "DevServer.h"
#include "HelperError.h"
#include "LocalEditClient.h"
#include "TempDir.h"
#include "TransportError.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <variant>

using namespace korvanel;
using korvanel::test::awaitFor;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Every test uses this one file id; SetUp recreates the file under it, so the URLs built by path()
// and fileURL() name an existing file.
const std::string fileId = "9b2e6c1a-3d4f-4a5b-8c7d-1e2f3a4b5c6d";

// One server per scheme for the whole suite; every test starts from a reset.
struct Servers {
    // Members initialize in declaration order, so the directory exists before the certificate is
    // made in it. They are destroyed in reverse order, so the directory outlives both servers.
    test::TempDir certDir;
    test::TestCertificate cert = test::TestCertificate::make(certDir.path());
    test::DevServer plain;
    // The TLS server presents cert, and the fixture's CurlHTTP trusts cert.caCert, so the https
    // runs verify against this certificate's authority.
    test::DevServer secure{test::DevServer::Options{cert, std::nullopt}};
};
// Created in SetUpTestSuite and deleted in TearDownTestSuite. The fixture's http member reads
// servers->cert while it is constructed, so this must be non-null before any test object is built.
Servers* servers = nullptr;

// Gathers a logged request's header names into a set so tests can assert the exact list regardless
// of order; the tests spell the names in lower case.
std::set<std::string> headerNames(const json& entry) {
    std::set<std::string> names;
    for (const auto& [name, value] : entry.at("headers").items()) {
        names.insert(name);
    }
    return names;
}

// A parameter of true selects the TLS server and false the plain one, so each TEST_P runs once per
// scheme.
class LocalEditClientTest : public ::testing::TestWithParam<bool> {
  protected:
    static void SetUpTestSuite() { servers = new Servers; }
    static void TearDownTestSuite() {
        delete servers;
        servers = nullptr;
    }

    void SetUp() override {
        // The reset comes first so that server state left by an earlier test does not carry over;
        // the ticket and the file are created after it.
        server().control("POST", "reset");
        ticket = server().issueTicket("alice");
        server().createFile(fileId, "hello", "text/plain; charset=utf-8");
    }

    bool secure() const { return GetParam(); }
    const test::DevServer& server() const { return secure() ? servers->secure : servers->plain; }
    std::string fileURL() const { return server().fileURL(fileId); }
    std::string path(const std::string& suffix = "") const {
        return "/local-edit/files/" + fileId + suffix;
    }
    // The server's newest log entry, which is the request the client just made; it needs at least
    // one logged request.
    json lastEntry() const { return server().logEntries().back(); }

    // Runs a client coroutine on io until it finishes, returning its value or rethrowing its
    // exception. The void overload exists because a void task has no value to return.
    template <typename T> T wait(asio::awaitable<T> task) { return awaitFor(io, std::move(task)); }
    void wait(asio::awaitable<void> task) { awaitFor(io, std::move(task)); }

    // The call must fail with exactly `expected`.
    template <typename T> void expectError(asio::awaitable<T> task, const HelperError& expected) {
        // Any exception type other than HelperError propagates out of here and fails the test.
        try {
            wait(std::move(task));
            ADD_FAILURE() << "succeeded instead of failing with " << expected.description();
        } catch (const HelperError& e) {
            EXPECT_EQ(e, expected) << e.description();
        }
    }

    // Makes the next request to `suffix` answer `status` with `body`.
    void answer(const std::string& suffix, int status, const std::string& body,
                json headers = json::object()) const {
        // The fault is keyed on the full request path, so a suffix of "" targets the file itself
        // and "/lock" targets its lock endpoint. The body travels base64-encoded so any bytes
        // reach the client as given.
        server().addFault({{"path", path(suffix)},
                           {"kind", "status"},
                           {"status", status},
                           {"body_base64", Base64::encode(body)},
                           {"headers", headers}});
    }

    // Dereferences the optional lock token, so this is only valid when the server's answer
    // includes one.
    std::string lockAsAlice() { return *wait(client.lock(fileURL(), ticket)).lock; }

    test::TempDir tmp;
    asio::io_context io;
    // Trusts the test certificate's authority so https requests to the secure server verify; the
    // plain server never uses it.
    std::shared_ptr<CurlHTTP> http =
        std::make_shared<CurlHTTP>(CurlHTTP::Options{servers->cert.caCert});
    LocalEditClient client{http};
    std::string ticket;
};

// Names the two instances http and https so a failure shows which scheme ran.
INSTANTIATE_TEST_SUITE_P(Schemes, LocalEditClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

} // namespace

TEST_P(LocalEditClientTest, GetDownloadsTheFileWithItsRevision) {
    const GetResult result = wait(client.get(fileURL(), ticket, tmp / "hello.txt"));
    EXPECT_EQ(test::readFile(tmp / "hello.txt"), "hello");
    // The etag and sha256 must equal what the server itself reports for the stored file, read back
    // through its control interface.
    EXPECT_EQ(result.etag, server().control("GET", "files/" + fileId).at("etag"));
    EXPECT_EQ(result.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(result.sha256, server().control("GET", "files/" + fileId).at("sha256"));

    const json entry = lastEntry();
    EXPECT_EQ(entry.at("method"), "GET");
    EXPECT_EQ(entry.at("path"), path());
    EXPECT_EQ(entry.at("headers").at("user-agent"), "Korvanel-Desk/1.0");
    EXPECT_EQ(entry.at("headers").at("authorization"), "Bearer " + ticket);
    // The comparison is exact, so an extra header sent by the client fails the test just as a
    // missing one does.
    EXPECT_EQ(headerNames(entry),
              (std::set<std::string>{"host", "user-agent", "authorization", "accept"}));
}

TEST_P(LocalEditClientTest, LockPutRefreshUnlockSendExactlyTheirHeaders) {
    const LockInfo lock = wait(client.lock(fileURL(), ticket));
    ASSERT_TRUE(lock.lock.has_value());
    EXPECT_EQ(lock.owner, "alice");
    // 600 is also what the client reports when an answer gives no usable timeout, as the mapping
    // table below shows.
    EXPECT_EQ(lock.timeoutSeconds, 600);
    json entry = lastEntry();
    EXPECT_EQ(entry.at("method"), "POST");
    EXPECT_EQ(entry.at("path"), path("/lock"));
    EXPECT_EQ(entry.at("headers").at("accept"), "application/json");
    // A POST without a body still declares a content-length of 0.
    EXPECT_EQ(entry.at("headers").at("content-length"), "0");
    EXPECT_EQ(headerNames(entry), (std::set<std::string>{"host", "user-agent", "authorization",
                                                         "accept", "content-length"}));

    test::writeFile(tmp / "edit.txt", "edited");
    const auto etag = wait(client.put(fileURL(), ticket, *lock.lock, tmp / "edit.txt"));
    const json stored = server().control("GET", "files/" + fileId);
    EXPECT_EQ(stored.at("content"), "edited");
    EXPECT_EQ(etag, stored.at("etag"));
    entry = lastEntry();
    EXPECT_EQ(entry.at("method"), "PUT");
    EXPECT_EQ(entry.at("headers").at("x-korvanel-lock"), *lock.lock);
    EXPECT_EQ(entry.at("headers").at("content-type"), "application/octet-stream");
    // "Expect: 100-continue" lets the server refuse before the body is sent.
    EXPECT_EQ(
        headerNames(entry),
        (std::set<std::string>{"host", "user-agent", "authorization", "accept", "x-korvanel-lock",
                               "content-type", "content-length", "expect"}));

    // A refresh must hand back the same lock token that was taken.
    const LockInfo refreshed = wait(client.refresh(fileURL(), ticket, *lock.lock));
    EXPECT_EQ(refreshed.lock, lock.lock);
    entry = lastEntry();
    EXPECT_EQ(entry.at("path"), path("/lock/refresh"));
    EXPECT_EQ(entry.at("headers").at("x-korvanel-lock"), *lock.lock);
    EXPECT_EQ(headerNames(entry),
              (std::set<std::string>{"host", "user-agent", "authorization", "accept",
                                     "x-korvanel-lock", "content-length"}));

    wait(client.unlock(fileURL(), ticket, *lock.lock));
    entry = lastEntry();
    EXPECT_EQ(entry.at("path"), path("/unlock"));
    EXPECT_EQ(entry.at("status"), 204);
    EXPECT_EQ(entry.at("headers").at("accept"), "*/*");
    // The lock must really be released on the server: the stored file's lock field becomes null.
    EXPECT_TRUE(server().control("GET", "files/" + fileId).at("lock").is_null());
}

TEST_P(LocalEditClientTest, TicketIsSentOnlyWhenThereIsOne) {
    // With no ticket and with an empty ticket alike, the authorization header must be left out
    // entirely; the server then answers with unauthorized.
    for (const std::optional<std::string>& token :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        expectError(client.lock(fileURL(), token), HelperError::unauthorized());
        EXPECT_FALSE(lastEntry().at("headers").contains("authorization"));
    }
    // A ticket of blanks goes out as it is; the server then sees no ticket.
    expectError(client.lock(fileURL(), std::string("  ")), HelperError::unauthorized());
    EXPECT_TRUE(lastEntry().at("headers").contains("authorization"));
}

TEST_P(LocalEditClientTest, LocalhostIsAskedAtTheLoopbackAddress) {
    std::string url = fileURL();
    url.replace(url.find("127.0.0.1"), 9, "localhost");
    wait(client.get(url, ticket, tmp / "f"));
    const std::string port = server().origin().substr(server().origin().rfind(':') + 1);
    EXPECT_EQ(lastEntry().at("headers").at("host"), "127.0.0.1:" + port);
}

// Runs with no server. preferLoopback rewrites only an exact lower-case localhost host and keeps
// scheme, userinfo, port, path, query and fragment. Other casings, a longer host name, or
// localhost in the path come back unchanged.
TEST(LocalEditClientUrls, LoopbackPreferenceAndPathSegments) {
    EXPECT_EQ(LocalEditClient::preferLoopback("http://localhost:8080/a?b#c"),
              "http://127.0.0.1:8080/a?b#c");
    EXPECT_EQ(LocalEditClient::preferLoopback("https://user@localhost/x"),
              "https://user@127.0.0.1/x");
    for (const char* same :
         {"http://LOCALHOST:8080/a", "http://Localhost/a", "http://localhost.example/a",
          "https://files.example/localhost", "not a url"}) {
        EXPECT_EQ(LocalEditClient::preferLoopback(same), same);
    }
    EXPECT_EQ(LocalEditClient::appendingSegment("https://h/local-edit/files/x/", "lock"),
              "https://h/local-edit/files/x/lock");
    EXPECT_EQ(LocalEditClient::appendingSegment(
                  LocalEditClient::appendingSegment("https://h/f//", "lock"), "refresh"),
              "https://h/f/lock/refresh");
    EXPECT_EQ(LocalEditClient::appendingSegment("not a url", "lock"), "not a url/lock");
}

TEST_P(LocalEditClientTest, RefreshOnAUrlWithATrailingSlash) {
    const std::string lock = lockAsAlice();
    // The trailing slash must not produce a double slash or an empty segment in the refresh path.
    wait(client.refresh(fileURL() + "/", ticket, lock));
    EXPECT_EQ(lastEntry().at("path"), path("/lock/refresh"));
}

// Every answer to a lock request that the client maps, as the server sends it.
TEST_P(LocalEditClientTest, LockAnswersMapToResultsAndErrors) {
    using Outcome = std::variant<LockInfo, HelperError>;
    // The 500 case expects an empty message for this body, while the 404 case expects its body
    // bytes kept exactly as sent.
    const std::string notUtf8 = "\xff\xfe oops \xc3";
    // Each case pairs a status and body with the LockInfo to return or the HelperError to throw.
    // Among 200s, wrongly typed fields are ignored and 90.9 is cut to 90. An empty or array body
    // gives the defaults with timeout 600, and 202 counts as success. 423 gives locked with
    // whichever string owner and lock it can read. Other statuses, the 302 redirect included,
    // become http errors carrying the body text.
    const struct {
        int status;
        std::string body;
        Outcome expected;
    } cases[] = {
        {200, "", LockInfo{{}, {}, 600}},
        {200, R"({"lock":"L1","owner":"bob","timeout_seconds":90})", LockInfo{"L1", "bob", 90}},
        {200, R"({"timeout_seconds":90.9})", LockInfo{{}, {}, 90}},
        {200, R"({"timeout_seconds":"90","lock":7,"owner":null})", LockInfo{{}, {}, 600}},
        {200, R"([{"lock":"L1"}])", LockInfo{{}, {}, 600}},
        {202, R"({"lock":"L2"})", LockInfo{"L2", {}, 600}},
        {401, R"({"error":"ticket"})", HelperError::unauthorized()},
        {409, "", HelperError::conflict()},
        {412, "", HelperError::preconditionFailed()},
        {423, R"({"owner":"bob","lock":"L9"})", HelperError::locked("bob", "L9")},
        {423, R"({"owner":"bob"})", HelperError::locked("bob", std::nullopt)},
        {423, "<html>locked</html>", HelperError::locked(std::nullopt, std::nullopt)},
        {423, R"({"owner":5,"lock":null})", HelperError::locked(std::nullopt, std::nullopt)},
        {403, "forbidden here", HelperError::http(403, "forbidden here")},
        {404, "Not Found \xc3\xa9", HelperError::http(404, "Not Found \xc3\xa9")},
        {500, notUtf8, HelperError::http(500, "")},
        {302, "elsewhere", HelperError::http(302, "elsewhere")},
    };
    for (const auto& c : cases) {
        // Each answer applies to the single lock call that follows, so every case sees its own
        // reply.
        answer("/lock", c.status, c.body);
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        try {
            const LockInfo info = wait(client.lock(fileURL(), ticket));
            // Reaching this line means the call succeeded, which is right only for LockInfo cases;
            // a failed ASSERT ends the whole test at the first mismatch.
            ASSERT_TRUE(std::holds_alternative<LockInfo>(c.expected));
            EXPECT_EQ(info, std::get<LockInfo>(c.expected));
        } catch (const HelperError& e) {
            ASSERT_TRUE(std::holds_alternative<HelperError>(c.expected)) << e.description();
            EXPECT_EQ(e, std::get<HelperError>(c.expected)) << e.description();
        }
    }
}

TEST_P(LocalEditClientTest, SuccessfulLockWithABodyThatIsNotJsonFails) {
    // A 200 whose body is HTML, a bare number or a bare string escapes as json::parse_error
    // instead of being mapped, whereas the array body in the table yields the defaults.
    for (const char* body : {"<html>ok</html>", "42", "\"lock\""}) {
        answer("/lock", 200, body);
        EXPECT_THROW(wait(client.lock(fileURL(), ticket)), json::parse_error) << body;
    }
}

TEST_P(LocalEditClientTest, ServerRulesReachTheCallerAsTheirErrors) {
    // Another holder's lock.
    const json bobs = server().control("POST", "files/" + fileId + "/lock", {{"owner", "bob"}});
    // The expected error names the lock token returned by the control call.
    expectError(client.lock(fileURL(), ticket),
                HelperError::locked("bob", bobs.at("lock").get<std::string>()));
    // Releases that lock so the client's own lock in the next step can succeed.
    server().control("POST", "files/" + fileId + "/unlock");

    // A change on the server since the lock was taken.
    const std::string lock = lockAsAlice();
    // Changing the content behind the client's back makes the server refuse the put, which maps to
    // preconditionFailed.
    server().control("PUT", "files/" + fileId, {{"content", "theirs"}});
    test::writeFile(tmp / "mine.txt", "mine");
    expectError(client.put(fileURL(), ticket, lock, tmp / "mine.txt"),
                HelperError::preconditionFailed());

    // A lock that is no longer the current one.
    expectError(client.unlock(fileURL(), ticket, "stale-lock"), HelperError::conflict());

    // An expired ticket leaves the working copy alone.
    test::writeFile(tmp / "copy.txt", "local copy");
    // Expires the ticket on the server, so the next request is refused as unauthorized.
    server().control("POST", "tickets/expire", {{"ticket", ticket}});
    expectError(client.get(fileURL(), ticket, tmp / "copy.txt"), HelperError::unauthorized());
    // A refused get must leave the download target's earlier content untouched.
    EXPECT_EQ(test::readFile(tmp / "copy.txt"), "local copy");
}

TEST_P(LocalEditClientTest, RefusedDownloadCarriesNoBodyText) {
    test::writeFile(tmp / "copy.txt", "local copy");
    // Download errors carry no body text, unlike lock or put. A 404 gives an empty message, and a
    // 423 gives locked without owner or lock even though the body names both.
    answer("", 404, "missing file");
    expectError(client.get(fileURL(), ticket, tmp / "copy.txt"), HelperError::http(404, ""));
    answer("", 423, R"({"owner":"bob","lock":"L"})");
    expectError(client.get(fileURL(), ticket, tmp / "copy.txt"),
                HelperError::locked(std::nullopt, std::nullopt));
    EXPECT_EQ(test::readFile(tmp / "copy.txt"), "local copy");
}

TEST_P(LocalEditClientTest, DownloadCutOffMidwayLeavesTheWorkingCopy) {
    test::writeFile(tmp / "copy.txt", "local copy");
    // The server announces 200000 bytes but sends only 70000 before dropping the connection, so
    // the transfer fails partway.
    server().addFault({{"path", path()},
                       {"kind", "drop"},
                       {"body", std::string(70000, 'x')},
                       {"content_length", 200000}});
    EXPECT_THROW(wait(client.get(fileURL(), ticket, tmp / "copy.txt")), TransportError);
    EXPECT_EQ(test::readFile(tmp / "copy.txt"), "local copy");
    // No file other than copy.txt is left in tmp, so a download that is cut off leaves nothing
    // partial behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST_P(LocalEditClientTest, PutAndUnlockAnswers) {
    test::writeFile(tmp / "f", "content");
    // A 200 without an ETag yields nullopt. With an ETag, the header value is returned as sent,
    // quotes included.
    answer("", 200, "");
    EXPECT_EQ(wait(client.put(fileURL(), ticket, "L", tmp / "f")), std::nullopt);
    answer("", 200, "", {{"ETag", "\"v9\""}});
    EXPECT_EQ(wait(client.put(fileURL(), ticket, "L", tmp / "f")), "\"v9\"");
    answer("", 500, "disk full");
    expectError(client.put(fileURL(), ticket, "L", tmp / "f"), HelperError::http(500, "disk full"));

    // Unlock accepts 202 and 200 alike and ignores the body, even when it is not JSON; a 404
    // becomes an http error carrying the body.
    answer("/unlock", 202, "");
    EXPECT_NO_THROW(wait(client.unlock(fileURL(), ticket, "L")));
    answer("/unlock", 200, "not even json");
    EXPECT_NO_THROW(wait(client.unlock(fileURL(), ticket, "L")));
    answer("/unlock", 404, "gone");
    expectError(client.unlock(fileURL(), ticket, "L"), HelperError::http(404, "gone"));
}

TEST_P(LocalEditClientTest, OriginConfigIsFetchedWithoutTicket) {
    // The trailing slash on the base must not produce a double slash in "/local-edit/origin".
    const std::string body = wait(client.fetchOriginConfig(server().origin() + "/"));
    const json document = json::parse(body);
    EXPECT_EQ(document.at("public_base_url"), server().origin());
    EXPECT_TRUE(document.at("sig").is_string());
    const json entry = lastEntry();
    EXPECT_EQ(entry.at("path"), "/local-edit/origin");
    // No authorization header is sent: the origin document is fetched without a ticket.
    EXPECT_EQ(headerNames(entry), (std::set<std::string>{"host", "user-agent", "accept"}));

    server().addFault({{"path", "/local-edit/origin"},
                       {"kind", "status"},
                       {"status", 404},
                       {"body", "no origin here"}});
    expectError(client.fetchOriginConfig(server().origin()),
                HelperError::http(404, "no origin here"));
    // A URL with a space in its host is refused as invalidFileURL, carrying the input unchanged.
    expectError(client.fetchOriginConfig("https://exa mple.test"),
                HelperError::invalidFileURL("https://exa mple.test"));
}

// The same fixture over https only.
class LocalEditClientTlsTest : public LocalEditClientTest {};
// Reuses the parameterized fixture with only true, so SetUp and server() pick the TLS server.
INSTANTIATE_TEST_SUITE_P(Schemes, LocalEditClientTlsTest, ::testing::Values(true),
                         [](const auto&) { return "https"; });

TEST_P(LocalEditClientTlsTest, UntrustedCertificateIsRefused) {
    // The system's trust store does not know the test's authority.
    LocalEditClient untrusting{std::make_shared<CurlHTTP>()};
    try {
        wait(untrusting.lock(fileURL(), ticket));
        ADD_FAILURE() << "trusted an unknown certificate";
    } catch (const TransportError& e) {
        // A verification failure surfaces as a TransportError with curl's peer-verification code,
        // not as a HelperError.
        EXPECT_EQ(e.curlCode(), CURLE_PEER_FAILED_VERIFICATION) << e.what();
    }
    // Another authority's certificate is no better.
    test::TempDir otherDir;
    const auto other = test::TestCertificate::make(otherDir.path());
    // Trusts a freshly made, unrelated authority instead of the server's.
    LocalEditClient wrongAuthority{std::make_shared<CurlHTTP>(CurlHTTP::Options{other.caCert})};
    EXPECT_THROW(wait(wrongAuthority.fetchOriginConfig(server().origin())), TransportError);
    // The server logged nothing, so neither request got past the TLS handshake.
    EXPECT_TRUE(server().logEntries().empty());
}
