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

// Whether two lists differ at most in their titles and in which items are
// enabled: the same kinds, actions, sessions, icons and arguments, nested
// alike.
bool sameShape(const std::vector<MenuItem>& a, const std::vector<MenuItem>& b);

// Gives the actions of a menu that `fill` made from items of the same shape
// the titles and states of `items`, in place: a menu on screen stays open
// while progress updates its lines. The actions keep reporting the items
// they were made with, which differ at most in their titles.
void retitle(QMenu& menu, const std::vector<MenuItem>& items);

// The same items as the content of a small window, for desktops without a
// tray: lines of text, a heading per session with a button for each of its
// actions, and a button for each action. Returns a new widget without parent.
QWidget* panel(const std::vector<MenuItem>& items, const Chosen& chosen);

} // namespace korvanel::QtMenu
