// The kill storm's child: the agent's session engine and trust store over the
// private root under $XDG_STATE_HOME, driven by a seeded storm of the user's and
// the shell's actions against the development server, until the harness
// kills it. It plays the editor too: saves are whole-file replacements, as
// most editors make them, followed by the watcher's change report.
//
//   stress_storm_child <origin> <ticket> <seed> <shadow dir> <objectId>...
//
// Every event is one line on standard output (StormLines.h). Failures of an
// operation are reported and the storm goes on; a stuck operation ends the
// child with status 2.
#include "CurlHTTP.h"
#include "FileHash.h"
#include "LocalEditClient.h"
#include "OriginTrust.h"
#include "Paths.h"
#include "SessionEngine.h"
#include "SessionStore.h"
#include "StormLines.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace korvanel;
using korvanel::stress::writeLine;
namespace fs = std::filesystem;

namespace {

void report(const std::string& line) {
    writeLine(STDOUT_FILENO, line);
}

[[noreturn]] void fatal(const std::string& why) {
    report("fatal " + why);
    std::_Exit(2);
}

// The transport, with a line before each request and after its answer, so
// that the harness's kills also land between an answer and what the engine
// makes of it.
class ReportingHTTP : public HTTPPerforming {
  public:
    explicit ReportingHTTP(std::shared_ptr<HTTPPerforming> inner) : inner_(std::move(inner)) {}

    asio::awaitable<std::pair<std::string, Response>>
    perform(Request request, std::optional<std::string> body) override {
        before(request);
        auto answer = co_await inner_->perform(std::move(request), std::move(body));
        report("http-done " + std::to_string(answer.second.status));
        co_return answer;
    }
    asio::awaitable<Response> download(Request request, fs::path destination) override {
        before(request);
        auto answer = co_await inner_->download(std::move(request), std::move(destination));
        report("http-done " + std::to_string(answer.status));
        co_return answer;
    }
    asio::awaitable<std::pair<std::string, Response>> upload(Request request,
                                                             fs::path source) override {
        before(request);
        auto answer = co_await inner_->upload(std::move(request), std::move(source));
        report("http-done " + std::to_string(answer.second.status));
        co_return answer;
    }

  private:
    static void before(const Request& request) {
        const auto slash = request.url.rfind('/');
        report("http " + request.method + " " + request.url.substr(slash + 1, 16));
    }
    std::shared_ptr<HTTPPerforming> inner_;
};

constexpr const char* trustPool[] = {"https://a.example", "https://b.example:8443",
                                     "http://127.0.0.1:3000", "https://c.example"};

class Storm {
  public:
    Storm(std::string origin, std::string ticket, std::uint64_t seed, fs::path shadow,
          std::vector<std::string> objects)
        : origin_(std::move(origin)), ticket_(std::move(ticket)), rng_(seed),
          shadowDir_(std::move(shadow)), objects_(std::move(objects)) {
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
        auto http = std::make_shared<ReportingHTTP>(std::make_shared<CurlHTTP>());
        engine_ = std::make_unique<SessionEngine>(SessionStore(), LocalEditClient(http),
                                                  io_.get_executor());
        trust_ = std::make_unique<OriginTrust>();
        // The shadow store starts from the files as the last run left them and
        // goes through every trust operation first, so that the harness learns
        // what the files are about to become.
        fs::remove_all(shadowDir_);
        fs::create_directories(shadowDir_);
        for (const char* name : stress::writtenTrustFiles) {
            std::error_code ignored;
            fs::copy_file(trust_->root() / name, shadowDir_ / name, ignored);
        }
        shadow_ = std::make_unique<OriginTrust>(shadowDir_);
    }

    ~Storm() {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) {
            thread.join();
        }
    }

    [[noreturn]] void run() {
        report("start " + std::to_string(wait(engine_->recoveryCount())));
        reportTrust("trust");
        for (std::uint64_t step = 0;; ++step) {
            const std::string& objectId = objects_[pick(objects_.size())];
            const unsigned roll = static_cast<unsigned>(pick(100));
            try {
                if (roll < 25) {
                    begin(step, "open", objectId);
                    open(objectId, EditMode::edit);
                } else if (roll < 30) {
                    begin(step, "view", objectId);
                    open(objectId, EditMode::view);
                } else if (roll < 65) {
                    begin(step, "edit", objectId);
                    edit(objectId, step);
                } else if (roll < 75) {
                    begin(step, "heartbeat", "");
                    wait(engine_->heartbeat());
                } else if (roll < 85) {
                    begin(step, "close", objectId);
                    close(objectId);
                } else {
                    begin(step, "trust", "");
                    editTrust();
                }
                report("done " + std::to_string(step));
            } catch (const std::exception& error) {
                report("fail " + std::to_string(step) + " " + oneLine(error.what()));
            }
        }
    }

  private:
    static std::string oneLine(std::string text) {
        for (char& c : text) {
            c = (c == '\n' || c == '\r') ? ' ' : c;
        }
        return text;
    }

