#include "DevServer.h"

#include "Base64.h"
#include "ChildExit.h"

#include <curl/curl.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace korvanel::test {

namespace {

void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
        throw std::runtime_error("command failed: " + command);
    }
}

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

} // namespace

TestCertificate TestCertificate::make(const fs::path& dir) {
    TestCertificate cert{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
    const fs::path caKey = dir / "ca-key.pem";
    const fs::path request = dir / "server.csr";
    const fs::path extensions = dir / "server.ext";
    writeFile(extensions, "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                          "basicConstraints=CA:FALSE\n"
                          "extendedKeyUsage=serverAuth\n");
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj /CN=korvanel-test-ca -keyout " +
        quoted(caKey) + " -out " + quoted(cert.caCert));
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1"
        " -keyout " +
        quoted(cert.serverKey) + " -out " + quoted(request));
    run("openssl x509 -req -days 2 -in " + quoted(request) + " -CA " + quoted(cert.caCert) +
        " -CAkey " + quoted(caKey) + " -CAcreateserial -extfile " + quoted(extensions) + " -out " +
        quoted(cert.serverCert));
    return cert;
}

DevServer::DevServer() : DevServer(Options{}) {}

DevServer::DevServer(Options options) {
    if (options.tls) {
        caFile_ = options.tls->caCert;
    }
    spawn(options);
}

DevServer::~DevServer() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        if (!waitForExit(pid_, std::chrono::seconds(5))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (stdoutFd_ >= 0) {
        ::close(stdoutFd_);
    }
}

void DevServer::spawn(const Options& options) {
    std::vector<std::string> args;
    // A test process that dies without running destructors (an abort, a
    // time-out's SIGKILL) takes the server with it: setpriv makes the kernel
    // send SIGTERM to node when the thread that started it ends.
    if (::access("/usr/bin/setpriv", X_OK) == 0) {
        args = {"/usr/bin/setpriv", "--pdeathsig", "TERM", "--"};
    }
    // Only the listening line is printed: nobody reads stdout afterwards.
    args.insert(args.end(), {"node", KORVANEL_SOURCE_DIR "/tools/devserver/server.mjs", "--port",
                             "0", "--data", data_.path().string(), "--quiet"});
    if (options.tls) {
        args.insert(args.end(), {"--tls-cert", options.tls->serverCert.string(), "--tls-key",
                                 options.tls->serverKey.string()});
    }
    if (options.publicUrl) {
        args.insert(args.end(), {"--public-url", *options.publicUrl});
    }
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    const int rc = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    stdoutFd_ = pipeFds[0];
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start node: " + std::string(std::strerror(rc)));
    }
    awaitListening(stdoutFd_);
}

void DevServer::awaitListening(int readFd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{readFd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            throw std::runtime_error("devserver did not start: " + line);
        }
        char buffer[256];
        const ssize_t n = ::read(readFd, buffer, sizeof buffer);
        if (n <= 0) {
            throw std::runtime_error("devserver exited: " + line);
        }
        line.append(buffer, static_cast<size_t>(n));
    }
    line.erase(line.find('\n'));
    // The last word of "devserver listening on <origin>".
    origin_ = line.substr(line.rfind(' ') + 1);
}

std::string DevServer::fileURL(std::string_view objectId) const {
    return origin_ + "/local-edit/files/" + std::string(objectId);
}

json DevServer::control(std::string_view method, std::string_view path, const json& body) const {
    return request(method, path, body, 15);
}

json DevServer::request(std::string_view method, std::string_view path, const json& body,
                        long timeoutSeconds) const {
    CURL* easy = curl_easy_init();
    if (easy == nullptr) {
        throw std::runtime_error("curl_easy_init failed");
    }
    const std::string url = origin_ + "/__control/" + std::string(path);
    const std::string methodText(method);
    const std::string payload = body.is_null() ? std::string() : body.dump();
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, methodText.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    if (!body.is_null()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.c_str());
    }
    if (caFile_) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile_->c_str());
    }
    const CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    if (rc != CURLE_OK || status >= 400) {
        throw std::runtime_error("control " + methodText + " " + std::string(path) +
                                 " failed: " + (rc != CURLE_OK ? curl_easy_strerror(rc) : answer));
    }
    return answer.empty() ? json() : json::parse(answer);
}

std::string DevServer::createFile(std::string_view objectId, std::string_view content,
                                  std::string_view contentType) const {
    const json created = control("POST", "files",
                                 {{"object_id", objectId},
                                  {"content_base64", Base64::encode(content)},
                                  {"content_type", contentType}});
    return created.at("etag").get<std::string>();
}

std::string DevServer::issueTicket(std::string_view owner) const {
    return control("POST", "tickets", {{"owner", owner}}).at("ticket").get<std::string>();
}

void DevServer::addFault(json fault) const {
    control("POST", "faults", fault);
}

json DevServer::logEntries() const {
    return control("GET", "log").at("entries");
}

void DevServer::clearLog() const {
    control("DELETE", "log");
}

json DevServer::awaitRequests(std::string_view method, std::string_view path, int count) const {
    char* escaped = curl_easy_escape(nullptr, path.data(), static_cast<int>(path.size()));
    if (escaped == nullptr) {
        throw std::runtime_error("curl_easy_escape failed");
    }
    const std::string query = "log/wait?method=" + std::string(method) + "&path=" + escaped +
                              "&count=" + std::to_string(count) + "&timeout_ms=30000";
    curl_free(escaped);
    // The client waits longer than the server, so that a time-out arrives as
    // the server's 408 with its message.
    return request("GET", query, nullptr, 40).at("entries");
}

int DevServer::releaseHeld() const {
    return control("POST", "faults/release").at("released").get<int>();
}

} // namespace korvanel::test
