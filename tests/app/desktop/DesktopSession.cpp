// The real agent on a private X desktop: Xvfb with trayer as the tray host and
// dunst as the notification server, on a private session bus (see
// run-under-x). Each test drives the program the way a user and a web page
// would and saves a screenshot in the build folder.

#include "Base64.h"
#include "DevServer.h"
#include "L10n.h"
#include "OriginTrust.h"
#include "PairingMac.h"
#include "Paths.h"
#include "ProtocolURL.h"
#include "TempDir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Last: Xlib defines macros (None, Bool, Status) that would break the headers
// above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace korvanel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long any one step may take on a loaded machine before it counts as
// failed.
constexpr std::chrono::seconds bound = 40s;

// ---- processes -------------------------------------------------------------

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

struct Output {
    int status = -1;
    std::string text;
};

// Runs a short command line to its end and collects its standard output.
Output run(const std::string& command) {
    Output result;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) {
        return result;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.text.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A long-running child with its output in a log file; stopped with SIGTERM
// and reaped by stop() or, at the latest, by the destructor.
class Child {
  public:
    Child(std::vector<std::string> argv, const fs::path& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (auto& arg : argv) {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        const int error = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            throw std::runtime_error("cannot start " + argv[0]);
        }
    }
    ~Child() {
        if (pid_ > 0) {
            stop();
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Asks the child to end and returns its exit status (-1 when a signal
    // ended it).
    int stop() {
        ::kill(pid_, SIGTERM);
        return wait();
    }
    // Waits for the child to end within the bound, then kills it; returns its
    // exit status, or -1 when a signal ended it.
    int wait(std::chrono::seconds limit = bound) {
        const int fd = int(::syscall(SYS_pidfd_open, pid_, 0));
        pollfd ended{fd, POLLIN, 0};
        if (fd < 0 || ::poll(&ended, 1, int(std::chrono::milliseconds(limit).count())) != 1) {
            ::kill(pid_, SIGKILL);
        }
        if (fd >= 0) {
            ::close(fd);
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
};

// A file's text for a failure message; empty when it cannot be read.
std::string textOf(const fs::path& file) {
    try {
        return readFile(file);
    } catch (const std::exception&) {
        return {};
    }
}

// ---- the loopback API ------------------------------------------------------

struct Answer {
    int status = 0;
    std::string body;
};

// One HTTP/1.1 request to the agent's loopback port, answered and closed.
Answer request(const std::string& head, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(Paths::loopbackPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Answer answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string message = head + "Content-Length: " + std::to_string(body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + body;
        if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == ssize_t(message.size())) {
            std::string reply;
            char buffer[4096];
            ssize_t n;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
                reply.append(buffer, std::size_t(n));
            }
            if (reply.rfind("HTTP/1.1 ", 0) == 0) {
                answer.status = std::stoi(reply.substr(9, 3));
                const auto split = reply.find("\r\n\r\n");
                answer.body = split == std::string::npos ? "" : reply.substr(split + 4);
            }
        }
    }
    ::close(fd);
    return answer;
}

// ---- the X server -----------------------------------------------------------

int ignoreXErrors(Display*, XErrorEvent*) {
    return 0;
} // windows vanish while we look

class X {
  public:
    X() : display_(XOpenDisplay(nullptr)) {
        if (!display_) {
            throw std::runtime_error("no X display");
        }
        XSetErrorHandler(ignoreXErrors);
        XSelectInput(display_, root(), SubstructureNotifyMask | StructureNotifyMask);
    }
    ~X() { XCloseDisplay(display_); }

    Window root() const { return DefaultRootWindow(display_); }

    // "instance/class" of WM_CLASS, empty when the window has none.
    std::string wmClass(Window window) const {
        XClassHint hint{};
        if (!XGetClassHint(display_, window, &hint)) {
            return {};
        }
        std::string text = std::string(hint.res_name ? hint.res_name : "") + "/" +
                           (hint.res_class ? hint.res_class : "");
        XFree(hint.res_name);
        XFree(hint.res_class);
        return text;
    }

    std::vector<Window> children(Window window) const {
        Window rootReturn, parent;
        Window* list = nullptr;
        unsigned count = 0;
        std::vector<Window> result;
        if (XQueryTree(display_, window, &rootReturn, &parent, &list, &count)) {
            result.assign(list, list + count);
            XFree(list);
        }
        return result;
    }

    // Every window below `top`, depth first.
    std::vector<Window> descendants(Window top) const {
        std::vector<Window> all;
        for (Window child : children(top)) {
            all.push_back(child);
            for (Window deeper : descendants(child)) {
                all.push_back(deeper);
            }
        }
        return all;
    }

    XWindowAttributes attributes(Window window) const {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, window, &attributes);
        return attributes;
    }
    bool viewable(Window window) const { return attributes(window).map_state == IsViewable; }

    std::vector<Window> find(const std::function<bool(Window)>& match, Window top = 0) const {
        std::vector<Window> found;
        for (Window window : descendants(top ? top : root())) {
            if (match(window)) {
                found.push_back(window);
            }
        }
        return found;
    }

    // Waits until `done` holds, checking after every X event on the root
    // window and at least every 100 ms (some changes happen deeper in the
    // tree); false when the bound passes first.
    bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = bound) {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() >= deadline) {
                return false;
            }
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(ConnectionNumber(display_), &readable);
            timeval tick{0, 100'000};
            ::select(ConnectionNumber(display_) + 1, &readable, nullptr, nullptr, &tick);
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
            }
        }
        return true;
    }

  private:
    Display* display_;
};

// ---- screenshots ------------------------------------------------------------

// Saves the window (or the whole screen) as PNG in the build folder and
// returns how many distinct colours it has: a blank screen has one.
int screenshot(const std::string& name, const std::string& window = "root") {
    const fs::path file = fs::path(std::getenv("KORVANEL_DESKTOP_SHOTS")) / (name + ".png");
    fs::create_directories(file.parent_path());
    if (run("import -window " + window + " " + shellQuote(file.string())).status != 0) {
        return 0;
    }
    const Output colours =
        run("/usr/bin/convert " + shellQuote(file.string()) + " -format %k info:");
    return colours.status == 0 ? std::atoi(colours.text.c_str()) : 0;
}

// ---- the session ------------------------------------------------------------

const std::string objectId = "0b6f1a52-8d2e-4c51-9a57-3f1e2d4c6b80";
const std::string fileName = "Quarterly notes.txt";

class Desktop : public ::testing::Test {
  public:
    static void SetUpTestSuite() { session = new Session; }
    static void TearDownTestSuite() {
        delete session;
        session = nullptr;
    }

  protected:
    // Everything the tests share: one desktop, one agent, one devserver.
    struct Session {
        TempDir home;
        std::unique_ptr<X> x;
        std::unique_ptr<Child> dunst;
        std::unique_ptr<Child> trayer;
        std::unique_ptr<DevServer> server;
        std::unique_ptr<Child> agent;
        Window tray = 0;
        Window icon = 0;
        std::string secret;

        Session() {
            privateHome();
            x = std::make_unique<X>();
            dunst = std::make_unique<Child>(std::vector<std::string>{"dunst"}, home / "dunst.log");
            trayer = std::make_unique<Child>(
                std::vector<std::string>{"trayer", "--edge", "top", "--align", "right",
                                         "--widthtype", "pixel", "--width", "160", "--height", "32",
                                         "--transparent", "false", "--tint", "0xd0d0d0",
                                         "--SetDockType", "false"},
                home / "trayer.log");
            // Both are up once dunst owns its bus name and trayer shows.
            if (run("gdbus wait --session --timeout 40 org.freedesktop.Notifications").status !=
                0) {
                throw std::runtime_error("dunst did not take org.freedesktop.Notifications");
            }
            x->waitUntil([this] { return trayWindow() != 0; });
            tray = trayWindow();
            if (!tray) {
                throw std::runtime_error("trayer did not map its window");
            }

            server = std::make_unique<DevServer>();
            server->createFile(objectId, "first line\n", "text/plain");
            trust();
            agent = std::make_unique<Child>(std::vector<std::string>{std::getenv("KORVANEL_DESK")},
                                            home / "agent.log");
        }

        // HOME and the XDG folders private to the test, and a default
        // application for text that records what it was given.
        void privateHome() {
            for (const char* dir : {"config", "data", "state", "cache", "runtime", "etc"}) {
                fs::create_directories(home / dir);
            }
            fs::permissions(home / "runtime", fs::perms::owner_all);
            ::setenv("HOME", home.path().c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
            ::setenv("XDG_CONFIG_DIRS", (home / "etc").c_str(), 1);
            ::unsetenv("XDG_CURRENT_DESKTOP");
            ::unsetenv("DESKTOP_SESSION");

            const fs::path viewer = home / "viewer";
            writeFile(viewer, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " +
                                  shellQuote((home / "opened").string()) + "\n");
            fs::permissions(viewer, fs::perms::owner_all);
            fs::create_directories(home / "data" / "applications");
            writeFile(home / "data" / "applications" / "korvanel-test-viewer.desktop",
                      "[Desktop Entry]\nType=Application\nName=Test viewer\nExec=" +
                          viewer.string() + " %f\nMimeType=text/plain;\n");
            writeFile(home / "config" / "mimeapps.list",
                      "[Default Applications]\ntext/plain=korvanel-test-viewer.desktop\n");
        }

        // The devserver's site is allowed and paired, as after an enrolment.
        void trust() {
            std::string bytes(PairingMac::secretByteCount, '\0');
            RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size()));
            secret = Base64::encode(bytes);
            OriginTrust store(Paths::cacheRoot());
            store.setUserOrigins({server->origin()}, false);
            store.addPairing(server->origin(), secret);
        }

        Window trayWindow() const {
            for (Window window : x->children(x->root())) {
                if (x->wmClass(window).find("trayer") != std::string::npos && x->viewable(window)) {
                    return window;
                }
            }
            return 0;
        }

        // Windows of the agent below `top` that are on screen.
        std::vector<Window> agentWindows(Window top = 0) const {
            return x->find(
                [this](Window w) {
                    return x->wmClass(w).find("korvanel-desk") != std::string::npos &&
                           x->viewable(w);
                },
                top);
        }
    };

    static Session* session;
};

