#pragma once
// The rounded panels and plain boxes the monitor's windows are laid out on.
//
// Main thread only.

#include <QColor>
#include <QPoint>
#include <QRectF>
#include <QWidget>

#include <cstdint>
#include <optional>

// A rounded near-white panel with a blue frame, a gradient header strip and a mark beside the
// selected item (0, 1, 2 or later). Dragging it moves its window; dragging from the resize
// square at the bottom right resizes the window, its top edge kept in place.
class NBGroundView : public QWidget {
  Q_OBJECT

 public:
  explicit NBGroundView(QWidget* parent = nullptr);
  void setItemSelected(std::int64_t item);
  std::int64_t selectedItem() const { return mSelectedItem; }
  // The drawn panel: the bounds inset by 1 and 4.
  QRectF panelRect() const;
  // The 5 x 38 mark of the selected item.
  QRectF selectionMarkRect() const;
  // The 13 points high header strip at the top.
  QRectF headerRect() const;
  // The 16 x 16 square from which a drag resizes the window.
  QRectF resizeRect() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  struct Drag {
    bool resizing = false;
    QPointF startGlobal;
    QRect startFrame;  // the window's geometry when the drag began
    QPoint startPos;   // and its position with the frame
  };
  std::int64_t mSelectedItem = 0;
  std::optional<Drag> drag_;
};

// A rounded near-white panel that keeps mouse presses to itself.
class whiteView : public QWidget {
  Q_OBJECT

 public:
  explicit whiteView(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

// A see-through window ground: a rounded pale panel of radius 7 that keeps mouse presses to itself.
class winBGView : public QWidget {
  Q_OBJECT

 public:
  explicit winBGView(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
};

// A box filled with the platform's grey: a separator line when it is one point high.
class customBox : public QWidget {
  Q_OBJECT

 public:
  explicit customBox(QWidget* parent = nullptr);
  static QColor fillColour() { return QColor(128, 128, 128); }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

namespace customcontrols {
// Enables or disables every direct subview that can be, its own subviews likewise, and redraws.
void setSubViewsEnabled(QWidget& view, bool enabled);
inline void disableSubViews(QWidget& view) { setSubViewsEnabled(view, false); }
inline void enableSubViews(QWidget& view) { setSubViewsEnabled(view, true); }
}  // namespace customcontrols
