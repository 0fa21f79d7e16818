#pragma once

#include <QDBusConnection>
#include <QObject>

#include <cstdint>
#include <string>

namespace korvanel {

// Posts notifications through the desktop's notification server
// (org.freedesktop.Notifications over D-Bus). Linux has no permission prompt:
// the agent counts as authorised when a server answers GetServerInformation
// and as denied when none does. Calls never block the main thread; replies
// arrive on its event loop. Main thread only.
class Notifier : public QObject {
    Q_OBJECT

  public:
    explicit Notifier(QDBusConnection bus = QDBusConnection::sessionBus(),
                      QObject* parent = nullptr);

    // Asks whether a server answers and logs "notification status " followed
    // by "authorized" or "denied". `done`, if given, runs after the line.
    void setup();

    // Posts one notification (app name "Korvanel Desk", replaces_id 0 so it
    // never replaces an earlier one). A failure is logged as
    // "notification failed: " and the server's error text; success is not.
    void notify(const std::string& title, const std::string& body);

    // The name under which an authorisation status is logged: 0 to 4 are
    // "notDetermined", "denied", "authorized", "provisional", "ephemeral";
    // any other n is "unknown(n)".
    static std::string authLabel(std::int64_t status);

  signals:
    // For tests: a reply (or its absence) has been handled and logged.
    void setupFinished(bool authorized);
    void notifyFinished(bool delivered);

  private:
    QDBusConnection bus_;
};

} // namespace korvanel
