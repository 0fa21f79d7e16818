#include "DesktopFiles.h"

#include "OpenWith.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QStringList>

#include <system_error>

namespace korvanel {

namespace {

// A file manager that is started by D-Bus activation may take a while to
// come up; after this long it counts as absent and the folder is opened.
constexpr int showItemsTimeoutMs = 10'000;

QUrl localUrl(const std::filesystem::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string()));
}

} // namespace

DesktopFiles::DesktopFiles(QDBusConnection bus, UrlOpener openUrl)
    : bus_(std::move(bus)), openUrl_(std::move(openUrl)) {
    if (!openUrl_) {
        // A file goes straight to its default application through GIO, as
        // the desktop's own "open" does; xdg-open, a shell script that runs
        // a dozen programs before the application, takes the better part of
        // a second. It stays the way for what GIO has no application for.
        openUrl_ = [](const QUrl& url) {
            return (url.isLocalFile() &&
                    OpenWith::launchDefault(url.toLocalFile().toStdString())) ||
                   QDesktopServices::openUrl(url);
        };
    }
}

void DesktopFiles::open(const std::filesystem::path& file) const {
    openUrl_(localUrl(file));
}

void DesktopFiles::reveal(const std::filesystem::path& item) const {
    std::error_code error;
    const auto folder = std::filesystem::is_directory(item, error) ? item : item.parent_path();
    auto fallback = [openUrl = openUrl_, folder] { openUrl(localUrl(folder)); };
    if (!bus_.isConnected()) {
        fallback();
        return;
    }
    auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                               QStringLiteral("/org/freedesktop/FileManager1"),
                                               QStringLiteral("org.freedesktop.FileManager1"),
                                               QStringLiteral("ShowItems"));
    call << QStringList{localUrl(item).toString()} << QString();
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, showItemsTimeoutMs));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [fallback](QDBusPendingCallWatcher* finished) {
                         if (QDBusPendingReply<>(*finished).isError()) {
                             fallback();
                         }
                         finished->deleteLater();
                     });
}

} // namespace korvanel