Desktop::Session* Desktop::session = nullptr;

TEST_F(Desktop, TheIconIsEmbeddedInTheTray) {
    auto& s = *session;
    ASSERT_TRUE(s.x->waitUntil([&] { return !s.agentWindows(s.tray).empty(); }))
        << "no window of the agent inside the tray; agent log:\n"
        << textOf(s.home / "agent.log");
    s.icon = s.agentWindows(s.tray).front();
    const auto size = s.x->attributes(s.icon);
    EXPECT_GE(size.width, 16);
    EXPECT_GE(size.height, 16);
    EXPECT_GT(screenshot("desktop-tray"), 16);
}

TEST_F(Desktop, OpeningAFileNotifiesThroughTheNotificationServer) {
    auto& s = *session;
    std::string challengeBytes(24, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(challengeBytes.data()), int(challengeBytes.size()));
    const std::string challenge = Base64::encode(challengeBytes);
    const auto mac = PairingMac::hexMac(s.secret, s.server->origin(), challenge);
    ASSERT_TRUE(mac.has_value());
    const nlohmann::json body = {{"origin", s.server->origin()},
                                 {"objectId", objectId},
                                 {"filename", fileName},
                                 {"token", s.server->issueTicket("desk-user")},
                                 {"mode", "edit"}};
    const Answer answer =
        request("POST /open HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + s.server->origin() +
                    "\r\nX-Korvanel-Desk-Challenge: " + challenge +
                    "\r\nX-Korvanel-Desk-Mac: " + *mac + "\r\nContent-Type: application/json\r\n",
                body.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, R"({"ok":true})");

    // dunst shows the banner; the screenshot catches it on screen.
    const std::string title = L10n::t("notify-opening-title", fileName);
    ASSERT_TRUE(s.x->waitUntil([] {
        return std::atoi(run("dunstctl count displayed").text.c_str()) > 0;
    })) << textOf(s.home / "agent.log");
    EXPECT_GT(screenshot("desktop-notification"), 16);

    // Closed banners move to dunst's history, where their texts can be read.
    nlohmann::json seen;
    ASSERT_TRUE(s.x->waitUntil([&] {
        run("dunstctl close-all");
        const auto history = nlohmann::json::parse(run("dunstctl history").text, nullptr, false);
        if (history.is_discarded()) {
            return false;
        }
        for (const auto& entry : history["data"][0]) {
            if (entry["summary"]["data"] == title) {
                seen = entry;
                return true;
            }
        }
        return false;
    })) << textOf(s.home / "agent.log");
    EXPECT_EQ(seen["appname"]["data"], "Korvanel Desk");
    EXPECT_EQ(seen["body"]["data"], L10n::t("notify-opening-body"));

    // The working copy reached the default application for its type.
    ASSERT_TRUE(s.x->waitUntil([&] { return fs::exists(s.home / "opened"); }));
    EXPECT_NE(readFile(s.home / "opened").find(fileName), std::string::npos);
}

