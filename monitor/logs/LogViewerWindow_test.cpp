/*
 * Runs the log viewer and its details pane on day files and session logs written to a test home,
 * and on daemon messages handed straight to `receivelogNotification`. The fixture pins the clock,
 * so that the date ranges always cover the same days. Most tests write logs first, then the day
 * files whose records name them, then create the viewer, and check both what it shows and what is
 * left on disk. Questions, the folder choice and alerts are answered by hooks, so no dialog waits
 * for a user.
 */
#include "monitor/logs/LogViewerWindow.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTextCursor>

#include <filesystem>

#include "foundation/zip/HVZipFile.h"
#include "logging/ViewLogsXml.h"
#include "monitor/logs/LogDetailsPane.h"
#include "foundation/text/HVLocalizedString.h"
#include "monitor/ui/MonitorIcons.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "testing/TestSupport.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

// Gives each test its own folders, a fixed time and small builders for logs, records and day
// files. A log has to be made before its record, because the record needs the path that `makeLog`
// returns.
class LogViewerTest : public ::testing::Test {
 protected:
  // With 03-07-2026 as today, a record of 02-27-2026 is eight days old: outside the last week but
  // inside the last two weeks. Two tests below rest on that difference.
  void SetUp() override {
    platform::Clock::setNowForTesting([] { return plomartest::localTime(2026, 3, 7, 14, 5, 9); });
    // These are the same path keys that `prepareCurrentLogs` fills in with the home folder.
    store_ = files_.path("LogsDumpPath", {files_.home()});
    logs_ = files_.path("SessionLogsNewFolderPath", {files_.home()});
    fs::create_directories(store_);
  }
  // The replaced time belongs to `platform::Clock`, not to the fixture, so it would stay in force
  // for later tests in the same process if it were not taken back here.
  void TearDown() override { platform::Clock::setNowForTesting({}); }

  // The file goes into the Backup folder whatever the type of the record that will name it. A test
  // that needs a log in another folder writes it through `files_` itself.
  std::string makeLog(const std::string& name,
                      const std::string& text = "Backup started\nFiles considered for backup: 12\nFiles backed up now: 12\n") {
    const std::string log = logs_ + "/Backup/" + name;
    files_.write(log, text);
    return log;
  }
  // Callers pass as `logname` the key of the day file that will hold the record, such as
  // "03-07-2026". Duration and file count are the same for each record, so sorting by those
  // columns cannot tell finished records apart.
  static LogNode record(const std::string& datetime, const std::string& optype, const std::string& logfile,
                        const std::string& logname, const std::string& status = "Success") {
    LogNode n;
    n.setDatetime(datetime);
    n.setOptype(optype);
    n.setStatus(status);
    n.setDuration("00:01:05");
    n.setFiles("12");
    n.setLogfile(logfile);
    n.setLogname(logname);
    return n;
  }
  void writeDay(const std::string& key, const std::vector<LogNode>& records, const std::string& extra = {}) {
    std::string text = LogManager::getXMLfromNodes(records);
    // The raw text goes in just before the closing tag, which lets a test add a record that
    // `getXMLfromNodes` would not write while the markup around it stays whole.
    if (!extra.empty()) text.insert(text.rfind("</records>"), extra);
    files_.write(store_ + "/" + key + ".xml", text);
  }
  std::unique_ptr<LogViewController> viewer() {
    auto v = std::make_unique<LogViewController>(files_.home());
    // Yes is given inside the call, so a delete has finished when the user action returns. The
    // hook captures the fixture, therefore a viewer must not outlive its test body.
    v->setAsker([this](const std::string& q, std::function<void()> yes) {
      questions_.push_back(q);
      yes();
    });
    v->resize(760, 560);
    return v;
  }
  // Reads the cells in the order shown, top row first. Each row needs an item in column `c`, since
  // the result of `item()` is used directly.
  static std::vector<std::string> column(const LogViewController& v, int c) {
    std::vector<std::string> out;
    for (int r = 0; r < v.mTableView()->rowCount(); ++r) out.push_back(v.mTableView()->item(r, c)->text().toStdString());
    return out;
  }

