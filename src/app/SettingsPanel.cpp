/*
 * Builds and drives the settings window: a text view of the user's allowed origins, a label of
 * pinned origins, the prompt checkbox, and buttons to open the log and finish. SettingsPanel owns
 * a Window that forwards its close and Return key back to the panel. build runs once, on the first
 * show. Every show re-reads the trust store through reloadFields, which discards unsaved edits.
 * save parses the text view with siteLines, hands it and the checkbox state to the trust store,
 * ignores failures, then calls onChange.
 */
#include "SettingsPanel.h"

#include "DeskLog.h"
#include "DeskVersion.h"
#include "L10n.h"
#include "OriginTrust.h"
#include "Paths.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvanel {

namespace {

// Looks up the localized string for a key.
QString text(const char* key) {
    return QString::fromStdString(L10n::t(key));
}

// Sizes are given in points on the original desktop; here they are logical
// pixels, which Qt scales for high-density screens itself.
QLabel* label(const QString& content, int pixelSize, bool bold, bool secondary = false) {
    // A secondary label takes the palette's disabled text colour, so hints look muted while the
    // widget stays enabled.
    auto* widget = new QLabel(content);
    QFont font = widget->font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    widget->setFont(font);
    if (secondary) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::WindowText,
                         palette.color(QPalette::Disabled, QPalette::WindowText));
        widget->setPalette(palette);
    }
    return widget;
}

QLabel* wrapping(QLabel* widget) {
    widget->setWordWrap(true);
    return widget;
}

// For example, {"a","b"} joined with ", " gives "a, b". A leading empty item adds no separator, so
// {"","b"} gives "b".
std::string join(const std::vector<std::string>& items, const std::string& separator) {
    std::string joined;
    for (const auto& item : items) {
        if (!joined.empty()) {
            joined += separator;
        }
        joined += item;
    }
    return joined;
}

// Creates the log file empty and private when it does not exist; an existing
// one is left untouched.
void createPrivateFile(const std::filesystem::path& file) {
    // O_EXCL makes the open fail when the file exists, leaving it and its mode as they are. Other
    // failures are ignored as well.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // The umask may have taken bits away; 0600 is what the file must be.
        ::fchmod(fd, 0600);
        ::close(fd);
    }
}

} // namespace

// The window itself: closing it saves, and Return anywhere but in the text
// view (which takes Return as a line break) presses Done.
class SettingsPanel::Window : public QWidget {
  public:
    // The panel owns the window, so this reference stays valid for the window's whole life.
    explicit Window(SettingsPanel& owner) : owner_(owner) {}

  protected:
    void closeEvent(QCloseEvent* event) override {
        // Runs for every close, including one from the window manager.
        owner_.windowWillClose();
        event->accept();
    }

    void keyPressEvent(QKeyEvent* event) override {
        // Handled here and not passed on, so done runs once per key press.
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            owner_.done();
            return;
        }
        QWidget::keyPressEvent(event);
    }

  private:
    SettingsPanel& owner_;
};

SettingsPanel::SettingsPanel(OriginTrust& trust, std::function<void()> onChange,
                             FileOpener openFile)
    : trust_(trust), onChange_(std::move(onChange)), openFile_(std::move(openFile)) {
    // Default opener: hands the file as a local URL to the desktop's handler.
    if (!openFile_) {
        openFile_ = [](const std::filesystem::path& file) {
            QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
        };
    }
}

SettingsPanel::~SettingsPanel() = default;

QWidget* SettingsPanel::window() const {
    return panel_.get();
}