TEST_F(Desktop, ALeftClickOnTheIconOpensTheMenu) {
    auto& s = *session;
    ASSERT_NE(s.icon, 0u);
    const auto before = s.agentWindows();
    run("xdotool mousemove --window " + std::to_string(s.icon) + " 8 8 click 1");
    Window menu = 0;
    ASSERT_TRUE(s.x->waitUntil([&] {
        for (Window window : s.agentWindows()) {
            if (std::find(before.begin(), before.end(), window) == before.end() &&
                s.x->attributes(window).override_redirect) {
                menu = window;
                return true;
            }
        }
        return false;
    }));
    const auto size = s.x->attributes(menu);
    EXPECT_GT(size.width, 100);
    EXPECT_GT(size.height, 60);
    EXPECT_GT(screenshot("desktop-menu"), 16);
    EXPECT_GT(screenshot("desktop-menu-only", std::to_string(menu)), 4);

    // The last two items are settings and quit: up twice and Return.
    run("xdotool key --clearmodifiers Up Up Return");
    const std::string title = L10n::t("settings-title");
    Output found;
    ASSERT_TRUE(s.x->waitUntil([&] {
        found = run("xdotool search --onlyvisible --name " + shellQuote("^" + title + "$"));
        return found.status == 0 && !found.text.empty();
    }));
    const std::string settings = found.text.substr(0, found.text.find('\n'));
    EXPECT_GT(screenshot("desktop-settings"), 16);
    EXPECT_GT(screenshot("desktop-settings-window", settings), 16);
}

