#pragma once
// Pictures of the monitor as a user sees it, for the test control's and the tests' screenshots:
// an open menu, the tray item with its tooltip, and the texts such a picture shows.
//
// Main thread only.

#include <QPixmap>
#include <QStringList>

class QFont;
class QIcon;
class QMenu;
class QWidget;

namespace ui {

// The menu opened (its items brought up to date as on a click), with `submenu` (one of its items'
// menus, or null) opened beside it, in one picture. Both are closed again.
QPixmap grabOpenMenu(QMenu& menu, QMenu* submenu);

// The tray item as it looks with the pointer resting on it: its icon and, beside it, its tooltip.
QPixmap grabTrayItem(const QIcon& icon, const QString& toolTip, const QFont& font);

// The texts a picture of `widget` shows, each once, in the order they are found: labels, buttons,
// fields, tabs, the items of a menu and of `submenu`, the cells and headers of tables.
QStringList shownTexts(QWidget& widget, QMenu* submenu = nullptr);

}  // namespace ui