  monitortest::MonitorFiles files_;
  std::string store_, logs_;
  // In the order asked, so a test can check the wording and that nothing was asked twice.
  std::vector<std::string> questions_;
};

// Two records must stay out of the table: the one of 02-27 because of its date, and the raw one
// because its bare `&` is not valid XML. The two good records in the same day file as the raw one
// still show. That file lists 08:00 before 11:00, so the expected order also proves the sorting.
TEST_F(LogViewerTest, TheWeekShowsNewestFirstWithRunningOperationsOnTopAndABadRecordLosesOnlyItself) {
  writeDay("02-27-2026", {record("02-27-2026 09:00:00", "1", makeLog("old.txt"), "02-27-2026")});  // before the week
  writeDay("03-05-2026", {record("03-05-2026 23:00:00", "3", makeLog("r.txt"), "03-05-2026", "Failed")});
  writeDay("03-07-2026",
           {record("03-07-2026 08:00:00", "13", makeLog("a & <b>.txt"), "03-07-2026"),
            record("03-07-2026 11:00:00", "1", makeLog("c.txt"), "03-07-2026")},
           "<record><status>A & B</status></record>\n");
  auto v = viewer();
  v->DisplayLogsFrom(LogViewController::kLastWeek);
  EXPECT_EQ(column(*v, 1), (std::vector<std::string>{"03-07-2026 11:00:00", "03-07-2026 08:00:00", "03-05-2026 23:00:00"}));
  EXPECT_EQ(column(*v, 0), (std::vector<std::string>{"Backup", "Local Backup", "Restore"}));
  // Each operation shows its icon.
  for (int r = 0; r < v->mTableView()->rowCount(); ++r) EXPECT_FALSE(v->mTableView()->item(r, 0)->icon().isNull()) << r;
  // The rows above cover only types 1, 3 and 13; this checks that each type from 1 to 18 names an
  // image that can be loaded.
  for (int type = 1; type <= 18; ++type) {
    const std::string icon = LogViewController::getImageForOperation(std::to_string(type));
    EXPECT_FALSE(MonitorIcons::imageNamed(QString::fromStdString(icon)).isNull()) << type << " " << icon;
  }

  // Code 13 takes slot 4 and adds a row above the three finished ones. The message says
  // "Inprogress", while the table shows "In Progress".
  v->receivelogNotification(Value::dictionary({{"OperationCode", "13"}, {"opType", "Local Backup"},
                                               {"Status", "Inprogress"}, {"StartTime", "03-07-2026 14:00:00"},
                                               {"TotalFileCount", "40"}, {"logfile", "03-07-2026"},
                                               {"logFilePath", makeLog("running.txt")}}));
  EXPECT_TRUE(v->slotFlag(4));
  EXPECT_TRUE(v->isAnyBackupOrRestoreRunning());
  ASSERT_EQ(v->mTableView()->rowCount(), 4);
  EXPECT_EQ(column(*v, 3).front(), "In Progress");
  // A running operation has no duration yet, so its cell holds a placeholder.
  EXPECT_EQ(column(*v, 2).front(), "--:--:--");
  v->applySelectionToTableViewRow(1);
  v->show();
  monitortest::drainEvents();
  monitortest::saveScreenshot(*v, "log-viewer-week");

  // Sorting by a column keeps the running operation on top.
  v->sortByColumn(4);
  EXPECT_EQ(column(*v, 3).front(), "In Progress");
  // Two clicks on the same column end in descending order here. Sorted purely by text, "In
  // Progress" would fall between "Success" and "Failed"; the running row has to stay first all the
  // same.
  v->sortByColumn(3);
  v->sortByColumn(3);
  EXPECT_EQ(column(*v, 3), (std::vector<std::string>{"In Progress", "Success", "Success", "Failed"}));

  // The closing message needs only the code and a status to free the slot. The table drops from
  // four rows to three, as the finished run is not in any day file and the message itself adds no
  // record.
  v->receivelogNotification(Value::dictionary({{"OperationCode", "13"}, {"Status", "Success"}}));
  EXPECT_FALSE(v->slotFlag(4));
  EXPECT_EQ(v->mTableView()->rowCount(), 3);
}

