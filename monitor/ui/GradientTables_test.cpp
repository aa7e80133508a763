// The gradient tables and outline, offscreen: what a user sees marked and what the mouse does.

#include <gtest/gtest.h>

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QPainter>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QTest>

#include <filesystem>
#include <vector>

#include "monitor/ui/GradientTables.h"

namespace {

// Saves what the widget paints as a PNG in the build tree, for a person to look at; no test
// compares the pictures.
void screenshot(QWidget& w, const char* name) {
  const std::filesystem::path folder = std::filesystem::path(PLOMAR_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(folder);
  w.grab().save(QString::fromStdString((folder / (std::string(name) + ".png")).string()), "PNG");
}

// Shows `w` as the active window with the focus, or without it.
bool showActive(QWidget& w, bool active) {
  // Returns false when the window system does not show or activate the window in time, so callers
  // assert on it before testing anything that depends on focus.
  w.show();
  if (!QTest::qWaitForWindowExposed(&w)) return false;
  if (!active) {
    // Takes away only the focus; the window itself may still be the active one.
    w.clearFocus();
    return true;
  }
  w.activateWindow();
  if (!QTest::qWaitForWindowActive(&w)) return false;
  // Focus is requested once the window is active, because hasFocus() stays false in an inactive
  // window.
  w.setFocus();
  return w.hasFocus();
}

// The model belongs to `parent`, so it goes away with the view it is made for. Only column 0 gets
// items; the second column lets a row selection span more than one cell.
QStandardItemModel* rows(int n, QObject* parent) {
  auto* m = new QStandardItemModel(n, 2, parent);
  for (int r = 0; r < n; ++r) m->setItem(r, 0, new QStandardItem(QString("row %1").arg(r)));
  return m;
}

// A row 6 high shows 4 painted lines. Height 2 leaves nothing after the 2 are taken off, and width
// 0 leaves nothing to draw in, so both give 0.
TEST(GradientTables, TheSelectionImageIsSizedToTheRowLessTwoAndNeedsBothSides) {
  QImage blue(4, 4, QImage::Format_ARGB32_Premultiplied);
  blue.fill(Qt::blue);
  const struct {
    QRect row;
    int paintedRows;
  } cases[] = {{QRect(0, 0, 10, 6), 4}, {QRect(0, 0, 10, 2), 0}, {QRect(0, 0, 0, 6), 0}};
  for (const auto& c : cases) {
    QImage canvas(10, 8, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter p(&canvas);
    customcontrols::drawSelectionImage(p, blue, c.row);
    p.end();
    int painted = 0;
    // Counts the lines with any paint at x 5, inside the 10 wide row. The canvas is 8 high, so
    // paint running past the row would also be counted.
    for (int y = 0; y < canvas.height(); ++y) painted += canvas.pixelColor(5, y).alpha() > 0 ? 1 : 0;
    EXPECT_EQ(painted, c.paintedRows) << c.row.height();
  }
}

TEST(GradientTables, ASelectedRowIsMarkedWithTheFocusedOrTheUnfocusedImageNeverThePlatformHighlight) {
  for (const bool focused : {true, false}) {
    HVGradientSelectionTableView table;
    table.setModel(rows(4, &table));
    table.resize(300, 160);
    table.selectRow(1);
    ASSERT_TRUE(showActive(table, focused));
    // A missing image file would otherwise go unnoticed, since drawing a null image does nothing.
    EXPECT_FALSE(table.gradientBlueImage().isNull());
    EXPECT_FALSE(table.gradientGreyImage().isNull());
    EXPECT_EQ(table.selectionImageName(), focused ? "highlight_blue" : "highlight_grey");
    // A transparent highlight is what keeps the platform's colour from covering the image.
    EXPECT_EQ(table.palette().color(QPalette::Active, QPalette::Highlight).alpha(), 0);
    screenshot(table, focused ? "gradient-selection-table-focused" : "gradient-selection-table");
  }

  HVGradientTableView plain;
  plain.setModel(rows(3, &plain));
  plain.selectRow(0);
  plain.resize(300, 120);
  ASSERT_TRUE(showActive(plain, true));
  EXPECT_EQ(plain.selectionImageName(), "selectionGradientBlue");
  screenshot(plain, "gradient-table");
  QWidget other;
  // Activating a second window takes activation away from `plain`, whose reported image must then
  // turn grey although its selection has not changed.
  ASSERT_TRUE(showActive(other, true));
  EXPECT_EQ(plain.selectionImageName(), "selectionGradientGrey");
}

TEST(GradientTables, TheMainTableFramesItsSelectedRowsAndLetsItsGroundShowThrough) {
  // Insetting by 1 and 1.5 gives x 1, y 11.5, width 98 and height 17; the extra 2 brings the width
  // back to 100.
  EXPECT_EQ(NBMainTableView::selectionFrame(QRect(0, 10, 100, 20)), QRectF(1, 11.5, 100, 17));
  NBMainTableView table;
  table.setModel(rows(3, &table));
  table.selectRow(2);
  table.resize(300, 120);
  EXPECT_FALSE(table.viewport()->autoFillBackground());
  table.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));
  screenshot(table, "main-table");
}

// Gives each test an outline over three top rows, A, B and C, where A holds A1 and A1 holds A1a.
// The third level matters: without A1a, A1 would have nothing to expand.
class OutlineTest : public ::testing::Test {
 protected:
  OutlineTest() {
    auto* a = new QStandardItem("A");
    auto* a1 = new QStandardItem("A1");
    a1->appendRow(new QStandardItem("A1a"));
    a->appendRow(a1);
    model.appendRow(a);
    model.appendRow(new QStandardItem("B"));
    model.appendRow(new QStandardItem("C"));
    outline.setModel(&model);
    // Lets several rows be selected together, which the right click test starts from.
    outline.setSelectionMode(QAbstractItemView::ExtendedSelection);
    outline.resize(300, 200);
  }
  QModelIndex index(int row, const QModelIndex& parent = {}) { return model.index(row, 0, parent); }

