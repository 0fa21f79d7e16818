/*
 * Checks the progress reports and cancelling of CurlHTTP transfers. Reports gathers the
 * TransferProgress values that the transport's thread hands over, under a mutex, and lets other
 * threads wait for a given byte count. TricklingServer serves one request from its own thread,
 * sending each next piece only once Reports has seen the one before. That ties the length of the
 * transfer to the client's reports rather than to sleeps. The CurlHTTP Options duration is zero in
 * most tests and set to the interval under test in the pacing test.
 */
#include "AwaitFor.h"
#include "Base64.h"
#include "CurlHTTP.h"
#include "DevServer.h"
#include "TempDir.h"

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

using namespace korvanel;
using korvanel::test::awaitFor;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string fileId = "6f1e4a2b-9c3d-4e5f-8a7b-1c2d3e4f5a6b";

// A fixed seed makes the same body on every run.
std::string randomBytes(size_t size) {
    std::mt19937_64 random(7);
    std::string bytes(size, '\0');
    for (auto& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

// The progress reports of one transfer, made on the transport's thread.
class Reports {
  public:
    // The sink runs on the transport's thread, so each report is appended under the lock and wakes
    // any waiter.
    std::function<void(TransferProgress)> sink() {
        return [this](TransferProgress progress) {
            std::lock_guard lock(mutex_);
            reports_.push_back(progress);
            changed_.notify_all();
        };
    }
    // Returns a copy taken under the lock, which stays consistent while the transfer is still
    // reporting.
    std::vector<TransferProgress> all() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // Waits until a report has at least `done` bytes; false once `close` is
    // called, or after the fail-safe bound.
    bool waitFor(std::int64_t done) {
        // The 30-second bound keeps a lost report from blocking the server thread for ever.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            return closed_ || (!reports_.empty() && reports_.back().done >= done);
        });
        // The condition is checked again here, so both a time-out and close give false even if
        // reports exist.
        return !closed_ && !reports_.empty() && reports_.back().done >= done;
    }
    // Wakes any waiter at once, letting the server thread stop without sitting out the bound.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TransferProgress> reports_;
    bool closed_ = false;
};

// done must never exceed the size or go backwards, and total may be either 0 or the full size.
void expectSteady(const std::vector<TransferProgress>& reports, std::int64_t size) {
    ASSERT_FALSE(reports.empty());
    for (size_t i = 0; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(reports[i].done, size);
        EXPECT_TRUE(reports[i].total == 0 || reports[i].total == size);
        if (i > 0) {
            EXPECT_GE(reports[i].done, reports[i - 1].done);
        }
    }
}

class TransferProgressTest : public ::testing::Test {
  protected:
    test::DevServer server;
    test::TempDir tmp;
    asio::io_context io;
    std::string ticket = server.issueTicket("alice");

    // Every request targets the shared file id with a 20-second limit; the trickling tests build
    // their own requests instead.
    HTTPPerforming::Request request(std::string method) const {
        HTTPPerforming::Request r;
        r.url = server.fileURL(fileId);
        r.method = std::move(method);
        r.headers = {{"Authorization", "Bearer " + ticket}};
        r.timeoutSeconds = 20;
        return r;
    }
    std::vector<std::string> dirEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(tmp.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
};

// A server of the test's own that sends a body in pieces, each only once the
// client has reported the one before: the transfer lasts as long as the
// reports allow, without any timed pause.
class TricklingServer {
  public:
    // The acceptor binds in the initializer list, before the thread starts, so url() works as soon
    // as construction ends.
    TricklingServer(std::string body, size_t pieces, Reports& reports)
        : reports_(reports), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        thread_ = std::thread([this, body = std::move(body), pieces, &reports] {
            std::error_code error;
            asio::ip::tcp::socket socket = acceptor_.accept(error);
            // Without a connection there is nothing to serve, so the thread just ends.
            if (error) {
                return;
            }
            asio::streambuf head;
            asio::read_until(socket, head, "\r\n\r\n", error);
            const std::string header =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
            asio::write(socket, asio::buffer(header), error);
            // For 262144 bytes in 4 pieces, each piece is 65536 bytes; a remainder would go out in
            // an extra, smaller piece.
            const size_t piece = body.size() / pieces;
            for (size_t sent = 0; sent < body.size() && !error;) {
                const size_t size = std::min(piece, body.size() - sent);
                asio::write(socket, asio::buffer(body.data() + sent, size), error);
                sent += size;
                // The server waits after every piece but the last for a report reaching the bytes
                // sent so far. After the first piece, that means done of at least 65536. A false
                // result ends the thread.
                if (sent < body.size() && !reports.waitFor(static_cast<std::int64_t>(sent))) {
                    return;
                }
            }
            // Reading until the client closes keeps this end open while the client finishes with
            // the body.
            char sink[64];
            socket.read_some(asio::buffer(sink), error); // until the client closes
        });
    }
    // Closing the reports first wakes a thread stuck in waitFor; otherwise join could wait out the
    // 30-second bound.
    ~TricklingServer() {
        reports_.close();
        acceptor_.close();
        thread_.join();
    }
    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/f";
    }

  private:
    // The Reports object is borrowed, so it must outlive this server; the tests declare it first.
    Reports& reports_;
    // io_ comes before acceptor_ because members are built in declaration order and the acceptor
    // is made from io_.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
};

} // namespace

