#pragma once

#include <QObject>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QWidget;

namespace korvanel {

class OriginTrust;

// The agent's one window: the user's allowed sites, the managed (pinned)
// sites, whether unknown sites may be prompted for, and a button that opens
// the log. Edits reach the trust store when the checkbox is clicked, when
// Done is pressed and when the window closes. Main thread only.
class SettingsPanel : public QObject {
    Q_OBJECT

  public:
    // Opens a file with its default application; the desktop's handler unless
    // a test passes its own.
    using FileOpener = std::function<void(const std::filesystem::path&)>;

    // The trust store is shared with the controller and outlives the panel.
    SettingsPanel(OriginTrust& trust, std::function<void()> onChange, FileOpener openFile = {});
    ~SettingsPanel() override;

    // Builds the window on first use, re-reads the trust files into the
    // controls (dropping unsaved edits) and brings the window to the front.
    void show();

    // Writes the text view's sites and the checkbox to the trust store, then
    // calls onChange. A failed write is dropped: the next show() displays what
    // the store really holds.
    void save();

    // Saves and closes; closing saves again.
    void done();

    // Opens "desk.log" of the private root, creating it empty (0600) first
    // when it is missing.
    void openLog();

    // The window, absent until the first show().
    QWidget* window() const;

    // The text view's content as the list the trust store receives: split at
    // line feeds and carriage returns, each line trimmed of spaces and tabs,
    // empty lines dropped, order and duplicates kept.
    static std::vector<std::string> siteLines(const std::string& text);

  private:
    class Window;

    void build();
    void reloadFields();
    void windowWillClose();

    std::unique_ptr<Window> panel_;
    QPlainTextEdit* originsView_ = nullptr;
    QCheckBox* promptButton_ = nullptr;
    QLabel* pinnedView_ = nullptr;
    OriginTrust& trust_;
    std::function<void()> onChange_;
    FileOpener openFile_;
};

} // namespace korvanel
