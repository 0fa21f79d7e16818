/*
 * Runs CurlHTTP against a development server that each fixture starts afresh. Faults injected with
 * addFault make it refuse, drop, hang or hold chosen requests. awaitFor drives each coroutine on
 * the fixture's io_context, and the tests catch what it throws. Download is checked for replacing
 * its destination only on success, with no stray temporary file and a digest of the kept bytes.
 * Upload, plain perform, file-system failures, time-outs, refused connections, non-web schemes and
 * non-HTTP answers are each mapped to a specific result or exception type.
 */
#include "AwaitFor.h"
#include "Base64.h"
#include "CurlHTTP.h"
#include "DevServer.h"
#include "FileHash.h"
#include "HelperError.h"
#include "TempDir.h"
#include "TransportError.h"

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <random>
#include <thread>

using namespace korvanel;
using korvanel::test::awaitFor;
namespace fs = std::filesystem;

namespace {

// One object id serves both the server's file URL and the fault paths.
const std::string fileId = "5e0d3f3c-8f3a-4d4e-9a55-0c1f2e3d4b5a";

// The ticket is issued in a member initializer, so it depends on server being declared, and thus
// constructed, before it.
class CurlHTTPTest : public ::testing::Test {
  protected:
    test::DevServer server;
    test::TempDir tmp;
    asio::io_context io;
    CurlHTTP http;
    std::string ticket = server.issueTicket("alice");

