#pragma once
// The plain table header of the log viewer: the sections on a white ground, still clickable.
//
// Main thread only.

#include <QHeaderView>

class CustomTableHeaderView : public QHeaderView {
  Q_OBJECT

 public:
  explicit CustomTableHeaderView(Qt::Orientation orientation, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};
