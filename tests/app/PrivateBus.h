#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>

#include <stdexcept>

namespace korvanel::test {

// A D-Bus session daemon of the test's own, so that a test can play a desktop
// service (file manager, notification server) without touching the user's
// bus. Stopped with the object.
class PrivateBus {
  public:
    PrivateBus() {
        daemon_.setProgram(QStringLiteral("dbus-daemon"));
        daemon_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                              QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        daemon_.start();
        if (!daemon_.waitForStarted(20'000)) {
            throw std::runtime_error("dbus-daemon did not start");
        }
        while (!daemon_.canReadLine()) {
            if (!daemon_.waitForReadyRead(20'000)) {
                throw std::runtime_error("dbus-daemon printed no address");
            }
        }
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
    ~PrivateBus() {
        daemon_.kill();
        daemon_.waitForFinished(20'000);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    // A new connection to the bus; each name gives a separate peer.
    QDBusConnection connect(const QString& name) const {
        return QDBusConnection::connectToBus(address_, name);
    }
    const QString& address() const { return address_; }

  private:
    QProcess daemon_;
    QString address_;
};

} // namespace korvanel::test
