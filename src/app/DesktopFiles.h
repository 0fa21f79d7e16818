#pragma once

#include <QDBusConnection>
#include <QUrl>

#include <filesystem>
#include <functional>

namespace korvanel {

// Hands files to the desktop: opens them with the user's default application
// and shows them in the file manager. Neither call blocks the main thread nor
// reports a result: the desktop answers in its own time.
class DesktopFiles {
  public:
    // Opens a URL with its default application: a local file through GIO,
    // anything else or a file GIO has no application for through
    // QDesktopServices::openUrl (xdg-open), unless a test passes its own.
    using UrlOpener = std::function<bool(const QUrl&)>;

    explicit DesktopFiles(QDBusConnection bus = QDBusConnection::sessionBus(),
                          UrlOpener openUrl = {});

    // Opens the file with the default application for its type.
    void open(const std::filesystem::path& file) const;

    // Asks the file manager (org.freedesktop.FileManager1.ShowItems) to show
    // the item selected in its parent's window. When no file manager answers,
    // opens a folder instead: a directory item itself, since its contents are
    // what the user wants to see, and the folder that holds a file item.
    void reveal(const std::filesystem::path& item) const;

  private:
    QDBusConnection bus_;
    UrlOpener openUrl_;
};

} // namespace korvanel
