/*
 * Paints selection marks for several item views in place of the platform's highlight. Each view
 * first makes the highlight colour transparent, then draws its own mark below the cells and lets
 * the Qt base class paint the text over it. Three of the views load a pair of images once, when
 * constructed, and choose between them at paint time by focus or window activation, so a change of
 * that state has to trigger a repaint. The fourth draws a frame and a fill instead. The outline
 * also replaces Qt's expanding, right click and drag image, and a small header paints itself on
 * white.
 */
#include "monitor/ui/GradientTables.h"

#include <QDrag>
#include <QFile>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QLinearGradient>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include <set>

#include "monitor/ui/CustomControls.h"
#include "platform/HostPaths.h"

namespace customcontrols {

namespace {

QString imageFolder() {
  const QString bundled = QString::fromStdString(platform::hostpaths::bundleResourcesDir()) + "/icons";
  // The bundle's folder wins when it exists. Otherwise the build may name a source folder; without
  // one the bundle path is returned even though it is absent, and image lookups there give null
  // images.
  if (QFileInfo(bundled).isDir()) return bundled;
#ifdef PLOMAR_SOURCE_RESOURCES
  return QStringLiteral(PLOMAR_SOURCE_RESOURCES "/icons");
#else
  return bundled;
#endif
}

// The platform's selection colour is not drawn: the views draw their own marks.
void suppressPlatformHighlight(QAbstractItemView& view) {
  QPalette p = view.palette();
  for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
    p.setColor(g, QPalette::Highlight, Qt::transparent);
    // Selected text takes the ordinary text colour, since the highlight it would normally contrast
    // with is no longer drawn.
    p.setColor(g, QPalette::HighlightedText, p.color(g, QPalette::Text));
  }
  view.setPalette(p);
}

// The rows with a selected cell, each once.
std::set<int> selectedRowNumbers(const QAbstractItemView& view) {
  // Selecting a row of a two-column table yields two indexes but one entry here, so a partly
  // transparent image is not blended over itself once per column.
  std::set<int> rows;
  if (!view.selectionModel()) return rows;
  for (const QModelIndex& i : view.selectionModel()->selectedIndexes())
    if (!i.parent().isValid()) rows.insert(i.row());
  return rows;
}

void paintSelectedRows(QTableView& view, const QImage& image) {
  // This painter ends with the function, before the caller's base paintEvent opens its own on the
  // same viewport; Qt allows only one active painter per device.
  QPainter painter(view.viewport());
  for (int row : selectedRowNumbers(view)) {
    const int y = view.rowViewportPosition(row);
    // Skips rows wholly above the viewport: a row 20 high at y -20 is left out, while one at -19
    // still shows a pixel and is drawn. Rows below are clipped by the painter.
    if (y < 0 && view.rowHeight(row) + y <= 0) continue;
    drawSelectionImage(painter, image, QRect(0, y, view.viewport()->width(), view.rowHeight(row)));
  }
}

}  // namespace

QImage namedImage(const std::string& name, const QSize& size) {
  const QString base = imageFolder() + "/" + QString::fromStdString(name);
  // A PNG comes back at its own size; `size` matters only for the SVG.
  if (QFile::exists(base + ".png")) return QImage(base + ".png");
  QSvgRenderer svg(base + ".svg");
  if (!svg.isValid()) return {};
  QImage image(size.isEmpty() ? svg.defaultSize() : size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised pixels, so it must be cleared before the SVG is drawn over
  // it.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  svg.render(&painter);
  return image;
}

void drawSelectionImage(QPainter& painter, const QImage& image, const QRect& row) {
  // A row 6 high gets an image 4 high, and a row 2 high leaves a height of 0 and gets none. The
  // image is stretched to fit.
  const QRect target(row.topLeft(), QSize(row.width(), row.height() - 2));
  if (image.isNull() || target.width() <= 0 || target.height() <= 0) return;
  // The outline passes in the painter that Qt goes on using for the row, so the changed mode and
  // opacity must not leak out.
  painter.save();
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.setOpacity(1.0);
  painter.drawImage(target, image);
  painter.restore();
}

QRect rowRect(const QAbstractItemView& view, const QModelIndex& index) {
  const QRect cell = view.visualRect(index);
  // Starts at x 0 rather than at the cell, so neither the column nor a tree's indentation narrows
  // the result.
  return QRect(0, cell.y(), view.viewport()->width(), cell.height());
}

}  // namespace customcontrols

using customcontrols::namedImage;

// ---- HVGradientSelectionTableView ------------------------------------------------------------

HVGradientSelectionTableView::HVGradientSelectionTableView(QWidget* parent)
    : QTableView(parent), gradientBlueImage_(namedImage("highlight_blue")), gradientGreyImage_(namedImage("highlight_grey")) {
  customcontrols::suppressPlatformHighlight(*this);
  setSelectionBehavior(SelectRows);
}

