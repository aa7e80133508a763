#pragma once
// A box filled with the platform's grey: a separator line when it is one point high.
//
// Main thread only.

#include <QColor>
#include <QWidget>

class customBox : public QWidget {
  Q_OBJECT

 public:
  explicit customBox(QWidget* parent = nullptr);
  static QColor fillColour() { return QColor(128, 128, 128); }

 protected:
  void paintEvent(QPaintEvent* event) override;
};
