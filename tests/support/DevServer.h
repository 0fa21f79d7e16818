#pragma once

#include "TempDir.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace korvanel::test {

// A certificate authority and a server certificate for 127.0.0.1 and
// localhost that it signed, made with the openssl command in `dir`.
struct TestCertificate {
    std::filesystem::path caCert;     // trust this one in the client
    std::filesystem::path serverCert; // give these two to the server
    std::filesystem::path serverKey;

    // Throws std::runtime_error when openssl fails.
    static TestCertificate make(const std::filesystem::path& dir);
};

// The development web-application server (tools/devserver/server.mjs) as a
// real child process on 127.0.0.1 with a free port and a private data
// directory. The constructor returns once the server listens (or throws
// after 15 seconds); the destructor stops it with SIGTERM, then SIGKILL. The
// server also ends when the thread that created this object ends, so create
// it on the test's main thread.
//
// `control` talks to its control API (see tools/devserver/README.md) with a
// small blocking client, for test set-up and for reading the request log.
class DevServer {
  public:
    struct Options {
        // Serve https with this certificate; `control` then trusts its CA.
        std::optional<TestCertificate> tls;
        // The "public_base_url" of origin documents; the server's own origin
        // when absent.
        std::optional<std::string> publicUrl;
    };

    DevServer();
    explicit DevServer(Options options);
    ~DevServer();
    DevServer(const DevServer&) = delete;
    DevServer& operator=(const DevServer&) = delete;

    // "http://127.0.0.1:<port>" (or https).
    const std::string& origin() const { return origin_; }
    // origin + "/local-edit/files/" + objectId.
    std::string fileURL(std::string_view objectId) const;

    // Sends a control request, e.g. control("POST", "tickets", {{"owner","me"}}),
    // and returns the parsed answer (null for an empty one). Throws
    // std::runtime_error on a transport failure or a status of 400 or more.
    nlohmann::json control(std::string_view method, std::string_view path,
                           const nlohmann::json& body = nullptr) const;

    // Shorthands for the common set-up steps.
    // Creates a file and returns its ETag.
    std::string createFile(std::string_view objectId, std::string_view content,
                           std::string_view contentType = "application/octet-stream") const;
    // Issues a ticket that never expires for `owner`.
    std::string issueTicket(std::string_view owner) const;
    // Queues a fault (kind "status", "hang", "delay", "drop" or "close").
    void addFault(nlohmann::json fault) const;
    // Every logged request since the start or the last clearLog().
    nlohmann::json logEntries() const;
    void clearLog() const;

    // Returns once the server has received `count` requests of `method` to
    // `path` (since the start or the last clearLog()), answered or not; a
    // request that a "hold" fault keeps waiting counts as soon as it arrives.
    // The server does the waiting; throws std::runtime_error after 30 s.
    nlohmann::json awaitRequests(std::string_view method, std::string_view path,
                                 int count = 1) const;
    // Lets every request that a "hold" fault keeps waiting go on and returns
    // how many there were.
    int releaseHeld() const;

  private:
    nlohmann::json request(std::string_view method, std::string_view path,
                           const nlohmann::json& body, long timeoutSeconds) const;
    void spawn(const Options& options);
    void awaitListening(int readFd);

    TempDir data_;
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    std::string origin_;
    std::optional<std::filesystem::path> caFile_;
};

} // namespace korvanel::test