// Walks the round trip of a range choice in two halves: the menu posts a name, and only `sortLogs`
// with that name changes the range. The record of 02-27 makes the change visible, as the week
// holds one record and two weeks hold two.
TEST_F(LogViewerTest, ChoosingARangePostsItsNotificationAndTheNotificationShowsTheRange) {
  writeDay("02-27-2026", {record("02-27-2026 09:00:00", "1", makeLog("ten-days.txt"), "02-27-2026")});
  writeDay("03-07-2026", {record("03-07-2026 11:00:00", "1", makeLog("today.txt"), "03-07-2026")});
  auto v = viewer();
  v->DisplayLogsFrom(LogViewController::kLastWeek);
  ASSERT_EQ(v->records().size(), 1u);
  std::vector<std::string> posted;
  // The signal is only collected, not sent on to `sortLogs`, so the state between posting and
  // delivery can be checked.
  QObject::connect(v.get(), &LogViewController::rangeNotificationPosted,
                   [&](const QString& name) { posted.push_back(name.toStdString()); });
  const int twoWeeks = v->rangeMenu()->findData(LogViewController::kLastTwoWeeks);
  ASSERT_GE(twoWeeks, 0);
  // Qt sends `activated` only for a choice by the user, not when the index is set by code, so the
  // test emits it itself.
  emit v->rangeMenu()->activated(twoWeeks);
  // Posted, not yet shown: the range changes when the notification comes back.
  ASSERT_EQ(posted, std::vector<std::string>{HVLocalizedString("ShowLastTwoWeeksLogs")});
  EXPECT_EQ(v->logsFrom(), LogViewController::kLastWeek);
  // Here the test does the monitor's part and delivers the posted name.
  v->sortLogs(posted.front());
  EXPECT_EQ(v->logsFrom(), LogViewController::kLastTwoWeeks);
  EXPECT_EQ(v->rangeMenu()->currentData().toInt(), LogViewController::kLastTwoWeeks);
  EXPECT_EQ(v->records().size(), 2u);
  // A name that is no range changes nothing but the selection.
  v->sortLogs("somethingElse");
  EXPECT_EQ(v->logsFrom(), LogViewController::kLastTwoWeeks);
  for (int r : {LogViewController::kLastWeek, LogViewController::kLastMonth, LogViewController::kAll})
    EXPECT_FALSE(LogViewController::rangeNotificationName(r).empty());
}

TEST_F(LogViewerTest, SlotsFollowTheDaemonAndALinkDropCollectsTheRunningOnesOnce) {
  auto v = viewer();
  auto running = [&](const char* code, const char* op) {
    Value d = Value::dictionary({{"opType", op}, {"Status", "Inprogress"}, {"StartTime", "03-07-2026 10:00:00"}});
    // Without a code, only `opType` is left to tell which operation is meant.
    if (code) d["OperationCode"] = code;
    v->receivelogNotification(d);
  };
  running("1", "Backup");
  running("2", "Schedule Backup");
  running("11", "Schedule Restore");
  running(nullptr, "Local Restore");
  running("99", "whatever");  // unknown code: the backup slot
  // This message carries no code either. Slots 2 and 3 stay set afterwards; they belong to the
  // scheduled backup and the scheduled restore.
  v->receivelogNotification(Value::dictionary({{"Status", "Cleanup"}, {"opType", "Backup"}}));
  const bool afterCleanup[] = {false, false, true, true, false, false};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v->slotFlag(i), afterCleanup[i]) << i;

  running("1", "Backup");
  // The list holds the backup started again just above and the two scheduled operations that
  // outlived the cleanup.
  v->removeInprogressLog();
  EXPECT_EQ(v->inProgressOperations(), (std::vector<std::string>{"Backup", "Schedule Backup", "Schedule Restore"}));
  running("3", "Restore");
  v->removeInprogressLog();  // a second drop on the same link adds nothing
  EXPECT_EQ(v->inProgressOperations(), (std::vector<std::string>{"Backup", "Schedule Backup", "Schedule Restore"}));
  // The first drop cleared the slots it collected. The restore started after it sits in slot 1,
  // and the second drop neither lists it nor clears it.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(v->slotFlag(i), i == 1) << i;
}