TEST_F(Desktop, EnrollingAKnownSiteAsksAndReturnDenies) {
    auto& s = *session;
    std::string bytes(PairingMac::secretByteCount, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(bytes.size()));
    const std::string url = ProtocolURL::format(s.server->origin(), Base64::encode(bytes));

    // The running agent takes the URL from a second start and asks.
    Child second({std::getenv("KORVANEL_DESK"), url}, s.home / "enroll.log");
    EXPECT_EQ(second.wait(), 0) << textOf(s.home / "enroll.log");
    Window alert = 0;
    ASSERT_TRUE(s.x->waitUntil([&] {
        const Output found = run("xdotool search --onlyvisible --name '^Korvanel Desk$'");
        alert = found.status == 0 ? std::stoul(found.text) : 0;
        return alert != 0;
    })) << textOf(s.home / "agent.log");
    EXPECT_GT(screenshot("desktop-alert"), 16);
    EXPECT_GT(screenshot("desktop-alert-window", std::to_string(alert)), 16);

    // Deny is the default button: Return refuses, and nothing is paired.
    run("xdotool windowfocus --sync " + std::to_string(alert) + " key Return");
    const fs::path log = Paths::logFile();
    ASSERT_TRUE(s.x->waitUntil([&] {
        return textOf(log).find("setup deny origin=" + s.server->origin()) != std::string::npos;
    })) << textOf(log);
    EXPECT_FALSE(s.x->viewable(alert));
    EXPECT_EQ(OriginTrust(Paths::cacheRoot()).pairings(s.server->origin()),
              std::vector<std::string>{s.secret});
}

TEST_F(Desktop, ASecondLaunchShowsTheWindowWithTheMenuContent) {
    auto& s = *session;
    Child second({std::getenv("KORVANEL_DESK")}, s.home / "second.log");
    EXPECT_EQ(second.wait(), 0) << textOf(s.home / "second.log");
    Output found;
    ASSERT_TRUE(s.x->waitUntil([&] {
        found = run("xdotool search --onlyvisible --name '^Korvanel Desk$'");
        return found.status == 0 && !found.text.empty();
    }));
    EXPECT_GT(screenshot("desktop-window", found.text.substr(0, found.text.find('\n'))), 16);
}

TEST_F(Desktop, TheAgentEndsCleanlyOnTerm) {
    auto& s = *session;
    EXPECT_EQ(s.agent->stop(), 0) << textOf(s.home / "agent.log");
}

} // namespace
} // namespace korvanel::test
