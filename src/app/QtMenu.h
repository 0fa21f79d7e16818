#pragma once

#include "MenuModel.h"

#include <QString>

#include <functional>
#include <string>
#include <vector>

class QMenu;
class QWidget;

namespace korvanel::QtMenu {

// Receives a copy of the item the user chose.
using Chosen = std::function<void(const MenuItem&)>;

// A title as Qt shows it literally: "&" would otherwise mark a shortcut
// letter and vanish from names such as "R&D.docx".
QString literal(const std::string& title);

// Adds the items to `menu` in order: separators, disabled lines, submenus for
// session entries and actions that report their item to `chosen`. No item
// gets a shortcut.
void fill(QMenu& menu, const std::vector<MenuItem>& items, const Chosen& chosen);

// The same items as the content of a small window, for desktops without a
// tray: lines of text, a heading per session with a button for each of its
// actions, and a button for each action. Returns a new widget without parent.
QWidget* panel(const std::vector<MenuItem>& items, const Chosen& chosen);

} // namespace korvanel::QtMenu
