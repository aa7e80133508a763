#pragma once
// Tables and outlines of the monitor's windows that mark selected rows with their own images or
// frames instead of the platform's highlight, and the plain white table header.
//
// Main thread only.

#include <QHeaderView>
#include <QImage>
#include <QPixmap>
#include <QTableView>
#include <QTreeView>

#include <string>

namespace customcontrols {

// A deployment image: "<name>.png", else "<name>.svg" drawn at `size` (its own size when empty),
// from the bundle's icons folder or, in the build tree, the source tree's; null when neither.
QImage namedImage(const std::string& name, const QSize& size = {});
// Draws `image` over a selected row: sized to the row less 2 in height, nothing when a side is 0.
void drawSelectionImage(QPainter& painter, const QImage& image, const QRect& row);
// The rectangle of `row` across the whole width of the view's viewport.
QRect rowRect(const QAbstractItemView& view, const QModelIndex& index);

}  // namespace customcontrols

// Selected rows get "highlight_blue" while the table has the focus, "highlight_grey" otherwise.
class HVGradientSelectionTableView : public QTableView {
  Q_OBJECT

 public:
  explicit HVGradientSelectionTableView(QWidget* parent = nullptr);
  // The image a selected row is drawn with now.
  std::string selectionImageName() const;
  const QImage& gradientBlueImage() const { return gradientBlueImage_; }
  const QImage& gradientGreyImage() const { return gradientGreyImage_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  QImage gradientBlueImage_, gradientGreyImage_;
};

// An outline whose selected rows get "highlight_light_blue" (focused) or "highlight_grey";
// expanding an item never expands its children; a right click selects only the row under the
// mouse before the context menu; a drag shows the item's icon or a badge with the row count.
class HVGradientSelectionOutlineView : public QTreeView {
  Q_OBJECT

 public:
  // The role whose text is an item's path (its icon is the drag image of a one-row drag).
  static constexpr int kNodePathRole = Qt::UserRole + 1;

  explicit HVGradientSelectionOutlineView(QWidget* parent = nullptr);
  std::string selectionImageName() const;
  // The recursive forms expand only the item itself, and expandAll only the top level.
  void expandRecursively(const QModelIndex& index, int depth = -1);
  void expandAll();
  // The drag image of `rows` (one row: the icon of its path; more: the count on its badge), and
  // the badge it used ("" for one row).
  QPixmap dragImageForRows(const QModelIndexList& rows, std::string* badge = nullptr) const;
  // Where the drag image sits from the mouse.
  static constexpr QPoint kDragOffset{20, -15};

 protected:
  void drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  void mousePressEvent(QMouseEvent* event) override;
  void startDrag(Qt::DropActions supportedActions) override;

 private:
  QImage gradientBlueImage_, gradientGreyImage_;
};

// Selected rows get "selectionGradientBlue" while its window is the active one,
// "selectionGradientGrey" otherwise, on a white background.
class HVGradientTableView : public QTableView {
  Q_OBJECT

 public:
  explicit HVGradientTableView(QWidget* parent = nullptr);
  std::string selectionImageName() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QImage blueImage_, greyImage_;
};

// A see-through table whose selected rows are framed and filled in near-white.
class NBMainTableView : public QTableView {
  Q_OBJECT

 public:
  explicit NBMainTableView(QWidget* parent = nullptr);
  // The frame of a selected row: inset by 1 and 1.5, then 2 wider.
  static QRectF selectionFrame(const QRect& row);
  static QColor frameColour() { return QColor::fromRgbF(0.3922f, 0.5569f, 0.6157f, 1); }
  static QColor fillColour() { return QColor::fromRgbF(0.98f, 0.98f, 0.98f, 0.98f); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void changeEvent(QEvent* event) override;
};

// The table header on a white ground.
class CustomTableHeaderView : public QHeaderView {
  Q_OBJECT

 public:
  explicit CustomTableHeaderView(Qt::Orientation orientation, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};