    std::uint64_t pick(std::uint64_t count) {
        return std::uniform_int_distribution<std::uint64_t>(0, count - 1)(rng_);
    }

    static void begin(std::uint64_t step, const std::string& what, const std::string& objectId) {
        report("op " + std::to_string(step) + " " + what +
               (objectId.empty() ? "" : " " + objectId));
    }

    template <typename T> T wait(asio::awaitable<T> operation) {
        auto future = asio::co_spawn(engine_->executor(), std::move(operation), asio::use_future);
        if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            fatal("an engine operation did not finish within 60 s");
        }
        return future.get();
    }

    std::optional<SessionSnapshot> sessionOf(const std::string& objectId) {
        for (auto& snapshot : wait(engine_->all())) {
            if (snapshot.state.objectId == objectId) {
                return snapshot;
            }
        }
        return std::nullopt;
    }

    void open(const std::string& objectId, EditMode mode) {
        LaunchRequest request;
        request.mode = mode;
        request.locator =
            FileLocator::make(origin_, objectId, "notes-" + objectId.substr(0, 8) + ".txt");
        request.token = ticket_;
        opened_.erase(objectId);
        wait(engine_->handleLaunch(request));
        if (mode == EditMode::edit) {
            opened_.insert(objectId);
        }
    }

    // A save of the working file, as an editor makes it: the new content in
    // a file of its own beside the session directory, renamed over the
    // working file. Sizes vary so that transfers take their time now and then.
    void edit(const std::string& objectId, std::uint64_t step) {
        if (!opened_.count(objectId)) {
            open(objectId, EditMode::edit);
        }
        const auto session = sessionOf(objectId);
        if (!session) {
            throw std::runtime_error("no session to edit");
        }
        const std::size_t size = pick(10) == 0 ? 65536 + pick(400000) : 16 + pick(400);
        std::string content = objectId + " step " + std::to_string(step) + "\n";
        while (content.size() < size) {
            content += static_cast<char>('a' + pick(26));
        }
        const fs::path draft = shadowDir_.parent_path() / "editor-draft";
        std::ofstream(draft, std::ios::binary | std::ios::trunc) << content;
        const std::string digest = FileHash::sha256(draft);
        report("edit-begin " + objectId + " " + digest);
        fs::rename(draft, session->fileURL());
        report("edit " + objectId + " " + digest);
        wait(engine_->maybePut(session->state.sessionId));
    }

    void close(const std::string& objectId) {
        const auto session = sessionOf(objectId);
        if (!session) {
            return;
        }
        opened_.erase(objectId);
        wait(engine_->editorClosed(session->state.sessionId));
    }

    // One change of the allowlist, the prompt flag or the pairings, made on
    // the shadow store first.
    void editTrust() {
        const unsigned kind = static_cast<unsigned>(pick(3));
        std::vector<std::string> origins;
        for (const char* origin : trustPool) {
            if (pick(2) == 0) {
                origins.emplace_back(origin);
            }
        }
        const bool prompt = pick(2) == 0;
        const std::string origin = trustPool[pick(std::size(trustPool))];
        std::string secret = "a2tra2tra2tra2tra2tra2tra2tra2tra2tra2tra2s=";
        for (int i = 0; i < 8; ++i) {
            secret[static_cast<size_t>(i)] = static_cast<char>('A' + pick(26));
        }
        const auto apply = [&](OriginTrust& store) {
            if (kind == 0) {
                store.setUserOrigins(origins, prompt);
            } else if (kind == 1) {
                store.allow(origin);
            } else {
                store.addPairing(origin, secret);
            }
        };
        apply(*shadow_);
        const std::string expected = summaries(shadowDir_);
        report("trust-begin " + expected);
        apply(*trust_);
        if (summaries(trust_->root()) != expected) {
            fatal("the trust files differ from the shadow store's");
        }
        report("trust " + expected);
    }

    static std::string summaries(const fs::path& dir) {
        std::string out;
        for (const char* name : stress::writtenTrustFiles) {
            out += (out.empty() ? "" : " ") + stress::trustSummary(dir / name);
        }
        return out;
    }

    void reportTrust(const std::string& word) { report(word + " " + summaries(trust_->root())); }

    std::string origin_;
    std::string ticket_;
    std::mt19937_64 rng_;
    fs::path shadowDir_;
    std::vector<std::string> objects_;
    std::set<std::string> opened_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    std::unique_ptr<SessionEngine> engine_;
    std::unique_ptr<OriginTrust> trust_;
    std::unique_ptr<OriginTrust> shadow_;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s <origin> <ticket> <seed> <shadow dir> <objectId>...\n",
                     argv[0]);
        return 64;
    }
    std::vector<std::string> objects(argv + 5, argv + argc);
    try {
        Storm storm(argv[1], argv[2], std::stoull(argv[3]), argv[4], std::move(objects));
        storm.run();
    } catch (const std::exception& error) {
        fatal(std::string("storm set-up failed: ") + error.what());
    }
}
