// The session-log list against a real folder, and the start-up markers through the controller.

#include <gtest/gtest.h>

#include <QTest>

#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "testing/monitor/MonitorTestSupport.h"
#include "monitor/controller/NuberoMonitorController.h"
#include "monitor/logs/SessionLogListWindow.h"
#include "platform/FileIO.h"
#include "platform/Text.h"

using platform::Value;

namespace {

// Covers files lying directly in the logs folder: how the name is split, how odd bytes are
// treated, and the path from the delete key to the file. Four files are written and three must be
// listed, because the one beginning with "." is left out although its date is valid.
TEST(SessionLogList, ListsVisibleFilesWithTheirDescriptionAndStartTimeAndDeletesTheSelected) {
  monitortest::MonitorFiles files;
  const std::string folder = files.home() + "/logs";
  // The bytes ff and fe cannot occur in UTF-8, so this name has no exact text form. Opening and
  // deleting it work only if the record keeps the raw bytes instead of a path rebuilt from the
  // displayed text.
  const std::string odd = std::string("Restore\xff\xfe") + " 01-02-2026-03-04";
  const std::string accented = "Restauraci\u00f3n 01-03-2026-08-15";
  for (const std::string& name : {std::string("Backup 03-07-2026-14-05-09"), odd, accented, std::string(".hidden 03-07-2026-14-05-09")})
    files.write(folder + "/" + name, "log");
  std::vector<std::string> opened;
  SessionLogListWindow window(
      folder,
      [&](const std::string& p) {
        opened.push_back(p);
        return true;
      },
      [](const std::string& p) { ADD_FAILURE() << "the desktop opened " << p; });
  window.viewLog();
  ASSERT_EQ(window.sessionLogArray().size(), 3u);
  for (const SessionLogListWindow::Record& r : window.sessionLogArray()) {
    ASSERT_TRUE(r.startTime) << r.filePath;
    const std::time_t t = static_cast<std::time_t>(r.startTime->secondsSince1970);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    if (r.description == "Backup") {
      // `tm_year` counts from 1900 and `tm_mon` from 0, so March 2026 reads as 126 and 2.
      EXPECT_EQ(tm.tm_year, 126);
      EXPECT_EQ(tm.tm_mon, 2);
      EXPECT_EQ(tm.tm_mday, 7);
      EXPECT_EQ(tm.tm_sec, 9);
    } else if (r.description == "Restauraci\u00f3n") {
      EXPECT_EQ(tm.tm_mday, 3);
      EXPECT_EQ(tm.tm_min, 15);
    } else {
      EXPECT_EQ(r.description, "Restore\xff\xfe") << "the name's bytes are kept";
      EXPECT_EQ(tm.tm_hour, 3);
      EXPECT_EQ(tm.tm_min, 4);
    }
  }
  // The selected row opens, then goes with the delete key; the file goes with it.
  std::size_t rowOfOdd = 0;
  while (window.sessionLogArray()[rowOfOdd].filePath != folder + "/" + odd) ++rowOfOdd;
  // The row is looked up through the records and then selected in the table, which tests that the
  // two share one order.
  window.table()->selectRow(static_cast<int>(rowOfOdd));
  window.openSelectedSessionLogs();
  EXPECT_EQ(opened, std::vector<std::string>{folder + "/" + odd});
  // Sends a real key press to the table instead of calling the delete method, so the hook set in
  // the window's constructor is tested too. The row is still selected from the opening step.
  QTest::keyClick(window.table(), Qt::Key_Delete);
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + odd));
  ASSERT_EQ(window.sessionLogArray().size(), 2u);
  // Names that are text show as that text, each with its start.
  std::set<std::pair<QString, QString>> shown;
  for (int row = 0; row < 2; ++row)
    shown.insert({window.table()->model()->index(row, 0).data().toString(), window.table()->model()->index(row, 1).data().toString()});
  // Compared as a set, since this check is about the text of the two rows left and not their
  // order. The accented name has no seconds, which shows as ":00".
  EXPECT_EQ(shown, (std::set<std::pair<QString, QString>>{{"Backup", "2026-03-07 14:05:09"},
                                                          {QString::fromUtf8("Restauraci\u00f3n"), "2026-01-03 08:15:00"}}));
  monitortest::saveScreenshot(window, "session-log-list");
  EXPECT_TRUE(std::filesystem::exists(folder + "/.hidden 03-07-2026-14-05-09"));
}

