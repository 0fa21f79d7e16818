/*
 * Talks to the desktop notification server over D-Bus without blocking. setup probes the server
 * with GetServerInformation and logs the outcome as an authorisation status named by authLabel;
 * notify sends one Notify call. Each call hands its pending reply to a watcher owned by this
 * object, and the watcher's finished handler logs, schedules its own deletion and emits
 * setupFinished or notifyFinished. The shared bus_ is the only state, and notify does not depend
 * on setup having run first.
 */
#include "Notifier.h"

#include "DeskLog.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>

namespace korvanel {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
const QString interface = QStringLiteral("org.freedesktop.Notifications");

// The status values of the authorisation model the log lines speak of.
constexpr std::int64_t denied = 1;
// setup only ever logs denied and authorized; the other labels in authLabel are reached only by
// direct calls.
constexpr std::int64_t authorized = 2;

} // namespace

Notifier::Notifier(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {}

std::string Notifier::authLabel(std::int64_t status) {
    switch (status) {
    case 0:
        return "notDetermined";
    case 1:
        return "denied";
    case 2:
        return "authorized";
    case 3:
        return "provisional";
    case 4:
        return "ephemeral";
    default:
        return "unknown(" + std::to_string(status) + ")";
    }
}

void Notifier::setup() {
    // Without a connection there is no call to make, so the answer is denied at once and the
    // signal still fires.
    if (!bus_.isConnected()) {
        DeskLog::line("notification status " + authLabel(denied));
        emit setupFinished(false);
        return;
    }
    const QDBusMessage call =
        QDBusMessage::createMethodCall(service, path, interface, "GetServerInformation");
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
                // Deferred because the watcher is still emitting the signal that runs this
                // handler.
                finished->deleteLater();
                const bool answered = !finished->isError();
                DeskLog::line("notification status " + authLabel(answered ? authorized : denied));
                emit setupFinished(answered);
            });
}

void Notifier::notify(const std::string& title, const std::string& body) {
    if (!bus_.isConnected()) {
        // Here the reason comes from the bus itself, since no call was sent.
        DeskLog::line("notification failed: " + bus_.lastError().message().toStdString());
        emit notifyFinished(false);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, interface, "Notify");
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(1)));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("org.korvanel.desk"));
    call << QStringLiteral("Korvanel Desk")     // app_name
         << static_cast<uint>(0)                // replaces_id: always a new notification
         << QStringLiteral("org.korvanel.desk") // app_icon
         << QString::fromStdString(title) << QString::fromStdString(body)
         << QStringList()                  // actions
         << hints << static_cast<int>(-1); // the server's default time-out
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher* finished) {
                finished->deleteLater();
                if (finished->isError()) {
                    DeskLog::line("notification failed: " +
                                  finished->error().message().toStdString());
                }
                // Emitted on both paths, so a waiting test always gets an answer.
                emit notifyFinished(!finished->isError());
            });
}

} // namespace korvanel
