// The windows that build the monitor's own controls themselves use them.

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include "monitor/logs/LogViewerWindow.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "monitor/notices/NotificationViews.h"
#include "monitor/preferences/ExclusionPane.h"
#include "monitor/ui/CustomControls.h"
#include "platform/Text.h"
#include "monitor/ui/CustomTableHeaderView.h"
#include "monitor/ui/customBox.h"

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

TEST(CustomControlsInWindows, TheLogViewersCloseButtonIsWhiteOnTheAccentSwatchAndDarkerWhilePressed) {
  monitortest::MonitorFiles files;
  LogViewController viewer(files.home());
  viewer.show();
  monitortest::drainEvents();
  auto* close = viewer.findChild<QPushButton*>("mCloseViewLogBtn");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->text(), "Close");
  EXPECT_EQ(close->font().pointSize(), 14);
  const QImage face = customcontrols::buttonFace(*close, false), pressed = customcontrols::buttonFace(*close, true);
  ASSERT_FALSE(face.isNull());
  EXPECT_EQ(face.pixelColor(face.width() / 2, face.height() / 2), QColor(0, 113, 188));
  EXPECT_EQ(pressed.pixelColor(pressed.width() / 2, pressed.height() / 2), QColor(0, 94, 155));
  EXPECT_EQ(close->grab().toImage().pixelColor(5, close->height() / 2), QColor(0, 113, 188));
  close->setDown(true);
  EXPECT_EQ(close->grab().toImage().pixelColor(5, close->height() / 2), QColor(0, 94, 155));
  close->setDown(false);
}

TEST(CustomControlsInWindows, TheLogViewersTableAndDetailsAreSplitByADividerThatStaysPut) {
  monitortest::MonitorFiles files;
  LogViewController viewer(files.home());
  auto* split = viewer.findChild<NBSplitView*>("mLogSplitView");
  ASSERT_NE(split, nullptr);
  ASSERT_EQ(split->count(), 2);
  EXPECT_FALSE(split->shouldDrag());
  EXPECT_FALSE(split->handle(1)->isEnabled());
  EXPECT_EQ(split->widget(0), viewer.mTableView());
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

TEST(CustomControlsInWindows, TheExclusionPanesTwoTablesTakeTheDeleteKeysAndRemoveTheSelectedEntry) {
  monitortest::MonitorFiles files;
  ExcludeViewController pane(platform::text::format(files.table().value("ApplicationUserDefault"), {files.home()}), "svc");
  pane.post = [](const std::string&, const platform::Value&) {};
  pane.loadExcludeSet();
  const QList<KeyDownInTableView*> tables = pane.findChildren<KeyDownInTableView*>();
  ASSERT_EQ(tables.size(), 2);
  EXPECT_TRUE(tables.contains(pane.mExcludeFilesTableView));
  EXPECT_TRUE(tables.contains(pane.mPartialExcludeListTableView));
  // Backspace on the full-path table removes the selected entry of the user's, a letter nothing.
  const std::string mine = files.home() + "/big.iso";
  pane.openPanelDidEnd({mine});
  KeyDownInTableView& full = *pane.mExcludeFilesTableView;
  const auto rowOfMine = [&] {
    for (int r = 0; r < full.rowCount(); ++r)
      if (full.item(r, 1) && full.item(r, 1)->text().toStdString() == mine) return r;
    return -1;
  };
  ASSERT_NE(rowOfMine(), -1);
  const int rows = full.rowCount();
  full.selectRow(rowOfMine());
  QTest::keyClick(&full, Qt::Key_A);
  EXPECT_EQ(full.rowCount(), rows);
  full.selectRow(rowOfMine());
  QTest::keyClick(&full, Qt::Key_Backspace);
  EXPECT_EQ(full.rowCount(), rows - 1);
  EXPECT_EQ(rowOfMine(), -1);
}

}  // namespace
