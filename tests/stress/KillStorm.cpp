// The kill storm: runs the storm child (StormChild.cpp) against the
// development server, kills it with SIGKILL after a number of its progress
// lines that a seeded generator chooses, checks what it left on disk and on
// the server, and starts it again on the same cache root, over and over.
//
//   stress_kill_storm [--kills N] [--seed S] [--max-lines L] [--child PATH]
//
// After every kill:
// - every state.json and every trust file parses;
// - every other file is a temporary file that no reader takes for data;
// - each trust file holds what the last completed change wrote, or what the
//   change under way was writing;
// - the last content the editor saved in each working file is on the server,
//   or still in the working file with a readable record that marks it as a
//   change, so that the restarted agent lists it for recovery and uploads it.
// Prints the counts and the seed; a failure prints the seed and the kill.
#include "DevServer.h"
#include "FileHash.h"
#include "SessionSnapshot.h"
#include "SessionState.h"
#include "StateFile.h"
#include "StormLines.h"
#include "TempDir.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <poll.h>
#include <random>
#include <set>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace korvanel;
namespace fs = std::filesystem;

namespace {

struct Options {
    int kills = 50;
    std::uint64_t seed = std::random_device{}();
    int maxLines = 60;
    fs::path child;
};

struct StormFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void failCheck(const std::string& why) {
    throw StormFailure(why);
}

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;) {
        out.push_back(word);
    }
    return out;
}

std::string listed(const std::map<std::string, unsigned long long>& counts) {
    std::string out;
    for (const auto& [what, count] : counts) {
        out += (out.empty() ? " " : ", ") + what + " " + std::to_string(count);
    }
    return out.empty() ? " none" : out;
}

// What the editor saved in one file: the last complete save, and one that
// was under way when the kill came.
struct Saves {
    std::string confirmed;
    std::optional<std::string> pending;
    bool changedSinceCheck = false;
};

// The child process with its standard output as a stream of lines.
class Child {
  public:
    Child(const std::vector<std::string>& args, const fs::path& home, const fs::path& errors) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argv;
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        // The agent's private root lies under the state home; the cache home
        // and the system configuration folders (managed sites) are the
        // storm's own too, so nothing outside it plays a part.
        std::vector<std::string> env{"XDG_STATE_HOME=" + home.string(),
                                     "XDG_CACHE_HOME=" + (home / "cache").string(),
                                     "XDG_CONFIG_DIRS=" + (home / "etc").string()};
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            if (!entry.starts_with("XDG_STATE_HOME=") && !entry.starts_with("XDG_CACHE_HOME=") &&
                !entry.starts_with("XDG_CONFIG_DIRS=")) {
                env.emplace_back(entry);
            }
        }
        std::vector<char*> envp;
        for (auto& entry : env) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        fd_ = pipeFds[0];
        if (rc != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
        }
    }

    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(fd_);
    }

    // The next line; absent at the end of the output. A child that prints
    // nothing for a minute is stuck.
    std::optional<std::string> next() {
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (eof_) {
                return std::nullopt;
            }
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, 60'000);
            if (ready == 0) {
                failCheck("fail-safe timer: the child printed nothing for 60 s");
            }
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                eof_ = true;
            } else {
                buffer_.append(chunk, static_cast<size_t>(n));
            }
        }
    }

    void kill() { ::kill(pid_, SIGKILL); }

    // The wait status once the child has ended.
    int reap() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffer_;
    bool eof_ = false;
};

class KillStorm {
  public:
    explicit KillStorm(Options options) : options_(std::move(options)), rng_(options_.seed) {
        ticket_ = server_.issueTicket("alice");
        for (int i = 0; i < 3; ++i) {
            const std::string id = SessionState::newSessionId();
            const std::string content = "first content of file " + std::to_string(i) + "\n";
            server_.createFile(id, content);
            objects_.push_back(id);
            saves_[id].confirmed = serverDigest(id);
        }
        trustConfirmed_ = {"none", "none"};
    }

