/*
 * Exercises Notifier against a real notification server and against none, both on a private D-Bus
 * daemon so that nothing reaches the user's desktop. Dunst starts Xvfb, reads the display number
 * it prints, then starts dunst with that display and the private bus address. dunstctl, run with
 * the same environment, reads back what was shown. NotifierTest points XDG_STATE_HOME into a temp
 * folder so the agent's log can be searched for the lines that setup and notify write. Results
 * arrive through the setupFinished and notifyFinished signals, so each test spins the event loop
 * with runUntil.
 */
#include "Notifier.h"

#include "../core/ScopedEnv.h"
#include "PrivateBus.h"
#include "QtTestApp.h"
#include "TempDir.h"

#include <QDBusConnectionInterface>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

namespace korvanel {
namespace {

using test::PrivateBus;
using test::readFile;
using test::runUntil;
using test::TempDir;

// A real notification server: dunst on its own X server (Xvfb), serving the
// test's private bus.
class Dunst {
  public:
    // Identical notifications are kept apart (dunst stacks them by default),
    // so the test sees each one the agent posted.
    Dunst(const PrivateBus& bus, const std::filesystem::path& folder) : address_(bus.address()) {
        const auto config = folder / "dunstrc";
        test::writeFile(config, "[global]\n    stack_duplicates = false\n");
        xvfb_.setProgram(QStringLiteral("Xvfb"));
        // With -displayfd 1, Xvfb picks a free display and writes its number to stdout, so
        // concurrent runs do not compete for a fixed display; -nolisten tcp keeps it off the
        // network.
        xvfb_.setArguments({QStringLiteral("-displayfd"), QStringLiteral("1"),
                            QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        xvfb_.start();
        if (!xvfb_.waitForStarted(20'000)) {
            throw std::runtime_error("Xvfb did not start");
        }
        // This waits until a whole line is buffered, since data may arrive before the newline
        // does.
        while (!xvfb_.canReadLine()) {
            if (!xvfb_.waitForReadyRead(20'000)) {
                throw std::runtime_error("Xvfb printed no display");
            }
        }
        // Xvfb prints only the number, so a colon is prepended; for example "99" becomes the
        // DISPLAY value ":99".
        display_ = QStringLiteral(":") + QString::fromUtf8(xvfb_.readLine()).trimmed();
        dunst_.setProcessEnvironment(environment());
        dunst_.setProgram(QStringLiteral("dunst"));
        dunst_.setArguments({QStringLiteral("-config"), QString::fromStdString(config.string())});
        dunst_.start();
        if (!dunst_.waitForStarted(20'000)) {
            throw std::runtime_error("dunst did not start");
        }
    }
    ~Dunst() {
        // dunst is stopped first, while its display still exists.
        for (QProcess* p : {&dunst_, &xvfb_}) {
            p->kill();
            p->waitForFinished(20'000);
        }
    }

    // dunstctl's answer on the private bus.
    QString ctl(const QStringList& arguments) {
        QProcess ctl;
        ctl.setProcessEnvironment(environment());
        ctl.start(QStringLiteral("dunstctl"), arguments);
        ctl.waitForFinished(20'000);
        return QString::fromUtf8(ctl.readAllStandardOutput());
    }

  private:
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display_);
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
        return env;
    }

    QString address_;
    QString display_;
    QProcess xvfb_;
    QProcess dunst_;
};

class NotifierTest : public testing::Test {
  protected:
    NotifierTest() { test::qtApp(); }

    bool logHas(const std::string& line) const {
        // The path mirrors the XDG_STATE_HOME set below. A match needs a leading space and a
        // trailing newline, so the text must end a log line.
        const auto log = temp / "state" / "korvanel-desk" / "desk.log";
        return std::filesystem::exists(log) &&
               readFile(log).find(" " + line + "\n") != std::string::npos;
    }

    TempDir temp;
    // Members are built in declaration order, so temp exists before its path goes into the
    // environment, and the bus starts last.
    test::ScopedEnv state{"XDG_STATE_HOME", (temp / "state").string()};
    PrivateBus bus;
};

TEST_F(NotifierTest, ARealServerShowsEveryNotificationAndCountsAsAuthorized) {
    Dunst dunst(bus, temp.path());
    QDBusConnection connection = bus.connect(QStringLiteral("agent"));
    // This waits until dunst owns the notification name, so setup cannot run before the server is
    // present and report denied.
    ASSERT_TRUE(runUntil([&] {
        return connection.interface()->isServiceRegistered(
            QStringLiteral("org.freedesktop.Notifications"));
    }));

    Notifier notifier(connection);
    std::optional<bool> authorized;
    QObject::connect(&notifier, &Notifier::setupFinished, [&](bool ok) { authorized = ok; });
    notifier.setup();
    ASSERT_TRUE(runUntil([&] { return authorized.has_value(); }));
    EXPECT_TRUE(*authorized);
    EXPECT_TRUE(logHas("notification status authorized"));

    int delivered = 0;
    QObject::connect(&notifier, &Notifier::notifyFinished, [&](bool ok) { delivered += ok; });
    // The same title and body twice: each is a notification of its own.
    notifier.notify("Opening report.odt", "Downloading");
    notifier.notify("Opening report.odt", "Downloading");
    ASSERT_TRUE(runUntil([&] { return delivered == 2; }));

    // Closing all moves the shown notifications into dunst's history, which the next command
    // lists.
    dunst.ctl({QStringLiteral("close-all")});
    const auto history =
        nlohmann::json::parse(dunst.ctl({QStringLiteral("history")}).toStdString());
    int ours = 0;
    // The history JSON keeps its entries under data[0], and each field is an object whose value
    // sits under "data".
    for (const auto& entry : history.at("data").at(0)) {
        if (entry.at("appname").at("data") == "Korvanel Desk" &&
            entry.at("summary").at("data") == "Opening report.odt" &&
            entry.at("body").at("data") == "Downloading") {
            ++ours;
        }
    }
    EXPECT_EQ(ours, 2) << history.dump();
    EXPECT_FALSE(logHas("notification failed: "));
}

TEST_F(NotifierTest, WithoutAServerTheStatusIsDeniedAndEachPostIsLoggedAsFailed) {
    // No dunst is started, so nothing owns the notification name on this bus.
    Notifier notifier(bus.connect(QStringLiteral("lonely")));
    std::optional<bool> authorized;
    std::optional<bool> delivered;
    QObject::connect(&notifier, &Notifier::setupFinished, [&](bool ok) { authorized = ok; });
    QObject::connect(&notifier, &Notifier::notifyFinished, [&](bool ok) { delivered = ok; });
    notifier.setup();
    notifier.notify("t", "b");
    // Both signals must arrive; the optionals tell "not yet" apart from false.
    ASSERT_TRUE(runUntil([&] { return authorized && delivered; }));
    EXPECT_FALSE(*authorized);
    EXPECT_FALSE(*delivered);
    EXPECT_TRUE(logHas("notification status denied"));
    const std::string log = readFile(temp / "state" / "korvanel-desk" / "desk.log");
    EXPECT_NE(log.find(" notification failed: "), std::string::npos) << log;
}

TEST(NotifierAuthLabel, NamesEveryStatus) {
    EXPECT_EQ(Notifier::authLabel(0), "notDetermined");
    EXPECT_EQ(Notifier::authLabel(1), "denied");
    EXPECT_EQ(Notifier::authLabel(2), "authorized");
    EXPECT_EQ(Notifier::authLabel(3), "provisional");
    EXPECT_EQ(Notifier::authLabel(4), "ephemeral");
    // Numbers without a name, such as 7, come out as unknown with the number in parentheses.
    EXPECT_EQ(Notifier::authLabel(7), "unknown(7)");
}

} // namespace
} // namespace korvanel