TEST_F(TransferProgressTest, DownloadAndUploadReportHowFarTheBodyHasCome) {
    // The 3 << 20 shift gives a 3 MiB body, large enough for several callbacks in each direction.
    const std::string body = randomBytes(3 << 20);
    server.control("POST", "files",
                   {{"object_id", fileId}, {"content_base64", Base64::encode(body)}});
    CurlHTTP http(CurlHTTP::Options{std::nullopt, std::chrono::milliseconds(0)});

    Reports downloaded;
    auto get = request("GET");
    get.onProgress = downloaded.sink();
    ASSERT_EQ(awaitFor(io, http.download(get, tmp / "file.bin")).status, 200);
    EXPECT_EQ(test::readFile(tmp / "file.bin"), body);
    expectSteady(downloaded.all(), static_cast<std::int64_t>(body.size()));
    // The last report must cover the whole body, not stop short of it.
    EXPECT_EQ(downloaded.all().back().done, static_cast<std::int64_t>(body.size()));

    const auto lock = server.control("POST", "files/" + fileId + "/lock", {{"owner", "alice"}});
    Reports uploaded;
    auto put = request("PUT");
    put.headers.emplace_back("X-Korvanel-Lock", lock["lock"].get<std::string>());
    put.onProgress = uploaded.sink();
    // Uploading the file just downloaded means both transfers are checked against the same size.
    ASSERT_EQ(awaitFor(io, http.upload(put, tmp / "file.bin")).second.status, 200);
    expectSteady(uploaded.all(), static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(uploaded.all().back().done, static_cast<std::int64_t>(body.size()));
}

// However often libcurl calls back, the receiver hears at most once per
// interval: n reports need at least n intervals.
TEST_F(TransferProgressTest, ReportsComeNoMoreOftenThanTheInterval) {
    // Four pieces of 64 KiB each, with reports paced at 100 ms.
    constexpr auto interval = std::chrono::milliseconds(100);
    constexpr size_t pieces = 4;
    Reports reports;
    const std::string body = randomBytes(pieces * 64 * 1024);
    TricklingServer trickling(body, pieces, reports);
    CurlHTTP http(CurlHTTP::Options{std::nullopt, interval});
    HTTPPerforming::Request get;
    get.url = trickling.url();
    get.onProgress = reports.sink();

    const auto started = Clock::now();
    ASSERT_EQ(awaitFor(io, http.download(get, tmp / "file.bin")).status, 200);
    const auto elapsed = Clock::now() - started;
    EXPECT_EQ(test::readFile(tmp / "file.bin"), body);
    const auto count = reports.all().size();
    // The server sends pieces 2 to 4 only after reports of 65536, 131072 and 196608 bytes, so at
    // least 3 reports must arrive.
    EXPECT_GE(count, pieces - 1);
    // n reports need at least n intervals: if 350 ms passed, there can be at most 3 reports.
    EXPECT_LE(static_cast<std::int64_t>(count), elapsed / interval);
}

TEST_F(TransferProgressTest, ACancelledDownloadLeavesNoPartialFileAndTheDestinationAsItWas) {
    Reports reports;
    const std::string body = randomBytes(4 * 64 * 1024);
    TricklingServer trickling(body, 4, reports);
    CurlHTTP http(CurlHTTP::Options{std::nullopt, std::chrono::milliseconds(0)});
    test::writeFile(tmp / "file.bin", "old");
    HTTPPerforming::Request get;
    get.url = trickling.url();
    // The cancel object is shared, so the progress callback can trip it from the transport's
    // thread.
    get.cancel = std::make_shared<TransferCancel>();
    // Cancelled from the transport's thread once part of the body is in the
    // temporary file; the server never sends the rest.
    get.onProgress = [&reports, cancel = get.cancel, sink = reports.sink()](TransferProgress p) {
        sink(p);
        if (p.done > 0) {
            cancel->cancel();
        }
    };
    EXPECT_THROW(awaitFor(io, http.download(get, tmp / "file.bin")), TransferCancelled);
    // The old content survives, and no partial file is left beside it.
    EXPECT_EQ(test::readFile(tmp / "file.bin"), "old");
    EXPECT_EQ(dirEntries(), std::vector<std::string>{"file.bin"});
}

// A cancel from another thread ends a transfer that is waiting for its answer
// at once, not when the stall time-out would.
TEST_F(TransferProgressTest, ACancelEndsATransferThatWaitsForItsAnswer) {
    server.createFile(fileId, "content");
    const auto lock = server.control("POST", "files/" + fileId + "/lock", {{"owner", "alice"}});
    test::writeFile(tmp / "upload.bin", "new content");
    CurlHTTP http;
    // The same held-answer scenario runs once for a download and once for an upload.
    for (const std::string method : {"GET", "PUT"}) {
        SCOPED_TRACE(method);
        server.addFault({{"path", "/local-edit/files/" + fileId}, {"kind", "hold"}});
        auto held = request(method);
        held.cancel = std::make_shared<TransferCancel>();
        held.headers.emplace_back("X-Korvanel-Lock", lock["lock"].get<std::string>());
        // The cancel fires only after the server has the request, so it hits a transfer that is
        // waiting for its answer, not one still connecting.
        std::thread canceller([&] {
            server.awaitRequests(method, "/local-edit/files/" + fileId);
            held.cancel->cancel();
        });
        if (method == "GET") {
            EXPECT_THROW(awaitFor(io, http.download(held, tmp / "file.bin")), TransferCancelled);
        } else {
            EXPECT_THROW(awaitFor(io, http.upload(held, tmp / "upload.bin")), TransferCancelled);
        }
        canceller.join();
        // Releasing the held answer and clearing the log lets the next round wait for its own
        // request alone.
        server.releaseHeld();
        server.clearLog();
    }
    // The cancelled download left nothing behind; only the upload's source file remains.
    EXPECT_EQ(dirEntries(), std::vector<std::string>{"upload.bin"});
}