    void run() {
        for (kill_ = 1; kill_ <= options_.kills; ++kill_) {
            runChildUntilKill();
            check();
        }
    }

    void printCounts(std::FILE* out) const {
        std::fprintf(out,
                     "kill storm: seed %llu, kills %d, records checked %llu, edits verified %llu "
                     "(of %llu saves), steps %llu\n",
                     static_cast<unsigned long long>(options_.seed), kill_ - 1, records_,
                     editsVerified_, saves_written_, steps_);
        std::fprintf(out, "  kills during:%s\n", listed(killsDuring_).c_str());
        std::fprintf(out, "  temporary files left at the end:%s\n", listed(leftovers_).c_str());
        std::fprintf(out, "  session directories without a record at the end: %llu\n", abandoned_);
    }

    int kill() const { return kill_; }
    const std::vector<std::string>& lastLines() const { return lastLines_; }
    fs::path errorsFile() const { return temp_ / "child-stderr.log"; }

  private:
    fs::path home() const { return temp_ / "home"; }
    fs::path root() const { return home() / "korvanel-desk"; }

    std::string serverDigest(const std::string& id) const {
        return server_.control("GET", "files/" + id).at("sha256").get<std::string>();
    }

    void runChildUntilKill() {
        const int killAfter = std::uniform_int_distribution<int>(1, options_.maxLines)(rng_);
        const std::uint64_t childSeed = rng_();
        std::vector<std::string> args{options_.child.string(), server_.origin(), ticket_,
                                      std::to_string(childSeed), (temp_ / "shadow").string()};
        args.insert(args.end(), objects_.begin(), objects_.end());
        Child child(args, home(), errorsFile());
        lastLines_.clear();
        for (int seen = 0; seen < killAfter;) {
            const auto line = child.next();
            if (!line) {
                const int status = child.reap();
                failCheck("the child ended by itself (wait status " + std::to_string(status) + ")");
            }
            ++seen;
            take(*line);
        }
        child.kill();
        while (const auto line = child.next()) {
            take(*line);
        }
        ++killsDuring_[currentOp_.empty() ? "start"
                                          : currentOp_ + (afterAnswer_ ? " (answered)" : "")];
        currentOp_.clear();
        const int status = child.reap();
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
            failCheck("the child ended by itself (wait status " + std::to_string(status) + ")");
        }
    }

    void take(const std::string& line) {
        lastLines_.push_back(line);
        if (lastLines_.size() > 12) {
            lastLines_.erase(lastLines_.begin());
        }
        const auto w = words(line);
        if (w.empty()) {
            return;
        }
        if (w[0] == "fatal") {
            failCheck("the child gave up: " + line);
        } else if (w[0] == "op" && w.size() >= 3) {
            ++steps_;
            currentOp_ = w[2];
            afterAnswer_ = false;
        } else if (w[0] == "done" || w[0] == "fail") {
            currentOp_ = "between operations";
            afterAnswer_ = false;
        } else if (w[0] == "http") {
            afterAnswer_ = false;
        } else if (w[0] == "http-done") {
            afterAnswer_ = true;
        } else if (w[0] == "edit-begin" && w.size() == 3) {
            saves_[w[1]].pending = w[2];
        } else if (w[0] == "edit" && w.size() == 3) {
            Saves& saves = saves_[w[1]];
            saves.confirmed = w[2];
            saves.pending.reset();
            saves.changedSinceCheck = true;
            ++saves_written_;
        } else if (w[0] == "trust-begin" && w.size() == 3) {
            trustPending_ = std::vector<std::string>{w[1], w[2]};
        } else if (w[0] == "trust" && w.size() == 3) {
            trustConfirmed_ = {w[1], w[2]};
            trustPending_.reset();
        }
    }

    void check() {
        leftovers_.clear();
        abandoned_ = 0;
        checkRootEntries();
        std::map<std::string, std::vector<SessionSnapshot>> byObject;
        for (const auto& entry : fs::directory_iterator(root())) {
            if (entry.is_directory()) {
                if (auto snapshot = checkSessionDirectory(entry.path())) {
                    byObject[snapshot->state.objectId].push_back(std::move(*snapshot));
                }
            }
        }
        for (const auto& id : objects_) {
            const auto& records = byObject[id];
            if (records.size() > 1) {
                failCheck("file " + id + " has " + std::to_string(records.size()) +
                          " session records");
            }
            checkSaves(id, records.empty() ? nullptr : &records.front());
        }
    }

    // The cache root holds the log, the trust files, session directories
    // and nothing else but temporary files of the trust files.
    void checkRootEntries() {
        for (const auto& entry : fs::directory_iterator(root())) {
            const std::string name = entry.path().filename().string();
            if (entry.is_directory()) {
                continue;
            }
            if (name == "desk.log") {
                continue;
            }
            if (name == "origins-user.json" || name == "origins-pair.json" ||
                name == "origins-pinned.json") {
                checkTrustFile(entry.path());
                continue;
            }
            if (name.starts_with(".origins-") && name.find(".json.tmp-") != std::string::npos) {
                ++leftovers_["trust file"];
                continue;
            }
            failCheck("unexpected file in the cache root: " + name);
        }
        const std::vector<std::string> found{stress::trustSummary(root() / "origins-user.json"),
                                             stress::trustSummary(root() / "origins-pair.json")};
        for (size_t i = 0; i < found.size(); ++i) {
            const bool confirmed = found[i] == trustConfirmed_[i];
            const bool pending = trustPending_ && found[i] == (*trustPending_)[i];
            if (!confirmed && !pending) {
                failCheck(std::string(stress::writtenTrustFiles[i]) +
                          " holds neither the last completed change nor the one under way");
            }
            trustConfirmed_[i] = found[i];
        }
        trustPending_.reset();
    }

    void checkTrustFile(const fs::path& file) {
        if (stress::trustSummary(file) == "unreadable") {
            failCheck(file.filename().string() + " does not parse");
        }
        ++records_;
    }

    // A session directory holds its record, its working file and temporary
    // files of the record and of downloads. One whose record is gone (a kill
    // during its removal, or before its first record was written) is passed
    // over by every reader.
    std::optional<SessionSnapshot> checkSessionDirectory(const fs::path& dir) {
        const fs::path record = dir / std::string(StateFile::fileName);
        std::optional<SessionSnapshot> snapshot;
        if (fs::exists(record)) {
            try {
                snapshot = SessionSnapshot{StateFile::load(record), dir};
            } catch (const std::exception& error) {
                failCheck(record.string() + " does not parse: " + error.what());
            }
            ++records_;
        } else {
            ++abandoned_;
        }
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (name == StateFile::fileName || (snapshot && name == snapshot->state.filename)) {
                continue;
            }
            if (const char* kind = temporaryKind(name)) {
                ++leftovers_[kind];
                continue;
            }
            if (!snapshot) {
                continue; // what a removal left; no reader looks here
            }
            failCheck("unexpected file in session directory " + dir.filename().string() + ": " +
                      name);
        }
        return snapshot;
    }

    // Names of the record's atomic replacement and of downloads under way:
    // ".state.json.tmp-*", ".<file>.download-<n>" and ".<file>.part-*".
    static const char* temporaryKind(const std::string& name) {
        if (!name.starts_with(".")) {
            return nullptr;
        }
        if (name.find(".part-") != std::string::npos) {
            return "download part";
        }
        if (name.find(".download-") != std::string::npos) {
            return "download";
        }
        if (name.starts_with(".state.json.tmp-")) {
            return "record";
        }
        return nullptr;
    }

    void checkSaves(const std::string& id, const SessionSnapshot* session) {
        Saves& saves = saves_[id];
        std::optional<std::string> working;
        if (session && fs::exists(session->fileURL())) {
            working = FileHash::sha256(session->fileURL());
        }
        // A save under way counts once its rename happened.
        if (saves.pending && working == saves.pending) {
            saves.confirmed = *saves.pending;
            saves.changedSinceCheck = true;
        }
        saves.pending.reset();
        const std::string& expected = saves.confirmed;
        const std::string onServer = serverDigest(id);
        if (working && *working != expected) {
            failCheck("the working file of " + id +
                      " holds neither the last save nor the one "
                      "under way");
        }
        if (onServer != expected) {
            if (!working) {
                failCheck("the last save of " + id +
                          " is lost: not on the server, no working "
                          "file with a record");
            }
            const SessionState& state = session->state;
            if (!state.dirty && state.lastHash == expected) {
                failCheck("the last save of " + id +
                          " is not on the server and its record "
                          "says it is (dirty false, lastHash equal)");
            }
        }
        if (saves.changedSinceCheck) {
            ++editsVerified_;
            saves.changedSinceCheck = false;
        }
    }

    Options options_;
    std::mt19937_64 rng_;
    test::TempDir temp_;
    test::DevServer server_;
    std::string ticket_;
    std::vector<std::string> objects_;
    std::map<std::string, Saves> saves_;
    std::vector<std::string> trustConfirmed_;
    std::optional<std::vector<std::string>> trustPending_;
    std::vector<std::string> lastLines_;
    int kill_ = 0;
    unsigned long long records_ = 0;
    unsigned long long editsVerified_ = 0;
    unsigned long long saves_written_ = 0;
    unsigned long long steps_ = 0;
    std::map<std::string, unsigned long long> leftovers_;
    std::map<std::string, unsigned long long> killsDuring_;
    std::string currentOp_;
    bool afterAnswer_ = false;
    unsigned long long abandoned_ = 0;
};

