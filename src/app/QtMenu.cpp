/*
 * Turns a list of menu items into Qt widgets in two forms: a popup QMenu through fill, and the
 * content of a plain window through panel. Each clickable element captures its own copy of the
 * item and of the callback, so a click reports the item as it was when the widget was made.
 * sameShape and retitle work as a pair: when a new list has the same shape as the one a menu was
 * filled from, retitle updates texts and enabled states on the existing actions in place. This
 * relies on fill making one action per item, in order.
 */
#include "QtMenu.h"

#include <QAction>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

namespace korvanel::QtMenu {

namespace {

// A sunken horizontal rule; the layout it is added to takes ownership.
QFrame* line() {
    auto* frame = new QFrame;
    frame->setFrameShape(QFrame::HLine);
    frame->setFrameShadow(QFrame::Sunken);
    return frame;
}

// setAutoDefault(false) keeps the button from becoming the default button when it gets focus. The
// lambda holds copies of item and chosen, and the button is the connection's context, so the
// connection ends with the button.
QPushButton* button(const MenuItem& item, const Chosen& chosen) {
    auto* widget = new QPushButton(literal(item.title));
    widget->setEnabled(item.enabled);
    widget->setAutoDefault(false);
    QObject::connect(widget, &QPushButton::clicked, widget, [item, chosen] { chosen(item); });
    return widget;
}

} // namespace

QString literal(const std::string& title) {
    // Each ampersand is doubled, so "A & B" becomes "A && B", which Qt draws as "A & B".
    return QString::fromStdString(title).replace(QLatin1Char('&'), QLatin1String("&&"));
}

// A themed icon by name, or an icon file by its path.
QIcon iconOf(const std::string& icon) {
    // An empty name gives a null icon, and the entry shows no icon at all.
    if (icon.empty()) {
        return {};
    }
    const QString name = QString::fromStdString(icon);
    // A leading slash marks an absolute file path; any other name, such as "document-open", is
    // looked up in the icon theme.
    return icon.starts_with('/') ? QIcon(name) : QIcon::fromTheme(name);
}

void fill(QMenu& menu, const std::vector<MenuItem>& items, const Chosen& chosen) {
    // The menu's two separators before the settings item are meant to show.
    menu.setSeparatorsCollapsible(false);
    for (const MenuItem& item : items) {
        // Separators are tested first. An item with a non-empty submenu recurses with the same
        // callback. Anything else becomes a leaf action.
        if (item.isSeparator()) {
            menu.addSeparator();
        } else if (!item.submenu.empty()) {
            QMenu* submenu = menu.addMenu(iconOf(item.icon), literal(item.title));
            submenu->setEnabled(item.enabled);
            fill(*submenu, item.submenu, chosen);
        } else {
            QAction* action = menu.addAction(iconOf(item.icon), literal(item.title));
            action->setEnabled(item.enabled);
            QObject::connect(action, &QAction::triggered, action, [item, chosen] { chosen(item); });
        }
    }
}

bool sameShape(const std::vector<MenuItem>& a, const std::vector<MenuItem>& b) {
    // The four-iterator std::equal returns false when the lengths differ. Titles and enabled
    // states are deliberately left out of the comparison. Two empty submenus compare equal.
    return std::equal(
        a.begin(), a.end(), b.begin(), b.end(), [](const MenuItem& x, const MenuItem& y) {
            return x.kind == y.kind && x.action == y.action && x.sessionId == y.sessionId &&
                   x.icon == y.icon && x.argument == y.argument && sameShape(x.submenu, y.submenu);
        });
}

void retitle(QMenu& menu, const std::vector<MenuItem>& items) {
    const QList<QAction*> actions = menu.actions();
    // Bounded by both lengths; surplus items or actions are left untouched. addSeparator also adds
    // an action, so indices stay aligned with the items.
    for (std::size_t i = 0; i < items.size() && i < static_cast<std::size_t>(actions.size()); ++i) {
        const MenuItem& item = items[i];
        QAction* action = actions[static_cast<qsizetype>(i)];
        if (item.isSeparator()) {
            continue;
        }
        action->setText(literal(item.title));
        action->setEnabled(item.enabled);
        // action->menu() is non-null only for actions made by addMenu; both the action text and
        // the menu title are updated.
        if (QMenu* submenu = action->menu()) {
            submenu->setTitle(literal(item.title));
            submenu->setEnabled(item.enabled);
            retitle(*submenu, item.submenu);
        }
    }
}

QWidget* panel(const std::vector<MenuItem>& items, const Chosen& chosen) {
    auto* widget = new QWidget;
    auto* column = new QVBoxLayout(widget);
    // Collapses runs of separators: separator, separator, item gives one line, then the item.
    bool lastWasLine = false;
    for (const MenuItem& item : items) {
        const bool separator = item.isSeparator();
        if (separator) {
            // Separators come in pairs before the settings item; one line
            // reads better in a window.
            if (!lastWasLine) {
                column->addWidget(line());
            }
        } else if (!item.submenu.empty()) {
            // Raw title shown as plain text, so no ampersand escaping is needed and markup is not
            // interpreted.
            auto* heading = new QLabel(QString::fromStdString(item.title));
            heading->setTextFormat(Qt::PlainText);
            QFont font = heading->font();
            font.setBold(true);
            heading->setFont(font);
            column->addWidget(heading);
            auto* actions = new QHBoxLayout;
            actions->setContentsMargins(16, 0, 0, 0);
            for (const MenuItem& sub : item.submenu) {
                // A nested list ("Open With") becomes one button per entry.
                for (const MenuItem& leaf :
                     sub.submenu.empty() ? std::vector<MenuItem>{sub} : sub.submenu) {
                    if (!leaf.isSeparator()) {
                        actions->addWidget(button(leaf, chosen));
                    }
                }
            }
            actions->addStretch(1);
            column->addLayout(actions);
        } else if (item.action == MenuAction::none) {
            auto* text = new QLabel(QString::fromStdString(item.title));
            text->setTextFormat(Qt::PlainText);
            text->setEnabled(item.enabled);
            column->addWidget(text);
        } else {
            // The trailing stretch keeps the button at its natural width, aligned left.
            auto* row = new QHBoxLayout;
            row->addWidget(button(item, chosen));
            row->addStretch(1);
            column->addLayout(row);
        }
        lastWasLine = separator;
    }
    // Pushes all rows to the top of the window.
    column->addStretch(1);
    return widget;
}

} // namespace korvanel::QtMenu