// Must test the same condition as paintEvent, or the name reported would differ from the image on
// screen.
std::string HVGradientSelectionTableView::selectionImageName() const { return hasFocus() ? "highlight_blue" : "highlight_grey"; }

void HVGradientSelectionTableView::paintEvent(QPaintEvent* event) {
  customcontrols::paintSelectedRows(*this, hasFocus() ? gradientBlueImage_ : gradientGreyImage_);
  QTableView::paintEvent(event);
}

void HVGradientSelectionTableView::focusInEvent(QFocusEvent* event) {
  QTableView::focusInEvent(event);
  // The mark depends on hasFocus(), so gaining or losing the focus has to repaint the selected
  // rows.
  viewport()->update();
}

void HVGradientSelectionTableView::focusOutEvent(QFocusEvent* event) {
  QTableView::focusOutEvent(event);
  viewport()->update();
}

// ---- HVGradientSelectionOutlineView ----------------------------------------------------------

HVGradientSelectionOutlineView::HVGradientSelectionOutlineView(QWidget* parent)
    : QTreeView(parent),
      gradientBlueImage_(namedImage("highlight_light_blue")),
      gradientGreyImage_(namedImage("highlight_grey")) {
  customcontrols::suppressPlatformHighlight(*this);
  setSelectionBehavior(SelectRows);
}

std::string HVGradientSelectionOutlineView::selectionImageName() const {
  return hasFocus() ? "highlight_light_blue" : "highlight_grey";
}

// QTreeView's function of this name is not virtual, so this one applies to calls made through this
// class, not through a QTreeView pointer. The depth is ignored.
void HVGradientSelectionOutlineView::expandRecursively(const QModelIndex& index, int) { expand(index); }

void HVGradientSelectionOutlineView::expandAll() {
  if (!model()) return;
  for (int r = 0; r < model()->rowCount(rootIndex()); ++r) expand(model()->index(r, 0, rootIndex()));
}

void HVGradientSelectionOutlineView::drawRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // Column 0 stands for the whole row, which holds because the constructor selects by rows. The
  // image goes down before the base call so that text and branches land on top of it.
  if (selectionModel() && selectionModel()->isSelected(index.siblingAtColumn(0)))
    customcontrols::drawSelectionImage(*painter, hasFocus() ? gradientBlueImage_ : gradientGreyImage_,
                                       QRect(0, option.rect.y(), viewport()->width(), option.rect.height()));
  QTreeView::drawRow(painter, option, index);
}

void HVGradientSelectionOutlineView::mousePressEvent(QMouseEvent* event) {
  // Other buttons keep Qt's handling. A right press never reaches the base class, so the selection
  // is set by hand below.
  if (event->button() != Qt::RightButton) {
    QTreeView::mousePressEvent(event);
    return;
  }
  // Only the row under the mouse, then the context menu that follows the press.
  const QModelIndex index = indexAt(event->position().toPoint());
  // A press on empty space leaves the selection as it was.
  if (index.isValid() && selectionModel()) {
    selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    // Moves the current index without touching the selection just made.
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
  }
  viewport()->update();
  event->accept();
}

QPixmap HVGradientSelectionOutlineView::dragImageForRows(const QModelIndexList& rows, std::string* badge) const {
  QModelIndexList firsts;
  // Counts each row once, through its first column; indexes of other columns are ignored.
  for (const QModelIndex& i : rows)
    if (i.column() == 0) firsts.push_back(i);
  // Cleared before the early returns, so the caller sees "" for no rows as well as for one.
  if (badge) badge->clear();
  if (firsts.isEmpty()) return {};
  if (firsts.size() == 1) {
    const QString path = firsts.front().data(kNodePathRole).toString();
    return QFileIconProvider().icon(QFileInfo(path)).pixmap(32, 32);
  }
  const customcontrols::DragBadge b = customcontrols::dragBadgeForCount(static_cast<unsigned long>(firsts.size()));
  // Reported before the image is loaded, so the name is known even if the returned pixmap is null.
  if (badge) *badge = b.image;
  QImage image = namedImage(b.image);
  if (image.isNull()) return {};
  QPainter painter(&image);
  QFont font("Lucida Grande");
  font.setPointSize(10);
  painter.setFont(font);
  painter.setPen(Qt::white);
  // The rectangle only fixes the top left corner of the number at `countAt`; it may reach past the
  // image, which clips the text.
  painter.drawText(QRect(b.countAt, image.size()), Qt::AlignLeft | Qt::AlignTop, QString::number(firsts.size()));
  painter.end();
  return QPixmap::fromImage(image);
}