void SettingsPanel::show() {
    // Centring happens only when the window is built, so later shows keep any position the user
    // chose.
    if (!panel_) {
        build();
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = panel_->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            panel_->move(frame.topLeft());
        }
    }
    reloadFields();
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void SettingsPanel::build() {
    // The window has no parent and is owned by the unique_ptr; the widgets in its layout belong to
    // it.
    panel_ = std::make_unique<Window>(*this);
    panel_->setWindowTitle(text("settings-title"));
    panel_->resize(520, 450);
    panel_->setMinimumSize(480, 420);

    auto* column = new QVBoxLayout(panel_.get());
    column->setContentsMargins(24, 24, 24, 20);
    column->setSpacing(0);

    column->addWidget(label(QStringLiteral("Korvanel Desk ") +
                                QString::fromStdString(DeskVersion::shortVersion()),
                            17, true));
    column->addSpacing(24);
    column->addWidget(label(text("settings-allowed-sites"), 13, true));
    column->addSpacing(3);
    column->addWidget(wrapping(label(text("settings-allowed-hint"), 11, false, true)));
    column->addSpacing(8);

    // A fixed-width font for the origins. setTabChangesFocus lets Tab move focus instead of
    // inserting a tab.
    originsView_ = new QPlainTextEdit;
    originsView_->setObjectName(QStringLiteral("originsView"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(12);
    originsView_->setFont(mono);
    originsView_->setFixedHeight(130);
    originsView_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    originsView_->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    originsView_->setTabChangesFocus(true);
    column->addWidget(originsView_);
    column->addSpacing(18);

    column->addWidget(label(text("settings-managed-sites"), 13, true));
    column->addSpacing(4);
    pinnedView_ = wrapping(label(QString(), 12, false, true));
    pinnedView_->setObjectName(QStringLiteral("pinnedView"));
    // Capped at two lines; a longer list is clipped.
    pinnedView_->setMaximumHeight(2 * pinnedView_->fontMetrics().lineSpacing());
    column->addWidget(pinnedView_);
    column->addSpacing(18);

    auto* separator = new QFrame;
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    column->addWidget(separator);
    column->addSpacing(16);

    promptButton_ = new QCheckBox(text("settings-prompt"));
    promptButton_->setObjectName(QStringLiteral("promptButton"));
    // clicked fires only on user action, so setChecked in reloadFields does not trigger a save.
    connect(promptButton_, &QCheckBox::clicked, this, [this] { save(); });
    column->addWidget(promptButton_);
    column->addSpacing(4);
    auto* hint = wrapping(label(text("settings-prompt-hint"), 11, false, true));
    hint->setContentsMargins(20, 0, 0, 0);
    column->addWidget(hint);
    column->addSpacing(18);
    column->addStretch(1);

    auto* buttons = new QHBoxLayout;
    auto* openLogButton = new QPushButton(text("settings-open-log"));
    connect(openLogButton, &QPushButton::clicked, this, [this] { openLog(); });
    auto* doneButton = new QPushButton(text("settings-done"));
    doneButton->setMinimumWidth(80);
    doneButton->setDefault(true);
    connect(doneButton, &QPushButton::clicked, this, [this] { done(); });
    buttons->addWidget(openLogButton);
    buttons->addStretch(1);
    buttons->addWidget(doneButton);
    column->addLayout(buttons);
}

void SettingsPanel::reloadFields() {
    // Reloads first, so the controls show what the files hold, including after a write that
    // failed.
    trust_.reload();
    std::string origins = join(trust_.userOrigins(), "\n");
    originsView_->setPlainText(QString::fromStdString(origins));
    promptButton_->setChecked(trust_.promptUnknownOrigins());
    const auto pinned = trust_.pinnedOrigins();
    pinnedView_->setText(pinned.empty() ? text("settings-none")
                                        : QString::fromStdString(join(pinned, ", ")));
}

std::vector<std::string> SettingsPanel::siteLines(const std::string& content) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Loops once more after the final break, to take the last piece, which may be empty. Example:
    // "a\r\n  b " gives pieces "a", "", "  b " and the result {"a","b"}. Empty content gives {}.
    while (start <= content.size()) {
        // find_first_of returns npos past the last line break, and min clamps it to the size.
        const std::size_t end = std::min(content.find_first_of("\r\n", start), content.size());
        const std::string piece = content.substr(start, end - start);
        const auto first = piece.find_first_not_of(" \t");
        if (first != std::string::npos) {
            // Keeps the span from the first to the last non-blank character, inclusive.
            lines.push_back(piece.substr(first, piece.find_last_not_of(" \t") - first + 1));
        }
        start = end + 1;
    }
    return lines;
}

void SettingsPanel::save() {
    // Before the first show the controls are null, and the values passed are an empty list and
    // false.
    const std::string content =
        originsView_ ? originsView_->toPlainText().toStdString() : std::string();
    const bool prompt = promptButton_ && promptButton_->isChecked();
    try {
        trust_.setUserOrigins(siteLines(content), prompt);
    } catch (...) {
        // Not shown and not logged: the next show() re-reads the files and
        // displays what was really kept.
    }
    // Called whether or not the write succeeded.
    if (onChange_) {
        onChange_();
    }
}

void SettingsPanel::done() {
    save();
    // Before the first show there is no window to close.
    if (panel_) {
        panel_->close();
    }
}

void SettingsPanel::windowWillClose() {
    save();
}

void SettingsPanel::openLog() {
    std::filesystem::path root;
    try {
        // If the cache root cannot be determined, the failure is logged and nothing is opened.
        root = Paths::cacheRoot();
    } catch (const std::exception& error) {
        DeskLog::line(std::string("open log failed: ") + error.what());
        return;
    }
    const auto file = Paths::logFile(root);
    // Created first, so the opener has a file to show even before anything has been logged.
    createPrivateFile(file);
    openFile_(file);
}

} // namespace korvanel
