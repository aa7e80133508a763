#include "monitor/logs/LogStore.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "logging/ViewLogsXml.h"
#include "testing/monitor/MonitorTestSupport.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "testing/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// Names the file system may hold that XML and shells treat specially.
const std::string kHostile = "Tom & Jerry <\"q\"> ]]> \xC3\xA9t\xC3\xA9 $(rm) 'x'";

class LogStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Clock::setNowForTesting([] { return plomartest::localTime(2026, 3, 7, 14, 5, 9); });
    store_ = files_.path("LogsDumpPath", {files_.home()});
    logs_ = files_.path("SessionLogsNewFolderPath", {files_.home()});
    fs::create_directories(store_);
  }
  void TearDown() override { platform::Clock::setNowForTesting({}); }

  std::unique_ptr<LogManager> current() {
    return LogManager::initWithMaster(files_.home(), [this](const std::vector<LogNode>& r) { delivered_.push_back(r); });
  }
  // A details log with its summary and info files in the user's own log folder.
  std::string makeLog(const std::string& name) {
    const std::string log = logs_ + "/Backup/" + name;
    for (const char* suffix : {"", ".summary", "_info"}) files_.write(log + suffix, "text of " + name);
    return log;
  }
  static LogNode record(const std::string& datetime, const std::string& optype, const std::string& logfile,
                        const std::string& logname) {
    LogNode n;
    n.setDatetime(datetime);
    n.setOptype(optype);
    n.setStatus("Success");
    n.setDuration("00:00:05");
    n.setFiles("3");
    n.setUname(kHostile);
    n.setContent(kHostile);
    n.setLogfile(logfile);
    n.setLogname(logname);
    return n;
  }
  void writeDay(const std::string& key, const std::vector<LogNode>& records, const std::string& extra = {}) {
    std::string text = LogManager::getXMLfromNodes(records);
    if (!extra.empty()) text.insert(text.rfind("</records>"), extra);
    files_.write(store_ + "/" + key + ".xml", text);
  }
  std::vector<std::string> deliveredUnames() const {
    std::vector<std::string> out;
    for (const auto& list : delivered_)
      for (const LogNode& n : list) out.push_back(n.logname() + "/" + n.optype());
    return out;
  }

  monitortest::MonitorFiles files_;
  std::string store_, logs_;
  std::vector<std::vector<LogNode>> delivered_;
};

TEST_F(LogStoreTest, ADayWithOneBadRecordListsTheOthersAndADeletionKeepsTheBadRecordsText) {
  const std::string bad = "<record><datetime>03-07-2026 09:00:00</datetime><status>A & B <x></status></record>";
  const LogNode a = record("03-07-2026 08:00:00", "1", makeLog(kHostile + " a"), "03-07-2026");
  const LogNode b = record("03-07-2026 10:00:00", "3", makeLog("b"), "03-07-2026");
  writeDay("03-07-2026", {a, b}, bad + "\n");
  auto store = current();
  store->parseXmlFile("03-07-2026");
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0], (std::vector<LogNode>{a, b}));  // hostile values read back unchanged

  ASSERT_TRUE(store->deleteNode(a, "03-07-2026"));
  const std::string day = files_.read(store_ + "/03-07-2026.xml");
  EXPECT_NE(day.find(bad), std::string::npos);
  const ViewLogsXml::DayFileContent left = ViewLogsXml::listDayText(day);
  EXPECT_EQ(left.records, std::vector<LogNode>{b});
  EXPECT_EQ(left.unreadable, std::vector<std::string>{bad});
  for (const std::string& f : LogManager::logFilesOf(a.logfile())) EXPECT_FALSE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(b.logfile()));
}

