/*
 * Renders menus and the tray item into pixmaps and collects the texts a widget would show.
 * grabOpenMenu really opens the menus and lets Qt process events before it grabs them, while
 * grabTrayItem paints an imitation from an icon, a text and a font. shownTexts walks the widget
 * tree and passes what it finds through addText, which keeps the list free of blanks and
 * duplicates.
 */
#include "monitor/ui/MenuGrab.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTabBar>
#include <QTextDocumentFragment>
#include <QTextEdit>

#include <algorithm>

namespace ui {

QPixmap grabOpenMenu(QMenu& menu, QMenu* submenu) {
  // popup() returns at once, where exec() would wait for a choice. It emits aboutToShow, in which
  // items may be updated, and the events are processed before the picture is taken.
  menu.popup(QPoint(0, 0));
  QCoreApplication::processEvents();
  // From here on a null `holder` means that no submenu is drawn, even if the caller passed one.
  QAction* holder = submenu ? submenu->menuAction() : nullptr;
  // A disabled item's menu cannot be opened by a user either.
  if (holder && (!menu.actions().contains(holder) || !holder->isEnabled() || !holder->isVisible())) holder = nullptr;
  if (holder) {
    menu.setActiveAction(holder);
    submenu->popup(QPoint(menu.width(), menu.actionGeometry(holder).top()));
    QCoreApplication::processEvents();
  }
  // Items may have changed while the menu opened, so its size is fitted again before grabbing.
  menu.adjustSize();
  const QPixmap main = menu.grab();
  QPixmap out = main;
  if (holder) {
    submenu->adjustSize();
    const QPixmap side = submenu->grab();
    // Read again after adjustSize(), which may have moved the item. With a 200 x 150 menu, a 120 x
    // 100 submenu and the item at 90, the picture is 320 x 190; the uncovered corners stay
    // transparent.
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

QPixmap grabTrayItem(const QIcon& icon, const QString& toolTip, const QFont& font) {
  const QFontMetrics metrics(font);
  constexpr int kItem = 28;      // the panel's cell for the item
  constexpr int kTipWidth = 360;  // a long tooltip wraps, as the desktop's tooltips do
  // The height of 10000 is just room enough, so that only the width makes the text wrap.
  const QRect text = toolTip.isEmpty() ? QRect() : metrics.boundingRect(QRect(0, 0, kTipWidth, 10000), Qt::TextWordWrap, toolTip);
  // The padding is 12 x 8 in all. A text of 100 x 15 gives a tip of 112 x 23 and, with the gap of
  // 4, a picture of 144 x 28.
  const QSize tip = toolTip.isEmpty() ? QSize() : text.size() + QSize(12, 8);
  QPixmap out(kItem + (tip.isEmpty() ? 0 : 4 + tip.width()), std::max(kItem, tip.height()));
  out.fill(QColor(236, 236, 236));
  QPainter painter(&out);
  painter.drawPixmap(4, (kItem - 16) / 2, icon.pixmap(QSize(20, 16)));
  if (!tip.isEmpty()) {
    // An outline one pixel wide reaches one pixel beyond the rectangle's width and height, so the
    // box is one smaller to stay inside the picture.
    const QRect box(kItem + 4, 0, tip.width() - 1, tip.height() - 1);
    painter.setPen(QColor(118, 118, 118));
    painter.setBrush(QColor(255, 255, 225));
    painter.drawRect(box);
    painter.setFont(font);
    painter.setPen(Qt::black);
    // The margins give back exactly the measured size, 111 - 6 - 5 = 100 in the example above, so
    // the text wraps as it was measured.
    painter.drawText(box.adjusted(6, 4, -5, -3), Qt::TextWordWrap, toolTip);
  }
  return out;
}

namespace {

// Markup is reduced to its text first, so "<b>Quota</b>" is listed as "Quota" and counts as a
// duplicate of a plain "Quota".
void addText(QStringList& out, const QString& text) {
  const QString shown = (Qt::mightBeRichText(text) ? QTextDocumentFragment::fromHtml(text).toPlainText() : text).trimmed();
  if (!shown.isEmpty() && !out.contains(shown)) out << shown;
}

void addMenu(QStringList& out, const QMenu& menu) {
  for (const QAction* a : menu.actions())
    if (a->isVisible() && !a->isSeparator()) addText(out, a->text());
}

void addItems(QStringList& out, const QAbstractItemView& view) {
  const QAbstractItemModel* model = view.model();
  // A view without a model has neither cells nor header texts.
  if (!model) return;
  for (const QHeaderView* header : view.findChildren<QHeaderView*>())
    if (header->orientation() == Qt::Horizontal && header->isVisibleTo(&view))
      for (int c = 0; c < model->columnCount(); ++c) addText(out, model->headerData(c, Qt::Horizontal).toString());
  // At most 200 top-level rows are read, which bounds the work for long lists; rows nested below
  // others in a tree are not visited.
  for (int r = 0; r < std::min(model->rowCount(), 200); ++r)
    for (int c = 0; c < model->columnCount(); ++c) addText(out, model->index(r, c).data().toString());
}

}  // namespace

QStringList shownTexts(QWidget& widget, QMenu* submenu) {
  QStringList out;
  addText(out, widget.windowTitle());
  QList<QWidget*> all = widget.findChildren<QWidget*>();
  // findChildren() doesn't return the widget itself, which may be the menu or label in question.
  all.prepend(&widget);
  for (QWidget* w : all) {
    // isVisibleTo() asks whether the child would show if `widget` did, so this also works on a
    // window that is not on screen.
    if (w != &widget && !w->isVisibleTo(&widget)) continue;
    if (const auto* menu = qobject_cast<QMenu*>(w)) {
      // A menu found among the children is a separate popup and not part of the picture, so it
      // adds nothing.
      if (w == &widget) addMenu(out, *menu);
    } else if (const auto* label = qobject_cast<QLabel*>(w)) {
      addText(out, label->text());
    } else if (const auto* button = qobject_cast<QAbstractButton*>(w)) {
      addText(out, button->text());
    } else if (const auto* line = qobject_cast<QLineEdit*>(w)) {
      addText(out, line->text());
    } else if (const auto* edit = qobject_cast<QTextEdit*>(w)) {
      addText(out, edit->toPlainText());
    } else if (const auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
      addText(out, plain->toPlainText());
    } else if (const auto* combo = qobject_cast<QComboBox*>(w)) {
      addText(out, combo->currentText());
    } else if (const auto* group = qobject_cast<QGroupBox*>(w)) {
      addText(out, group->title());
    } else if (const auto* tabs = qobject_cast<QTabBar*>(w)) {
      for (int i = 0; i < tabs->count(); ++i) addText(out, tabs->tabText(i));
    }
    // A table's header is an item view on the same model, so cells can come up again here; addText
    // drops the repeats.
    if (const auto* view = qobject_cast<QAbstractItemView*>(w)) addItems(out, *view);
  }
  if (submenu) addMenu(out, *submenu);
  return out;
}

}  // namespace ui