  // Declared before the outline, so the view is destroyed first and does not outlive its model.
  QStandardItemModel model;
  HVGradientSelectionOutlineView outline;
};

TEST_F(OutlineTest, ExpandingAnItemNeverExpandsItsChildren) {
  const QModelIndex a = index(0), a1 = index(0, a);
  outline.expandRecursively(a);
  EXPECT_TRUE(outline.isExpanded(a));
  EXPECT_FALSE(outline.isExpanded(a1));
  // Closed again so that expandAll has to open A itself rather than find it open from the step
  // before.
  outline.collapse(a);
  outline.expandAll();
  EXPECT_TRUE(outline.isExpanded(a));
  EXPECT_FALSE(outline.isExpanded(a1));
}

TEST_F(OutlineTest, ARightClickSelectsOnlyTheRowUnderTheMouseThenOpensTheMenu) {
  outline.setContextMenuPolicy(Qt::CustomContextMenu);
  // What is selected when the menu opens.
  std::vector<QModelIndexList> atMenu;
  // Records the selection at the moment of the request, which shows that the press had already
  // changed it by then.
  QObject::connect(&outline, &QWidget::customContextMenuRequested, [&] { atMenu.push_back(outline.selectionModel()->selectedRows()); });
  ASSERT_TRUE(showActive(outline, true));
  // Two rows start out selected, so the single row found later proves that the press dropped A.
  outline.selectionModel()->select(index(0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  outline.selectionModel()->select(index(1), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  screenshot(outline, "gradient-selection-outline");
  // A right click on one of the selected rows: the press, then the menu request the desktop
  // sends after it.
  const QPoint at = outline.visualRect(index(1)).center();
  QTest::mousePress(outline.viewport(), Qt::RightButton, {}, at);
  QContextMenuEvent menu(QContextMenuEvent::Mouse, at, outline.viewport()->mapToGlobal(at));
  // A simulated press brings no context menu event of its own, so the test sends one to the
  // viewport, where the view handles it.
  QCoreApplication::sendEvent(outline.viewport(), &menu);
  QTest::mouseRelease(outline.viewport(), Qt::RightButton, {}, at);
  ASSERT_EQ(atMenu.size(), 1u);
  // One request came, and it saw one row: B, the one under the mouse.
  ASSERT_EQ(atMenu.front().size(), 1);
  EXPECT_EQ(atMenu.front().front(), index(1));
}

TEST_F(OutlineTest, ADragShowsTheItemsIconOrTheCountOnItsBadge) {
  // More than 1000 rows are needed to reach the larger badge: 42 rows use drag1 and 1500 use
  // drag3.
  QStandardItemModel many(1500, 1);
  HVGradientSelectionOutlineView big;
  big.setModel(&many);
  const struct {
    int rows;
    const char* badge;
  } cases[] = {{42, "drag1"}, {1500, "drag3"}};
  for (const auto& c : cases) {
    QModelIndexList selection;
    for (int r = 0; r < c.rows; ++r) selection.push_back(many.index(r, 0));
    std::string badge;
    const QPixmap image = big.dragImageForRows(selection, &badge);
    EXPECT_EQ(badge, c.badge);
    EXPECT_FALSE(image.isNull()) << c.badge;
  }
  // The temporary folder exists on the machine running the test, so the icon provider has a real
  // path to work from.
  model.setData(index(1), QDir::tempPath(), HVGradientSelectionOutlineView::kNodePathRole);
  // Starts with a value so that the later "" shows the call cleared it.
  std::string badge = "unset";
  EXPECT_FALSE(outline.dragImageForRows({index(1)}, &badge).isNull());
  EXPECT_EQ(badge, "");
  EXPECT_EQ(HVGradientSelectionOutlineView::kDragOffset, QPoint(20, -15));
}

TEST(GradientTables, ThePlainHeadersSectionsStillAnswerClicks) {
  QTableWidget table(2, 3);
  // The table takes ownership of the header.
  table.setHorizontalHeader(new CustomTableHeaderView(Qt::Horizontal, &table));
  table.setHorizontalHeaderLabels({"Operation", "Date", "Status"});
  table.resize(320, 120);
  QSignalSpy clicks(table.horizontalHeader(), &QHeaderView::sectionClicked);
  ASSERT_TRUE(showActive(table, true));
  QHeaderView* header = table.horizontalHeader();
  // Clicks 5 to the right of where section 1 starts, at half height, which keeps clear of its left
  // edge, where a press could begin a resize instead.
  QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(header->sectionViewportPosition(1) + 5, header->height() / 2));
  ASSERT_EQ(clicks.count(), 1);
  // The signal's first argument is the logical index of the section, here 1 for "Date".
  EXPECT_EQ(clicks.front().front().toInt(), 1);
  screenshot(table, "plain-table-header");
}

}  // namespace
