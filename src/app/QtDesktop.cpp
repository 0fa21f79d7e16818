#include "QtDesktop.h"

#include "LoginItem.h"
#include "OpenGuard.h"
#include "QtMenu.h"
#include "SettingsPanel.h"
#include "TrayBadge.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>

namespace korvanel {

namespace {

const QString appName = QStringLiteral("Korvanel Desk");

// A message box without a Cancel-like button ignores Escape and refuses to be
// closed. Both must dismiss it without a choice, which the callers count as a
// refusal.
class Dismissal : public QObject {
  public:
    using QObject::QObject;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const bool escape = event->type() == QEvent::KeyPress &&
                            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape;
        if (escape || event->type() == QEvent::Close) {
            static_cast<QDialog*>(watched)->done(QDialog::Rejected);
            return true;
        }
        return false;
    }
};

} // namespace

QtDesktop::QtDesktop(DesktopFiles files) : files_(std::move(files)) {
    // The agent lives in the tray: closing the settings panel or the
    // trayless window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);
}

QtDesktop::~QtDesktop() {
    if (tray_) {
        tray_->hide();
    }
}

void QtDesktop::setMenuHandler(MenuHandler handler) {
    handler_ = std::move(handler);
}

void QtDesktop::choose(const MenuItem& item) {
    // The menu closes first and may be rebuilt while the action runs (an
    // action can run a modal dialog), so the action starts on the next turn.
    QMetaObject::invokeMethod(
        this,
        [this, item] {
            if (handler_) {
                handler_(item);
            }
        },
        Qt::QueuedConnection);
}

void QtDesktop::showStatusItem() {
    if (tray_) {
        return;
    }
    // Created even when no tray runs yet: Qt embeds the icon once a tray
    // appears. Until then the second launch's window is the way in.
    tray_ = new QSystemTrayIcon(TrayBadge::icon(QString::fromStdString(model_.badge)), this);
    tray_->setToolTip(toolTip());
    if (menu_) {
        tray_->setContextMenu(menu_.get());
    }
    // A left click opens the menu as well; the menu is the whole interface.
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                if (why == QSystemTrayIcon::Trigger && menu_) {
                    menu_->popup(QCursor::pos());
                }
            });
    tray_->show();
}

void QtDesktop::setMenu(const MenuModel& menu) {
    // Progress changes only titles, several times a second: the menu is
    // updated in place, or one that the user has open would close under the
    // pointer before "Cancel" could be chosen.
    const bool inPlace = menu_ && QtMenu::sameShape(model_.items, menu.items);
    const bool newBadge = model_.badge != menu.badge;
    model_ = menu;
    if (tray_) {
        // Progress and the heartbeat rebuild the menu far more often than the
        // counts change; a new icon costs a rendering here and a repaint in
        // the tray host, so it is made only for a new badge.
        if (newBadge) {
            tray_->setIcon(TrayBadge::icon(QString::fromStdString(model_.badge)));
        }
        if (const QString tip = toolTip(); tip != tray_->toolTip()) {
            tray_->setToolTip(tip);
        }
    }
    if (inPlace) {
        QtMenu::retitle(*menu_, model_.items);
        rebuildWindow();
        return;
    }
    auto fresh = std::make_unique<QMenu>();
    QtMenu::fill(*fresh, model_.items, [this](const MenuItem& item) { choose(item); });
    if (tray_) {
        tray_->setContextMenu(fresh.get());
    }
    if (menu_) {
        // It may be the one on screen, or the one whose action is running.
        menu_.release()->deleteLater();
    }
    menu_ = std::move(fresh);
    rebuildWindow();
}

// The agent's name with the counts, then a line per transfer shown.
QString QtDesktop::toolTip() const {
    QString text = TrayBadge::toolTip(QString::fromStdString(model_.badge));
    for (const std::string& line : model_.transfers) {
        text += QLatin1Char('\n') + QString::fromStdString(line);
    }
    return text;
}

void QtDesktop::showWindow() {
    if (!window_) {
        window_ = std::make_unique<QWidget>();
        window_->setWindowTitle(appName);
        window_->setWindowIcon(TrayBadge::icon(QString()));
        auto* layout = new QVBoxLayout(window_.get());
        layout->setContentsMargins(0, 0, 0, 0);
        window_->setMinimumWidth(360);
        rebuildWindow();
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void QtDesktop::rebuildWindow() {
    if (!window_) {
        return;
    }
    // Safe at once: a click in the old content only queued its action.
    delete windowContent_;
    windowContent_ = QtMenu::panel(model_.items, [this](const MenuItem& item) { choose(item); });
    window_->layout()->addWidget(windowContent_);
}

void QtDesktop::setupNotifications() {
    notifier_.setup();
}

void QtDesktop::notify(const std::string& title, const std::string& body) {
    notifier_.notify(title, body);
}

std::optional<std::size_t> QtDesktop::runAlert(const Alert& alert) {
    QMessageBox box(alert.style == Alert::Style::warning ? QMessageBox::Warning
                                                         : QMessageBox::Information,
                    appName, QString::fromStdString(alert.message));
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(QString::fromStdString(alert.informative));
    std::vector<QAbstractButton*> buttons;
    for (const std::string& title : alert.buttons) {
        // One role for all keeps the buttons in the order given.
        buttons.push_back(box.addButton(QtMenu::literal(title), QMessageBox::ActionRole));
    }
    if (alert.defaultButton < buttons.size()) {
        box.setDefaultButton(static_cast<QPushButton*>(buttons[alert.defaultButton]));
    }
    Dismissal dismissal;
    box.installEventFilter(&dismissal);
    box.setWindowModality(Qt::ApplicationModal);
    box.show();
    box.raise();
    box.activateWindow();
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> QtDesktop::askSaveLocation(const std::string& proposedName) {
    const QString proposed = QDir::home().filePath(QString::fromStdString(proposedName));
    const QString chosen = QFileDialog::getSaveFileName(nullptr, appName, proposed);
    if (chosen.isEmpty()) {
        return std::nullopt;
    }
    return std::filesystem::path(chosen.toStdString());
}

std::optional<std::string> QtDesktop::openRefusal(const std::filesystem::path& file) {
    return OpenGuard::refusal(file);
}

std::vector<OpenWith::Application> QtDesktop::applicationsFor(const std::filesystem::path& file) {
    return OpenWith::applicationsFor(file);
}

bool QtDesktop::openWith(const std::string& applicationId, const std::filesystem::path& file) {
    return OpenWith::launch(applicationId, file);
}

void QtDesktop::openWithDefaultApp(const std::filesystem::path& file) {
    files_.open(file);
}

void QtDesktop::reveal(const std::filesystem::path& path) {
    files_.reveal(path);
}

void QtDesktop::createSettings(OriginTrust& trust, std::function<void()> onChange) {
    settings_ = std::make_unique<SettingsPanel>(trust, std::move(onChange));
}

void QtDesktop::showSettings() {
    if (settings_) {
        settings_->show();
    }
}

void QtDesktop::registerLoginItem() {
    try {
        LoginItem::registerAt(LoginItem::autostartFile(),
                              QCoreApplication::applicationFilePath().toStdString());
    } catch (const std::exception&) {
        // Starting at login is a convenience; the agent runs without it.
    }
}

void QtDesktop::terminate() {
    // Queued: quit() does nothing while no event loop runs yet.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
}

} // namespace korvanel