    // Tests change single fields, such as the timeout or an added lock header, after building the
    // request here.
    HTTPPerforming::Request request(std::string method, std::string url) const {
        HTTPPerforming::Request r;
        r.url = std::move(url);
        r.method = std::move(method);
        r.headers = {{"Authorization", "Bearer " + ticket}};
        r.timeoutSeconds = 10;
        return r;
    }
    // Lists the whole temporary directory, so a leftover partial file beside the destination shows
    // up as an extra name.
    std::vector<std::string> dirEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp.path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The fixed seed makes the content the same on every run; each byte is the low byte of one 64-bit
// draw.
std::string randomBytes(size_t size) {
    std::mt19937_64 random(42);
    std::string bytes(size, '\0');
    for (auto& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

} // namespace

// Two entries differ only in case; lookup returns the first, "\"a\"". An empty value still counts
// as present, unlike a header that is absent.
TEST(HTTPResponse, HeadersAreFoundWithoutRegardToCase) {
    const HTTPPerforming::Response response{
        200, {{"etag", "\"a\""}, {"ETag", "\"b\""}, {"X", ""}}, ""};
    EXPECT_EQ(response.header("ETag"), "\"a\"");
    EXPECT_EQ(response.header("ETAG"), "\"a\"");
    EXPECT_EQ(response.header("x"), "");
    EXPECT_FALSE(response.header("Content-Type").has_value());
}

TEST_F(CurlHTTPTest, DownloadReplacesTheDestinationOnlyOnSuccess) {
    const std::string body = randomBytes(3 * 1024 * 1024 + 17);
    server.control("POST", "files",
                   {{"object_id", fileId}, {"content_base64", Base64::encode(body)}});
    test::writeFile(tmp / "file.bin", "old");

    server.addFault({{"path", "/local-edit/files/" + fileId},
                     {"kind", "status"},
                     {"status", 404},
                     {"body", "no such file"}});
    // A 404 comes back as a status, not an exception, with no digest. The old file stays and no
    // other file appears.
    auto refused =
        awaitFor(io, http.download(request("GET", server.fileURL(fileId)), tmp / "file.bin"));
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.bodySha256, "");
    EXPECT_EQ(test::readFile(tmp / "file.bin"), "old");
    EXPECT_EQ(dirEntries(), std::vector<std::string>{"file.bin"});

    // The test expects the first request to have used up the fault, so this one gets the real
    // body.
    auto ok = awaitFor(io, http.download(request("GET", server.fileURL(fileId)), tmp / "file.bin"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_TRUE(ok.header("etag").has_value());
    EXPECT_EQ(test::readFile(tmp / "file.bin"), body);
    // A downloaded file is expected to be readable by its owner only.
    EXPECT_EQ(test::permissionsOf(tmp / "file.bin"), 0600u);
    EXPECT_EQ(dirEntries(), std::vector<std::string>{"file.bin"});
}

// The digest is taken from the bytes as they arrive; it must be the digest of
// what lands on disk, whether the body is empty, one piece or many.
TEST_F(CurlHTTPTest, DownloadReportsTheDigestOfTheFileItKept) {
    char last = '0';
    for (const size_t size : {size_t{0}, size_t{5}, size_t{2 * 1024 * 1024 + 4099}}) {
        // Swapping the last character for '0', '1' and '2' gives each size its own object on the
        // server.
        const std::string id = fileId.substr(0, fileId.size() - 1) + last++;
        const std::string body = randomBytes(size);
        server.control("POST", "files",
                       {{"object_id", id}, {"content_base64", Base64::encode(body)}});
        const auto ok =
            awaitFor(io, http.download(request("GET", server.fileURL(id)), tmp / "file.bin"));
        ASSERT_EQ(ok.status, 200) << size;
        ASSERT_EQ(test::readFile(tmp / "file.bin"), body) << size;
        EXPECT_EQ(ok.bodySha256, FileHash::sha256(tmp / "file.bin")) << size;
        // Three independent views must agree: the digest reported during download, a fresh hash of
        // the file on disk, and the server's own digest.
        EXPECT_EQ(ok.bodySha256, server.control("GET", "files/" + id).at("sha256")) << size;
    }
}

TEST_F(CurlHTTPTest, ConnectionDroppedMidBodyFailsAndLeavesTheDestination) {
    server.createFile(fileId, "whole content");
    test::writeFile(tmp / "file.bin", "old");
    // The server promises 100000 bytes but sends 5000 and closes, which libcurl reports as a
    // partial file.
    server.addFault({{"path", "/local-edit/files/" + fileId},
                     {"kind", "drop"},
                     {"body", std::string(5000, 'p')},
                     {"content_length", 100000}});
    try {
        awaitFor(io, http.download(request("GET", server.fileURL(fileId)), tmp / "file.bin"));
        FAIL() << "a cut-off body was accepted";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.curlCode(), CURLE_PARTIAL_FILE);
        EXPECT_NE(std::string(e.what()), "");
    }
    EXPECT_EQ(test::readFile(tmp / "file.bin"), "old");
    EXPECT_EQ(dirEntries(), std::vector<std::string>{"file.bin"});
}

TEST_F(CurlHTTPTest, UploadStreamsTheWholeFile) {
    server.createFile(fileId, "before");
    // The server accepts a PUT only with the lock token obtained here, sent as X-Korvanel-Lock.
    const auto lock = server.control("POST", "files/" + fileId + "/lock", {{"owner", "alice"}});
    const std::string body = randomBytes(5 * 1024 * 1024 + 3);
    test::writeFile(tmp / "up.bin", body);
    auto r = request("PUT", server.fileURL(fileId));
    r.headers.emplace_back("X-Korvanel-Lock", lock.at("lock").get<std::string>());
    // upload yields the answer body and the response as a pair.
    const auto [answer, response] = awaitFor(io, http.upload(r, tmp / "up.bin"));
    EXPECT_EQ(response.status, 200) << answer;
    const auto stored = server.control("GET", "files/" + fileId);
    EXPECT_EQ(stored.at("size"), body.size());
    EXPECT_EQ(stored.at("sha256"), FileHash::sha256(tmp / "up.bin"));
    // The server's log shows that the full byte count arrived, not just the stored result.
    EXPECT_EQ(server.logEntries().back().at("body_bytes"), body.size());
}

TEST_F(CurlHTTPTest, PerformSendsItsBodyAndReturnsAnyStatus) {
    auto r = request("POST", server.origin() + "/local-edit/files/" + fileId + "/lock");
    // A non-success status is still a response, not an exception. A content-length of "2" is the
    // size of "{}".
    const auto [body, response] = awaitFor(io, http.perform(r, std::string("{}")));
    EXPECT_EQ(response.status, 404);
    EXPECT_NE(body.find("error"), std::string::npos);
    const auto entry = server.logEntries().back();
    EXPECT_EQ(entry.at("headers").at("content-length"), "2");
    // libcurl's form label must not be added to a body the caller did not label.
    EXPECT_FALSE(entry.at("headers").contains("content-type"));
}

// Local path problems surface as filesystem_error rather than as TransportError. One case is a
// download into a missing directory, the other an upload of a missing file.
TEST_F(CurlHTTPTest, FileProblemsAreFileSystemErrors) {
    EXPECT_THROW(awaitFor(io, http.download(request("GET", server.fileURL(fileId)),
                                            tmp / "missing-dir" / "f")),
                 fs::filesystem_error);
    EXPECT_THROW(awaitFor(io, http.upload(request("PUT", server.fileURL(fileId)), tmp / "nope")),
                 fs::filesystem_error);
}

TEST_F(CurlHTTPTest, StalledAnswerTimesOut) {
    server.createFile(fileId, "x");
    server.addFault({{"path", "/local-edit/files/" + fileId}, {"kind", "hang"}});
    auto r = request("GET", server.fileURL(fileId));
    // With the server hanging, a one-second limit turns into CURLE_OPERATION_TIMEDOUT instead of a
    // wait.
    r.timeoutSeconds = 1;
    try {
        awaitFor(io, http.perform(r, std::nullopt));
        FAIL() << "a hanging server did not time out";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.curlCode(), CURLE_OPERATION_TIMEDOUT);
    }
}

TEST_F(CurlHTTPTest, RefusedConnectionIsATransportError) {
    // Binding port 0 gets a free port, and closing the acceptor leaves nothing listening on it.
    asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = closed.local_endpoint().port();
    closed.close();
    try {
        awaitFor(io, http.perform(request("GET", "http://127.0.0.1:" + std::to_string(port) + "/"),
                                  std::nullopt));
        FAIL() << "nothing listens there";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.curlCode(), CURLE_COULDNT_CONNECT);
        EXPECT_NE(std::string(e.what()), "");
    }
}

TEST_F(CurlHTTPTest, OnlyWebSchemesAreFetched) {
    // The file has content, so a fetch that succeeded would be plain to see instead of an empty
    // read.
    test::writeFile(tmp / "local.txt", "secret");
    EXPECT_THROW(awaitFor(io, http.perform(request("GET", "file://" + (tmp / "local.txt").string()),
                                           std::nullopt)),
                 TransportError);
}

// A peer that answers with something other than HTTP.
TEST_F(CurlHTTPTest, AnswerThatIsNotHttpIsAnIoError) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    // The peer accepts one connection, writes a greeting that is not an HTTP status line, and then
    // reads until the client goes.
    std::thread peer([&acceptor] {
        asio::ip::tcp::socket socket = acceptor.accept();
        std::error_code ignored;
        asio::write(socket, asio::buffer(std::string("SSH-2.0-OpenSSH_9.2\r\n\r\n")), ignored);
        char sink[1024];
        socket.read_some(asio::buffer(sink), ignored);
    });
    try {
        awaitFor(io, http.perform(request("GET", "http://127.0.0.1:" + std::to_string(port) + "/"),
                                  std::nullopt));
        // ADD_FAILURE, unlike FAIL, does not return, so peer.join below still runs; a
        // still-joinable std::thread would end the program.
        ADD_FAILURE() << "a non-HTTP answer was accepted";
    } catch (const HelperError& e) {
        EXPECT_EQ(e, HelperError::io("no HTTP response"));
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected " << e.what();
    }
    peer.join();
}
