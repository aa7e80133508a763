#pragma once
// A picture of a menu as a user sees it, for the test control's and the tests' screenshots.
//
// Main thread only.

#include <QPixmap>

class QMenu;

namespace ui {

// The menu opened (its items brought up to date as on a click), with `submenu` (one of its items'
// menus, or null) opened beside it, in one picture. Both are closed again.
QPixmap grabOpenMenu(QMenu& menu, QMenu* submenu);

}  // namespace ui