// Another process (the daemon's writer) holds the day's lock for a while and adds a record; the
// monitor's deletion and a second writer's append meanwhile wait for it and lose nothing.
TEST_F(LogStoreTest, WritersInOtherProcessesShareTheDaysLockSoNoRecordIsLost) {
  const std::string day = store_ + "/03-04-2026.xml";
  const LogNode first = record("03-04-2026 08:00:00", "1", makeLog("first.txt"), "03-04-2026");
  const LogNode second = record("03-04-2026 09:00:00", "1", makeLog("second.txt"), "03-04-2026");
  LogNode fromDaemon = record("03-04-2026 10:00:00", "2", makeLog("daemon.txt"), "03-04-2026");
  LogNode appended = record("", "3", makeLog("appended.txt"), "");
  appended.setStatus("Appended");
  for (const char* monitorStep : {"delete", "append"}) {
    SCOPED_TRACE(monitorStep);
    writeDay("03-04-2026", {first, second});
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      const auto result = ViewLogsXml::editDayFile(day, [&](ViewLogsXml::DayFileContent& c) {
        (void)!::write(ready[1], "x", 1);
        ::usleep(400 * 1000);
        c.records.push_back(fromDaemon);
        return true;
      });
      ::_exit(result == ViewLogsXml::EditResult::kWritten ? 0 : 1);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    if (std::string(monitorStep) == "delete") {
      ASSERT_TRUE(current()->deleteNode(first, "03-04-2026"));
    } else {
      ASSERT_TRUE(ViewLogsXml::appendRecordText(day, appended));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<std::string> statuses, times;
    const std::optional<ViewLogsXml::DayFileContent> left = ViewLogsXml::listDayFile(day);
    ASSERT_TRUE(left);
    for (const LogNode& n : left->records) times.push_back(n.datetime()), statuses.push_back(n.status());
    if (std::string(monitorStep) == "delete") {
      EXPECT_EQ(times, (std::vector<std::string>{"03-04-2026 09:00:00", "03-04-2026 10:00:00"}));
    } else {
      EXPECT_EQ(statuses, (std::vector<std::string>{"Success", "Success", "Success", "Appended"}));
    }
  }
}

// What a deletion writes back is logging's own record form: a kept record reads back unchanged,
// carriage returns and CDATA-breaking text included.
TEST_F(LogStoreTest, ADeletionWritesTheKeptRecordsInTheWritersOwnForm) {
  LogNode kept = record("03-03-2026 10:00:00", "1", makeLog("kept.txt"), "03-03-2026");
  kept.setStatus("line one\r\nline two");
  kept.setContent("a ]]> b\r\nc");
  kept.setLpath("/Users/x/]]>/\r");
  const LogNode gone = record("03-03-2026 11:00:00", "3", makeLog("gone.txt"), "03-03-2026");
  writeDay("03-03-2026", {kept, gone});
  ASSERT_TRUE(current()->deleteNode(gone, "03-03-2026"));
  const std::string text = files_.read(store_ + "/03-03-2026.xml");
  EXPECT_EQ(text, ViewLogsXml::documentText({kept}));
  EXPECT_NE(text.find("<content><![CDATA["), std::string::npos);
  EXPECT_NE(text.find("&#13;"), std::string::npos);
  EXPECT_EQ(ViewLogsXml::listDayText(text).records, std::vector<LogNode>{kept});
}

TEST_F(LogStoreTest, ADeletionRemovesTheRecordsOwnFilesAndNothingOutsideTheUsersLogFolders) {
  const std::string outside = files_.table().path("elsewhere");
  fs::create_directories(outside);
  const std::string victim = outside + "/victim.txt";
  files_.write(victim, "keep");
  files_.write(victim + ".summary", "keep");
  fs::create_symlink(outside, logs_ + "/link-out");
  struct Case {
    const char* what;
    std::string logfile;
    bool removed;
  } cases[] = {
      {"own log", makeLog("own.txt"), true},
      {"planted path elsewhere", victim, false},
      {"through a link in the log folder", logs_ + "/link-out/victim.txt", false},
      {"climbing out with ..", logs_ + "/Backup/../" + fs::relative(victim, logs_).string(), false},
  };
  int minute = 0;
  for (const Case& c : cases) {
    const LogNode n = record("03-06-2026 10:" + std::to_string(10 + minute++) + ":00", "1", c.logfile, "03-06-2026");
    const LogNode other = record("03-06-2026 11:00:00", "3", makeLog("other.txt"), "03-06-2026");
    writeDay("03-06-2026", {n, other});
    auto store = current();
    ASSERT_TRUE(store->deleteNode(n, "03-06-2026")) << c.what;
    EXPECT_EQ(fs::exists(c.logfile), !c.removed) << c.what;
    EXPECT_TRUE(fs::exists(victim) && fs::exists(victim + ".summary")) << c.what;
    EXPECT_TRUE(fs::exists(other.logfile())) << c.what;
    EXPECT_EQ(ViewLogsXml::listDayFile(store_ + "/03-06-2026.xml")->records, std::vector<LogNode>{other}) << c.what;
  }
}

TEST_F(LogStoreTest, DeletingTheLastRecordRemovesTheDayAndAPlantedDayNameTouchesNothing) {
  const LogNode only = record("03-05-2026 10:00:00", "1", makeLog("only.txt"), "03-05-2026");
  writeDay("03-05-2026", {only});
  auto store = current();
  // Not read before: the store reads the day itself.
  ASSERT_TRUE(store->deleteNode(only, "03-05-2026"));
  EXPECT_FALSE(fs::exists(store_ + "/03-05-2026.xml"));

  const std::string outsideDay = files_.table().path("03-05-2026.xml");
  files_.write(outsideDay, LogManager::getXMLfromNodes({only}));
  for (const std::string key : {"../../../03-05-2026", "03-05-2026/../x", "", "3-5-2026", "03-05-2026_other"}) {
    EXPECT_FALSE(LogManager::isDayKey(key)) << key;
    EXPECT_FALSE(store->deleteNode(only, key)) << key;
  }
  EXPECT_TRUE(fs::exists(outsideDay));
  for (const std::string key : {"03-05-2026", "03-05-2026_cdp", "03-05-2026_sync"}) EXPECT_TRUE(LogManager::isDayKey(key));
}

TEST_F(LogStoreTest, RangesReadEachKindOfADateAndPastDaysComeFromMemory) {
  const std::string log = makeLog("x.txt");
  writeDay("03-05-2026_cdp", {record("03-05-2026 01:00:00", "7", log, "03-05-2026_cdp")});
  writeDay("03-05-2026_sync", {record("03-05-2026 02:00:00", "12", log + "_sync", "03-05-2026_sync")});
  writeDay("03-05-2026", {record("03-05-2026 03:00:00", "1", log, "03-05-2026")});
  writeDay("03-04-2026_cdp", {record("03-04-2026 01:00:00", "7", log, "03-04-2026_cdp")});
  writeDay("03-07-2026", {record("03-07-2026 01:00:00", "1", log, "03-07-2026")});
  files_.write(store_ + "/notes.xml", "<records/>");

  auto store = current();
  store->fetchLogsFrom(platform::Date{static_cast<double>(
                           std::chrono::system_clock::to_time_t(plomartest::localTime(2026, 3, 4, 0, 0, 0)))},
                       platform::Date::now());
  const std::vector<std::string> range = {"03-04-2026_cdp/7", "03-05-2026_cdp/7", "03-05-2026_sync/12", "03-05-2026/1",
                                          "03-07-2026/1"};
  EXPECT_EQ(deliveredUnames(), range);
  EXPECT_EQ(store->mLogData().count("03-05-2026"), 1u);

  // A past day changed on disk is still served from memory; today is read again.
  writeDay("03-05-2026", {});
  writeDay("03-07-2026", {record("03-07-2026 01:00:00", "1", log, "03-07-2026"),
                          record("03-07-2026 02:00:00", "3", log, "03-07-2026")});
  delivered_.clear();
  store->fetchAllLogs();
  EXPECT_EQ(deliveredUnames(), (std::vector<std::string>{"03-04-2026_cdp/7", "03-05-2026_cdp/7", "03-05-2026_sync/12",
                                                         "03-05-2026/1", "03-07-2026/1", "03-07-2026/3"}));
}

TEST(LogStoreRulesTest, OperationNamesAndRecordOrder) {
  const std::pair<const char*, const char*> names[] = {
      {"Backup", "1"},         {"Network drive backup", "1"}, {"Schedule", "2"},   {"Scheduled Backup", "2"},
      {"Restore", "3"},        {"Local Restore", "15"},       {"LOCAL restore", "15"}, {"Local Backup", "13"},
      {"Local Scheduled Backup", "14"}, {"Schedule Restore", "11"}, {"Sync", "12"}, {"", "12"}, {"backup", "12"},
      {"Continuous Data Protection", "7"}, {"Archive Cleanup", "8"}, {"Local Delete", "16"}, {"PutBack", "9"},
  };
  for (const auto& [name, code] : names) EXPECT_EQ(LogManager::getOptypeForOperationName(name), code) << name;

  auto at = [](const std::string& datetime, const std::string& files = "", const std::string& status = "") {
    LogNode n;
    n.setDatetime(datetime);
    n.setFiles(files);
    n.setStatus(status);
    return n;
  };
  struct Case {
    const char* key;
    LogNode a, b;
    bool descending;
    int expected;
  } cases[] = {
      // Dates by value across the writers' forms and years.
      {"DateTime", at("12-31-2025 23:00:00"), at("01-01-2026 01:00:00"), false, -1},
      {"DateTime", at("Jan 02, 2026 01:00:00 AM"), at("01-01-2026 23:00:00"), false, 1},
      {"DateTime", at("01-01-2026-10-00-00"), at("Jan 01, 2026 09:00:00 AM"), false, 1},
      {"DateTime", at("garbage"), at("01-01-2000 00:00:00"), false, -1},
      {"DateTime", at("03-07-2026 10:00:00"), at("03-07-2026 10:00:00"), true, 0},
      {"Files", at("", "9"), at("", "10"), false, -1},
      {"Status", at("", "", "Failed"), at("", "", "Success"), true, 1},
      {"Unknown", at(""), at(""), false, 1},
      {"Unknown", at(""), at(""), true, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogManager::sort(c.a, c.b, {c.key, c.descending, {}}), c.expected)
        << c.key << " " << c.a.datetime() << " vs " << c.b.datetime();
  }
}

}  // namespace
