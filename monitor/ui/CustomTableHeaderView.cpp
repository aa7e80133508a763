#include "monitor/ui/CustomTableHeaderView.h"

#include <QPaintEvent>
#include <QPainter>

CustomTableHeaderView::CustomTableHeaderView(Qt::Orientation orientation, QWidget* parent) : QHeaderView(orientation, parent) {
  // As the table's own header: sections answer clicks and show the selection.
  setSectionsClickable(true);
  setHighlightSections(true);
}

void CustomTableHeaderView::paintEvent(QPaintEvent* event) {
  {
    QPainter painter(viewport());
    painter.fillRect(event->rect(), Qt::white);
  }
  QHeaderView::paintEvent(event);
}
