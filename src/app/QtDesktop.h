#pragma once

#include "Desktop.h"
#include "DesktopFiles.h"
#include "MenuModel.h"
#include "Notifier.h"

#include <QObject>
#include <QPointer>

#include <memory>

class QMenu;
class QSystemTrayIcon;
class QVBoxLayout;
class QWidget;

namespace korvanel {

class SettingsPanel;

// The desktop as the user sees it, on Qt: a tray icon whose menu (also on a
// left click) is drawn from the menu model with the counts as a badge, a
// small window with the same content for desktops without a tray, modal
// message boxes, the save dialog, the settings panel, the file manager and
// the default applications. Main thread only.
class QtDesktop : public QObject, public Desktop {
    Q_OBJECT

  public:
    explicit QtDesktop(DesktopFiles files = DesktopFiles());
    ~QtDesktop() override;

    void setMenuHandler(MenuHandler handler) override;
    void showStatusItem() override;
    void setMenu(const MenuModel& menu) override;
    void showWindow() override;
    void setupNotifications() override;
    void notify(const std::string& title, const std::string& body) override;
    std::optional<std::size_t> runAlert(const Alert& alert) override;
    std::optional<std::filesystem::path> askSaveLocation(const std::string& proposedName) override;
    std::optional<std::string> openRefusal(const std::filesystem::path& file) override;
    std::vector<OpenWith::Application> applicationsFor(const std::filesystem::path& file) override;
    bool openWith(const std::string& applicationId, const std::filesystem::path& file) override;
    void openWithDefaultApp(const std::filesystem::path& file) override;
    void reveal(const std::filesystem::path& path) override;
    void createSettings(OriginTrust& trust, std::function<void()> onChange) override;
    void showSettings() override;
    void registerLoginItem() override;
    void terminate() override;

    // For the desktop test and the trayless window's tests: what is on screen.
    QSystemTrayIcon* trayIcon() const { return tray_; }
    QMenu* menu() const { return menu_.get(); }
    QWidget* window() const { return window_.get(); }
    SettingsPanel* settings() const { return settings_.get(); }

  private:
    void choose(const MenuItem& item);
    void rebuildWindow();
    QString toolTip() const;

    DesktopFiles files_;
    MenuHandler handler_;
    MenuModel model_;
    std::unique_ptr<QMenu> menu_;
    QSystemTrayIcon* tray_ = nullptr;
    std::unique_ptr<QWidget> window_;
    QPointer<QWidget> windowContent_;
    std::unique_ptr<SettingsPanel> settings_;
    Notifier notifier_;
};

} // namespace korvanel
