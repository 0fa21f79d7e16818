#include "KorvanelDeskMain.h"

#include "AppDelegate.h"
#include "ConfigSignature.h"
#include "DeskInstance.h"
#include "DeskLog.h"
#include "DeskVersion.h"
#include "Paths.h"
#include "QtDesktop.h"
#include "SchemeRegistration.h"
#include "TerminationSignals.h"

#include <QApplication>
#include <QGuiApplication>

#include <asio/post.hpp>

#include <filesystem>
#include <iostream>

namespace korvanel::KorvanelDeskMain {

namespace {

void deliver(AppDelegate& delegate, const InstanceMessage& message) {
    if (message.kind == InstanceMessage::Kind::url) {
        delegate.handleGetURL(message.url);
    } else {
        delegate.handleReopen();
    }
}

int runAgent(int argc, char** argv, const std::vector<std::string>& arguments,
             std::unique_ptr<DeskInstance> instance) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("korvanel-desk"));
    QApplication::setApplicationDisplayName(QStringLiteral("Korvanel Desk"));
    QGuiApplication::setDesktopFileName(QStringLiteral("org.korvanel.desk"));
    QApplication::setQuitOnLastWindowClosed(false);

    QtDesktop desktop;
    AppDelegate::Options options;
    options.arguments = arguments;
    AppDelegate delegate(desktop, std::move(options));

    // Later starts find no instance from the moment the agent begins to end,
    // rather than one that takes their URL and then goes away; connected
    // first, so it runs before the shutdown's wait.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [&instance] { instance.reset(); });
    // A logout's SIGTERM, Ctrl+C, the quit item and the session manager's
    // request all end in the controller's one bounded shutdown.
    TerminationSignals signalsToQuit([] { QCoreApplication::quit(); });
    connectShutdown(app, delegate);
    // Inside the event loop, so that a launch failure's request to quit ends
    // it; queued first, so that the messages of later starts follow it.
    const MainExecutor main = delegate.mainExecutor();
    asio::post(main, [&delegate] { delegate.applicationDidFinishLaunching(); });
    if (instance) {
        // Messages arrive on the receiver's thread; the controller takes them
        // on the main thread.
        instance->listen([main, &delegate](const InstanceMessage& message) {
            asio::post(main, [&delegate, message] { deliver(delegate, message); });
        });
    }
    app.exec();
    // Stops the receiver's thread before the controller goes away; main-thread
    // work it queued is dropped when the controller goes.
    instance.reset();
    delegate.applicationWillTerminate(); // returns at once when it already ran
    return 0;
}

// The program's own path, for the desktop and autostart entries.
std::filesystem::path executablePath(const char* argv0) {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::absolute(argv0) : self;
}

} // namespace

std::optional<std::string> firstLaunchURL(const std::vector<std::string>& arguments) {
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i].starts_with(launchPrefix)) {
            return arguments[i];
        }
    }
    return std::nullopt;
}

Command commandOf(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) {
        return Command::run;
    }
    const std::string& first = arguments[1];
    if (first == "--version" || first == "-v") {
        return Command::version;
    }
    if (first == "--help" || first == "-h") {
        return Command::help;
    }
    if (first == "--register") {
        return Command::registerUser;
    }
    if (first == "--unregister") {
        return Command::unregisterUser;
    }
    return Command::run;
}

std::string versionText() {
    std::string text = "korvanel-desk " + DeskVersion::shortVersion() + "\n";
    if (ConfigSignature::usesDevelopmentKey()) {
        text += "development build: site configurations are verified with the development "
                "server's key, not a real web application's\n";
    }
    return text;
}

std::string helpText() {
    return "Usage: korvanel-desk [korvanel-desk:URL]\n"
           "       korvanel-desk --register | --unregister | --version | --help\n"
           "\n"
           "Runs the Korvanel Desk agent in the tray: it opens files of the web application\n"
           "in your own applications and uploads every saved change. A korvanel-desk: link\n"
           "from the web application connects a site; when the agent already runs, the\n"
           "link is handed to it, and a start without one shows it.\n"
           "\n"
           "  --register    make this program the handler of korvanel-desk: links and\n"
           "                start it at login (unless you switched that off)\n"
           "  --unregister  undo --register\n"
           "  --version     print the version\n"
           "  --help        print this text\n";
}

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    switch (commandOf(arguments)) {
    case Command::version:
        std::cout << versionText();
        return 0;
    case Command::help:
        std::cout << helpText();
        return 0;
    case Command::registerUser:
    case Command::unregisterUser:
        try {
            const auto done = commandOf(arguments) == Command::registerUser
                                  ? SchemeRegistration::registerUser(executablePath(argv[0]))
                                  : SchemeRegistration::unregisterUser();
            for (const std::string& line : done) {
                std::cout << line << "\n";
            }
            return 0;
        } catch (const std::exception& e) {
            std::cerr << "korvanel-desk: " << e.what() << "\n";
            return 1;
        }
    case Command::run:
        break;
    }
    // Before anything writes to the private root.
    Paths::moveLegacyRoot();

    const auto url = firstLaunchURL(arguments);
    auto started =
        DeskInstance::start(url ? InstanceMessage::forUrl(*url) : InstanceMessage::show());
    switch (started.role) {
    case DeskInstance::Role::handedOff:
        return 0;
    case DeskInstance::Role::unanswered:
        // A second agent would fight the first over the port and the files.
        DeskLog::line("instance handoff failed: " + started.failure);
        std::cerr << "korvanel-desk: another instance runs but does not answer (" << started.failure
                  << ")\n";
        return 1;
    case DeskInstance::Role::alone:
        DeskLog::line("instance handoff failed: " + started.failure);
        break;
    case DeskInstance::Role::primary:
        break;
    }
    // The first start makes links reach the agent, as --register would.
    if (SchemeRegistration::currentHandler().empty()) {
        try {
            SchemeRegistration::registerUser(executablePath(argv[0]));
            DeskLog::line("registered as the handler of korvanel-desk: links");
        } catch (const std::exception& e) {
            DeskLog::line(std::string("registration failed: ") + e.what());
        }
    }
    return runAgent(argc, argv, arguments, std::move(started.instance));
}

} // namespace korvanel::KorvanelDeskMain