TEST_F(LogViewerTest, DeletingNeverRemovesARunningOperationsLog) {
  const std::string runningLog = makeLog("running.txt");
  const std::string doneLog = makeLog("done.txt");
  // The day already names the running log (a record of an earlier attempt).
  writeDay("03-07-2026", {record("03-07-2026 08:00:00", "1", runningLog, "03-07-2026"),
                          record("03-07-2026 09:00:00", "3", doneLog, "03-07-2026")});
  auto v = viewer();
  // `logFilePath` is what ties the running backup to the 08:00 record: both name the same log,
  // although that record's own status is "Success".
  v->receivelogNotification(Value::dictionary({{"OperationCode", "1"}, {"opType", "Backup"}, {"Status", "Inprogress"},
                                               {"StartTime", "03-07-2026 14:00:00"}, {"logfile", "03-07-2026"},
                                               {"logFilePath", runningLog}}));
  ASSERT_EQ(v->mTableView()->rowCount(), 3);
  v->deleteAllItems();
  EXPECT_EQ(questions_, std::vector<std::string>{"Would you like to delete all item(s)?"});
  EXPECT_TRUE(fs::exists(runningLog));
  EXPECT_FALSE(fs::exists(doneLog));
  // Three rows become two: the running row and the 08:00 record that shares its log. Only the
  // 09:00 record goes, together with its file, which leaves one record in the day file.
  ASSERT_EQ(v->records().size(), 2u);
  EXPECT_EQ(v->records()[0].status(), "In Progress");
  EXPECT_EQ(ViewLogsXml::listDayFile(store_ + "/03-07-2026.xml")->records.size(), 1u);
}

TEST_F(LogViewerTest, ADashboardDeleteTakesTheFirstMatchingRecordOnceAndThenExpires) {
  const std::string a = makeLog("same.txt");
  const std::string b = logs_ + "/Restore/same.txt";
  files_.write(b, "other");
  // Both logs are called same.txt, and the restore record comes first in the file. A match on the
  // name alone would delete the wrong one, so the operation has to count too.
  writeDay("03-06-2026", {record("03-06-2026 08:00:00", "3", b, "03-06-2026"),
                          record("03-06-2026 09:00:00", "13", a, "03-06-2026")});
  auto v = viewer();
  EXPECT_FALSE(v->deleteLogFromRemote("missing.txt", "Local Backup"));
  EXPECT_TRUE(v->deleteLogFromRemote("same.txt", "Local Backup"));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  // A new day with a record of the name asked for earlier is left alone: the request has expired.
  writeDay("03-07-2026", {record("03-07-2026 08:00:00", "13", makeLog("missing.txt"), "03-07-2026")});
  v->DisplayLogsFrom(LogViewController::kAll);
  EXPECT_TRUE(fs::exists(logs_ + "/Backup/missing.txt"));
  // The two are the restore record of 03-06, spared by the delete, and the new record of 03-07.
  EXPECT_EQ(v->records().size(), 2u);
}

