#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QGuiApplication;
class QSocketNotifier;

namespace korvanel {

class AppDelegate;

// Turns SIGTERM and SIGINT (a session logout, Ctrl+C) into a call on the main
// thread: the handler only writes one byte to a pipe, which a socket notifier
// reads in the event loop. One instance per process; the previous handlers
// come back when it goes away.
class TerminationSignals : public QObject {
    Q_OBJECT

  public:
    explicit TerminationSignals(std::function<void()> onSignal);
    ~TerminationSignals() override;
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

  private:
    void drain();

    std::function<void()> onSignal_;
    int pipe_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

// The ways the agent ends, all leading to the controller's shutdown once:
// the event loop's end (the quit item), SIGTERM and SIGINT, and the session
// manager's request to save before logging out.
// With TerminationSignals calling QCoreApplication::quit, the signals end
// here too.
void connectShutdown(QGuiApplication& application, AppDelegate& delegate);

} // namespace korvanel
