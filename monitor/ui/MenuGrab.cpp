#include "monitor/ui/MenuGrab.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QPainter>

#include <algorithm>

namespace ui {

QPixmap grabOpenMenu(QMenu& menu, QMenu* submenu) {
  menu.popup(QPoint(0, 0));
  QCoreApplication::processEvents();
  QAction* holder = submenu ? submenu->menuAction() : nullptr;
  // A disabled item's menu cannot be opened by a user either.
  if (holder && (!menu.actions().contains(holder) || !holder->isEnabled() || !holder->isVisible())) holder = nullptr;
  if (holder) {
    menu.setActiveAction(holder);
    submenu->popup(QPoint(menu.width(), menu.actionGeometry(holder).top()));
    QCoreApplication::processEvents();
  }
  menu.adjustSize();
  const QPixmap main = menu.grab();
  QPixmap out = main;
  if (holder) {
    submenu->adjustSize();
    const QPixmap side = submenu->grab();
    const int top = menu.actionGeometry(holder).top();
    out = QPixmap(main.width() + side.width(), std::max(main.height(), top + side.height()));
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.drawPixmap(0, 0, main);
    painter.drawPixmap(main.width(), top, side);
    submenu->hide();
  }
  menu.hide();
  return out;
}

}  // namespace ui