TEST_F(LogViewerTest, TheDetailsPaneCapsTextsAndRoutesItsLinks) {
  // The two sizes sit on either side of the limit: a log of exactly `kShownBytes` is shown whole,
  // and one byte more is cut and gets the link to the full log.
  struct Case {
    std::size_t size;
    bool clipped;
  } sizes[] = {{LogDetailsPane::kShownBytes, false}, {LogDetailsPane::kShownBytes + 1, true}};
  LogDetailsPane pane;
  std::vector<std::pair<std::string, std::string>> followed;
  pane.setLinkHandler([&](const std::string& t, const std::string& p) { followed.emplace_back(t, p); });
  for (const Case& c : sizes) {
    const std::string log = makeLog("size.txt", std::string(c.size, 'x'));
    pane.manageTabView(log, false);
    const QString shown = pane.mDetailView()->toPlainText();
    EXPECT_EQ(shown.endsWith("View entire log"), c.clipped) << c.size;
    // The link text has no letter x, so the count covers the log's own bytes only.
    EXPECT_EQ(shown.count('x'), static_cast<qsizetype>(std::min(c.size, LogDetailsPane::kShownBytes))) << c.size;
    EXPECT_EQ(pane.mTabView()->count(), 1) << "no summary file, no summary tab";
  }

  // A log whose path holds "Preferences" opens as the file.
  const std::string log = makeLog("Preferences Scheduler FDA.txt");
  // The summary is found by its name, the log's path with ".summary" added, and its presence is
  // what brings the second tab.
  files_.write(log + ".summary",
               "Click here to view excluded files / folders\nClick here to edit the cut-off time\n"
               "Some files / folders could not be backed up due to missing permissions. To enable access, add "
               "Plomar and PlomarDaemon under Full Disk Access in Security and Privacy pane from System Preferences.\n");
  // Five bytes over the limit, so this text gets the "View entire log" link used further down.
  files_.write(log + ".big", std::string(LogDetailsPane::kShownBytes + 5, 'y'));
  pane.manageTabView(log, false);
  ASSERT_EQ(pane.mTabView()->count(), 2);
  EXPECT_EQ(pane.mTabView()->currentIndex(), 0);
  const QString summary = pane.mSummaryView()->toPlainText();
  EXPECT_TRUE(summary.contains("missing permissions. Grant full disk access to Plomar."));
  EXPECT_FALSE(summary.contains("To enable access"));
  pane.resize(600, 240);
  monitortest::saveScreenshot(pane, "log-details-summary");

  auto anchorAt = [](QTextBrowser* view, const QString& words) {
    QTextCursor c(view->document());
    // A text cursor reports the format of the character before it, so the position is moved one
    // past the first letter of the words to land inside the link.
    c.setPosition(static_cast<int>(view->toPlainText().indexOf(words)) + 1);
    return QUrl(c.charFormat().anchorHref());
  };
  // The missing-permissions line leaves the other links of the summary in place.
  pane.followLink(anchorAt(pane.mSummaryView(), "Grant full disk access"));
  pane.followLink(anchorAt(pane.mSummaryView(), "Click here to view"));
  pane.followLink(anchorAt(pane.mSummaryView(), "Click here to edit"));
  pane.loadTextView(pane.mDetailView(), log + ".big");
  pane.followLink(anchorAt(pane.mDetailView(), "View entire log"));
  // The log's path contains "Preferences", "Scheduler" and "FDA", the targets of the other three
  // links. The last entry shows that the path still goes out as a file.
  EXPECT_EQ(followed, (std::vector<std::pair<std::string, std::string>>{
                          {"FDA", ""}, {"Preferences", ""}, {"Scheduler", ""}, {"file", log + ".big"}}));

  // A sync record shows its four logs; a missing one leaves its tab empty, not the last record's.
  const std::string s1 = logs_ + "/Sync/one_sync", s2 = logs_ + "/Sync/two_sync";
  // Listed in the order of the tabs, so view 3 is the delete log.
  const std::pair<const char*, const char*> firstLogs[] = {{".sync-up", "Uploaded: Documents/plan.txt"},
                                                           {".sync-down", "Downloaded: Photos/beach.jpg"},
                                                           {".rename", "Renamed: notes.txt to notes-2026.txt"},
                                                           {".delete", "Deleted: old budget.ods"}};
  for (const auto& [suffix, line] : firstLogs) files_.write(s1 + suffix, line);
  // The second record has only its first log, and it is loaded into the pane that has just shown
  // all four of the first.
  files_.write(s2 + ".sync-up", "Uploaded: Documents/letter.odt");
  pane.manageTabView(s1, true);
  EXPECT_TRUE(pane.showsSyncTabs());
  EXPECT_EQ(pane.syncView(3)->toPlainText(), "Deleted: old budget.ods");
  pane.manageTabView(s2, true);
  EXPECT_EQ(pane.syncView(0)->toPlainText(), "Uploaded: Documents/letter.odt");
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(pane.syncView(i)->toPlainText().isEmpty()) << i;
  pane.resize(600, 240);
  monitortest::saveScreenshot(pane, "log-details-sync");
}

