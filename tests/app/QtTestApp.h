#pragma once

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <functional>

namespace korvanel::test {

// The one QApplication of a test program, created on first use. Widget tests
// draw off screen so that they run without a display; the desktop test runs
// the real program on a real X server instead.
inline QApplication& qtApp() {
    static int argc = 1;
    static char name[] = "korvanel-app-test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

// Runs the event loop until `done` holds or the fail-safe bound passes;
// returns whether `done` held.
inline bool runUntil(const std::function<bool()>& done,
                     std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    QEventLoop loop;
    QTimer failSafe;
    failSafe.setSingleShot(true);
    QObject::connect(&failSafe, &QTimer::timeout, &loop, &QEventLoop::quit);
    failSafe.start(bound);
    while (!done() && failSafe.isActive()) {
        loop.processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return done();
}

} // namespace korvanel::test
