// The windows that build the monitor's own controls themselves use them.

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QTableWidget>

#include "monitor/logs/LogViewerWindow.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "monitor/notices/NotificationViews.h"
#include "monitor/ui/GradientTables.h"
#include "monitor/ui/PanelViews.h"

namespace {

TEST(CustomControlsInWindows, TheLogViewersTableHasThePlainHeaderAndItsSectionsStillAnswerClicks) {
  monitortest::MonitorFiles files;
  LogViewController viewer(files.home());
  QTableWidget* table = viewer.mTableView();
  auto* header = qobject_cast<CustomTableHeaderView*>(table->horizontalHeader());
  ASSERT_NE(header, nullptr);
  EXPECT_TRUE(header->sectionsClickable());
  EXPECT_EQ(header->count(), table->columnCount());
  // The empty viewer opens wide enough for every column's title: nothing scrolls out of sight. (The
  // program test keeps its picture.)
  viewer.show();
  monitortest::drainEvents();
  EXPECT_LE(header->length(), table->viewport()->width());
}

TEST(CustomControlsInWindows, TheMessageWindowsSeparatorIsAGreyBox) {
  DisplayWindow window(QRect(0, 0, 428, 264));
  auto* line = window.findChild<customBox*>("lineView");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line, window.lineView);
  EXPECT_EQ(line->geometry(), QRect(21, 155, 393, 1));
  window.show();
  EXPECT_EQ(line->grab().toImage().pixelColor(100, 0), customBox::fillColour());
  monitortest::saveScreenshot(window, "message-window-separator");
}

}  // namespace