// The runs keep their logs one folder a kind, each named by its start beside its companions.
TEST(SessionLogList, TheLogsOfEachKindsFolderAreListedByKindAndStartAndADesktopThatCannotOpenOneHandsItToTheViewer) {
  monitortest::MonitorFiles files;
  const std::string folder = files.home() + "/logs";
  // Only three of these eight files are logs to list. The "_info", ".summary" and "_error"
  // companions fail on the text after the date, ".partial" on its leading dot, and the "LOGXML"
  // file on its folder. The Restore log has a blank before its date, which must make no
  // difference.
  for (const char* name : {"Backup/12-30-2026-08-00-05", "Backup/12-30-2026-08-00-05_info", "Backup/12-30-2026-08-00-05.summary",
                           "Backup/12-31-2026-01-54-18", "Backup/12-31-2026-01-54-18_error", "Restore/ 12-31-2026-02-10-00",
                           "Restore/.partial 12-31-2026-03-00-00", "LOGXML/12-31-2026.xml"})
    files.write(folder + "/" + name, name);
  const std::string outside = files.table().root() + "/elsewhere.txt";
  files.write(outside, "not a log");
  // The link's name is a valid start time, so the name check lets it through and only its file
  // type can keep it out.
  std::filesystem::create_symlink(outside, folder + "/Backup/12-31-2026-05-00-00");
  std::vector<std::string> opened, viewed;
  // Captured by reference, so changing it later changes the answer of the opener already handed to
  // the window.
  bool desktopOpens = false;
  SessionLogListWindow window(
      folder,
      [&](const std::string& p) {
        opened.push_back(p);
        return desktopOpens;
      },
      [&](const std::string& p) { viewed.push_back(p); });
  window.viewLog();
  std::vector<std::pair<QString, QString>> shown;
  for (int row = 0; row < window.table()->rowCount(); ++row)
    shown.push_back({window.table()->model()->index(row, 0).data().toString(), window.table()->model()->index(row, 1).data().toString()});
  // Compared as a vector because order counts here. The Restore run of 02:10 comes before the
  // Backup run of 01:54:18 on the same day, so the list is ordered by time across folders and not
  // grouped by folder.
  EXPECT_EQ(shown, (std::vector<std::pair<QString, QString>>{{"Restore", "2026-12-31 02:10:00"},
                                                             {"Backup", "2026-12-31 01:54:18"},
                                                             {"Backup", "2026-12-30 08:00:05"}}));
  ASSERT_EQ(window.sessionLogArray().size(), 3u);
  EXPECT_EQ(window.sessionLogArray()[1].filePath, folder + "/Backup/12-31-2026-01-54-18");
  monitortest::saveScreenshot(window, "session-log-list-kinds");

  // Row 1 is opened while the desktop refuses, so its path must reach the opener first and then
  // the viewer. Row 2 is opened after the answer turns to true and must stop at the opener.
  window.table()->selectRow(1);
  window.openSelectedSessionLogs();
  desktopOpens = true;
  window.table()->selectRow(2);
  window.openSelectedSessionLogs();
  // The opener is tried for both files, the viewer only for the refused one. Row 1 appears once in
  // `opened`, so selecting row 2 replaced the selection instead of adding to it.
  EXPECT_EQ(opened, (std::vector<std::string>{folder + "/Backup/12-31-2026-01-54-18", folder + "/Backup/12-30-2026-08-00-05"}));
  EXPECT_EQ(viewed, std::vector<std::string>{folder + "/Backup/12-31-2026-01-54-18"});
}

// The markers are empty files, so their presence alone is the request. One call must remove both
// and count one request for each window.
TEST(SessionLogList, BothStartUpMarkersAreConsumedAndTheirWindowsAsked) {
  monitortest::MonitorFiles files;
  NuberoMonitorController controller;
  // The controller itself is asked for the folder, so the markers are written where it will look
  // for them.
  const std::string root = controller.pathForApplicationFile(NuberoMonitorController::kApplicationRootFolder);
  for (const char* marker : {"viewLogs", "viewManageScheduleJobs"}) files.write(root + "/" + marker, "");
  controller.shouldShowLogView();
  for (const char* marker : {"viewLogs", "viewManageScheduleJobs"}) EXPECT_FALSE(std::filesystem::exists(root + "/" + marker));
  const Value logs = controller.controlState()["logs"]["markerRequests"];
  EXPECT_EQ(logs["viewLogs"].asInt(), 1);
  EXPECT_EQ(logs["viewManageScheduleJobs"].asInt(), 1);
  // No marker was written for this request, so it must have no entry at all, not even a zero
  // count.
  EXPECT_FALSE(logs.contains("remoteInstall"));
}

}  // namespace