TEST_F(LogViewerTest, ExportWritesEachRecordsLogsWhereTheUserChose) {
  const std::string plain = makeLog("a b & c.txt", "plain log");
  const std::string sync = logs_ + "/Sync/12 03 _sync";
  files_.write(sync, "sync details");
  // Only two of the four extra sync logs exist, so the export has to cope with the others being
  // absent.
  files_.write(sync + ".sync-up", "up");
  files_.write(sync + ".delete", "deleted");
  writeDay("03-07-2026", {record("03-07-2026 08:00:00", "1", plain, "03-07-2026"),
                          record("03-07-2026 09:00:00", "12", sync, "03-07-2026")});
  const std::string target = files_.table().path("chosen");
  fs::create_directories(target);
  // Takes the name the exported backup log would get, to show that export leaves a file of the
  // user's in place.
  files_.write(target + "/a b & c.txt", "already there");

  auto v = viewer();
  v->DisplayLogsFrom(LogViewController::kLastWeek);
  v->mTableView()->selectAll();
  // The first folder does not exist, which brings up the alert; its answer asks for another
  // folder, and the second one works.
  std::vector<std::string> answers = {files_.table().path("missing-folder"), target};
  std::vector<std::string> alerts;
  v->setFolderChooser([&] {
    // Once both answers are used up the chooser returns "", which means cancel, so a further
    // request would end the export and not loop.
    std::string next = answers.empty() ? std::string() : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return next;
  });
  v->setAlert([&](const std::string& m, const std::string& t) {
    alerts.push_back(t + ": " + m);
    return true;  // "Select another"
  });
  v->archiveSelectedLog();
  EXPECT_EQ(alerts, std::vector<std::string>{"Unable to write the file(s): Selected folder doesn't have write permission. "});
  EXPECT_EQ(files_.read(target + "/a b & c.txt"), "already there");
  EXPECT_EQ(files_.read(target + "/12 03 _sync"), "sync details");

  // The extra logs of "12 03 _sync" go into an archive named without the spaces, while the main
  // log is copied beside it under its own name.
  const std::string zip = target + "/sync_1203.zip";
  ASSERT_TRUE(fs::exists(zip));
  const std::string out = files_.table().path("unzipped");
  fs::create_directories(out);
  HVZipFile reader;
  ASSERT_TRUE(reader.UnzipOpenFile(zip));
  ASSERT_TRUE(reader.UnzipFileTo(out, true));
  reader.UnzipCloseFile();
  EXPECT_EQ(files_.read(out + "/12 03 _sync.sync-up"), "up");
  EXPECT_EQ(files_.read(out + "/12 03 _sync.delete"), "deleted");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target)) names.push_back(e.path().filename().string());
  // A folder is listed in no fixed order, hence the sort. Comparing the whole list also shows that
  // no temporary file or loose sync log was left behind.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"12 03 _sync", "a b & c.txt", "sync_1203.zip"}));
}

}  // namespace