void HVGradientSelectionOutlineView::startDrag(Qt::DropActions supportedActions) {
  QModelIndexList rows;
  for (const QModelIndex& i : selectedIndexes())
    if (i.column() == 0) rows.push_back(i);
  if (rows.isEmpty() || !model()) return;
  QMimeData* data = model()->mimeData(rows);
  // A model returns null when it has no supported format for the rows, and then no drag starts.
  if (!data) return;
  auto* drag = new QDrag(this);
  // The drag takes ownership of `data`.
  drag->setMimeData(data);
  const QPixmap image = dragImageForRows(rows);
  if (!image.isNull()) {
    drag->setPixmap(image);
    // The hot spot is the pixmap point held under the mouse. Negating (20, -15) gives (-20, 15),
    // which puts the image's left edge 20 to the right of the mouse and its top 15 above it.
    drag->setHotSpot(-kDragOffset);
  }
  drag->exec(supportedActions, defaultDropAction());
}

// ---- HVGradientTableView -----------------------------------------------------------------------

HVGradientTableView::HVGradientTableView(QWidget* parent)
    : QTableView(parent), blueImage_(namedImage("selectionGradientBlue")), greyImage_(namedImage("selectionGradientGrey")) {
  customcontrols::suppressPlatformHighlight(*this);
  setSelectionBehavior(SelectRows);
  QPalette p = viewport()->palette();
  p.setColor(QPalette::Base, Qt::white);
  viewport()->setPalette(p);
}

std::string HVGradientTableView::selectionImageName() const {
  // Depends on the window, not the focus: the rows stay blue while another widget in the same
  // window has the focus.
  return isActiveWindow() ? "selectionGradientBlue" : "selectionGradientGrey";
}

void HVGradientTableView::paintEvent(QPaintEvent* event) {
  {
    // The white ground goes down first, or it would cover the marks. The inner block ends this
    // painter before paintSelectedRows opens another on the viewport.
    QPainter painter(viewport());
    painter.fillRect(event->rect(), Qt::white);
  }
  customcontrols::paintSelectedRows(*this, isActiveWindow() ? blueImage_ : greyImage_);
  QTableView::paintEvent(event);
}

void HVGradientTableView::changeEvent(QEvent* event) {
  QTableView::changeEvent(event);
  if (event->type() == QEvent::ActivationChange) viewport()->update();
}

// ---- NBMainTableView -----------------------------------------------------------------------------

NBMainTableView::NBMainTableView(QWidget* parent) : QTableView(parent) {
  customcontrols::suppressPlatformHighlight(*this);
  setSelectionBehavior(SelectRows);
  // Not opaque: what lies behind shows through.
  viewport()->setAutoFillBackground(false);
  setAutoFillBackground(false);
}

QRectF NBMainTableView::selectionFrame(const QRect& row) {
  // Row (0, 10, 100, 20) shrinks to (1, 11.5, 98, 17) and then widens to 100, so the right edge
  // lies at 101, beyond a viewport 100 wide.
  QRectF r = QRectF(row).adjusted(1, 1.5, -1, -1.5);
  r.setWidth(r.width() + 2);
  return r;
}

void NBMainTableView::paintEvent(QPaintEvent* event) {
  {
    QPainter painter(viewport());
    painter.setRenderHint(QPainter::Antialiasing);
    for (int row : customcontrols::selectedRowNumbers(*this)) {
      const QRect rect(0, rowViewportPosition(row), viewport()->width(), rowHeight(row));
      // Selected rows outside the area being repainted are skipped.
      if (!rect.intersects(event->rect())) continue;
      const QRectF frame = selectionFrame(rect);
      QLinearGradient fill(frame.bottomLeft(), frame.topLeft());
      // Both stops hold the same colour, so the gradient paints a flat fill.
      fill.setColorAt(0, fillColour());
      fill.setColorAt(1, fillColour());
      painter.setPen(QPen(frameColour(), 2));
      painter.drawRect(frame);
      // Filling after the frame covers the inner half of its line, which is 2 wide and centred on
      // the edge, so mainly the outer half stays visible.
      painter.fillRect(frame, fill);
    }
  }
  QTableView::paintEvent(event);
}

void NBMainTableView::changeEvent(QEvent* event) {
  QTableView::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) viewport()->update();
}

// ---- CustomTableHeaderView -----------------------------------------------------------------------

CustomTableHeaderView::CustomTableHeaderView(Qt::Orientation orientation, QWidget* parent) : QHeaderView(orientation, parent) {
  // As the table's own header: sections answer clicks and show the selection.
  setSectionsClickable(true);
  setHighlightSections(true);
}

void CustomTableHeaderView::paintEvent(QPaintEvent* event) {
  {
    // Fills only the area being repainted, and ends before the base class paints the sections over
    // it.
    QPainter painter(viewport());
    painter.fillRect(event->rect(), Qt::white);
  }
  QHeaderView::paintEvent(event);
}