Options parseOptions(int argc, char** argv) {
    Options options;
    options.child = fs::read_symlink("/proc/self/exe").parent_path() / "stress_storm_child";
    if (const char* seed = std::getenv("KORVANEL_STRESS_SEED")) {
        options.seed = std::stoull(seed);
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--kills") {
            options.kills = std::stoi(value);
        } else if (key == "--seed") {
            options.seed = std::stoull(value);
        } else if (key == "--max-lines") {
            options.maxLines = std::stoi(value);
        } else if (key == "--child") {
            options.child = value;
        } else {
            throw std::invalid_argument("unknown option " + key);
        }
    }
    return options;
}

void printTail(const fs::path& file) {
    std::error_code error;
    if (!fs::exists(file, error) || fs::file_size(file, error) == 0) {
        return;
    }
    std::fprintf(stderr, "-- the child's standard error (%s):\n", file.c_str());
    std::string text = test::readFile(file);
    if (text.size() > 6000) {
        text = text.substr(text.size() - 6000);
    }
    std::fprintf(stderr, "%s\n", text.c_str());
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    std::printf("kill storm: seed %llu, %d kills (KORVANEL_STRESS_SEED=%llu repeats it)\n",
                static_cast<unsigned long long>(options.seed), options.kills,
                static_cast<unsigned long long>(options.seed));
    std::fflush(stdout);
    KillStorm storm(options);
    try {
        storm.run();
    } catch (const StormFailure& failure) {
        std::fprintf(stderr, "kill storm FAILED: seed %llu, kill %d: %s\n",
                     static_cast<unsigned long long>(options.seed), storm.kill(), failure.what());
        std::fprintf(stderr, "-- the child's last lines:\n");
        for (const auto& line : storm.lastLines()) {
            std::fprintf(stderr, "   %s\n", line.c_str());
        }
        printTail(storm.errorsFile());
        storm.printCounts(stderr);
        return 1;
    }
    storm.printCounts(stdout);
    return 0;
}
