#pragma once
// A panel filled with one colour and, when drawn whole, a thin rounded black border.

#include <QColor>
#include <QWidget>

class CustomBackgroundView : public QWidget {
  Q_OBJECT

 public:
  explicit CustomBackgroundView(QWidget* parent = nullptr);  // no colour yet

  // Stores the colour and asks for a redraw, unless it is the current colour.
  void setBackground(const QColor& color);
  const QColor& background() const { return mBackground; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  // Strokes the border when `dirty` is at least as tall as the panel.
  void drawBorder(QPainter& painter, const QRectF& dirty);

 private:
  QColor mBackground;  // invalid: no colour
};
