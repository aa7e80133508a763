#include "logging/HVLogger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

#include "foundation/text/HVLocalizedString.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Utf16.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

namespace {

using plomartest::localTime;

class HVLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Clock::setNowForTesting([] { return localTime(2026, 3, 7, 14, 5, 9); });
    table_.set("ApplicationName", "Plomar");
    // The monitor's trace lies in the home of the account that runs it: here a folder of the test's.
    if (const char* home = std::getenv("HOME")) oldHome_ = home;
    home_ = table_.path("home");
    ASSERT_TRUE(platform::fileio::createDirectories(home_, 0700));
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    platform::Clock::setNowForTesting({});
    if (oldHome_) ::setenv("HOME", oldHome_->c_str(), 1);
    else ::unsetenv("HOME");
  }

  static std::string read(const std::string& path) { return plomartest::readWholeFile(path); }
  std::string file(const char* key) const {
    const std::string value = HVLocalizedString(key);
    return value.find("%@") == std::string::npos ? value : platform::text::standardizePath(platform::text::format(value, {home_}));
  }

  std::optional<std::string> oldHome_;
  std::string home_;

  plomartest::TempKeyTable table_;
};

TEST_F(HVLoggerTest, LinesOfEveryOperation) {
  HVLogger::logMonitorTrace("monitor ::HALVERN x");
  HVLogger::logDaemonTrace("daemon");
  HVLogger::logInteractiveTrace("interactive");
  HVLogger::logDaemonSession("daemon session");
  HVLogger::logHalvernSession("interactive session");
  const std::string named = table_.path("named.txt");
  for (int type : {0, 1, 2, 3, 7}) HVLogger::logMsg("same", type, named);
  HVLogger::writeSessionLog("last", named);

  EXPECT_EQ(read(file("MonitorTraceFilePath")), "Sat Mar 7 2026 2:5:9 PM : monitor ::plomar x \n");
  EXPECT_EQ(read(file("DaemonTraceFilePath")), "Sat Mar 7 2026 2:5:9 PM : daemon \n");
  EXPECT_EQ(read(file("InteractiveTraceFilePath")), "Sat Mar 7 2026 2:5:9 PM : interactive \n");
  EXPECT_EQ(read(file("ScheduledBackupLog")), "daemon session\n");
  EXPECT_EQ(read(file("InteractiveSessionLog")), "interactive session\n");
  EXPECT_EQ(read(named), "same\nsame\nsame\nsame\nsame\nlast\n");
}

TEST_F(HVLoggerTest, AbsentMessagesWriteNothing) {
  const std::optional<std::string> none;
  HVLogger::logMonitorTrace(none);
  HVLogger::logDaemonTrace(none);
  HVLogger::logInteractiveTrace(static_cast<const char*>(nullptr));
  HVLogger::logHalvernSession(none);
  HVLogger::logMsg(none, 0, table_.path("n.txt"));
  for (const char* key : {"MonitorTraceFilePath", "DaemonTraceFilePath", "InteractiveTraceFilePath",
                          "InteractiveSessionLog"}) {
    EXPECT_FALSE(platform::fileio::exists(file(key))) << key;
  }
  EXPECT_FALSE(platform::fileio::exists(table_.path("n.txt")));
}

TEST_F(HVLoggerTest, PatternsMayBeOverriddenInTheKeyTableExceptTheMonitorTrace) {
  table_.set(HVLogger::kTraceDatePattern, "yyyy");
  table_.set(HVLogger::kSessionNameDatePattern, "yyyy");
  HVLogger::logDaemonTrace("d");
  HVLogger::logMonitorTrace("m");
  EXPECT_EQ(read(file("DaemonTraceFilePath")), "2026 : d \n");
  EXPECT_EQ(read(file("MonitorTraceFilePath")), "Sat Mar 7 2026 2:5:9 PM : m \n");
  EXPECT_EQ(HVLogger::constructSessionFileNameforOperarion(1), "Backup2026");
}

// The two capped kinds empty their file once it passes 512,000 bytes, even with logs retained.
TEST_F(HVLoggerTest, CapsIgnoreTheRetentionSetting) {
  platform::Value settings = platform::Value::dictionary();
  settings.set("ShouldRetainLogs", platform::Value("1"));
  ASSERT_TRUE(platform::plist::writeFile(file("RetainDetailsFile"), settings));
  struct Case {
    const char* key;
    void (*log)(const HVLogger::Message&);
  };
  const Case cases[] = {{"MonitorTraceFilePath", &HVLogger::logMonitorTrace},
                        {"InteractiveSessionLog", &HVLogger::logHalvernSession}};
  for (const Case& c : cases) {
    const std::string path = file(c.key);
    ASSERT_TRUE(platform::fileio::createDirectories(platform::text::deletingLastPathComponent(path), 0700));
    ASSERT_TRUE(platform::fileio::atomicWrite(path, std::string(512000, 'a')));
    c.log(std::nullopt);  // the check runs without a message
    EXPECT_EQ(platform::fileio::fileSize(path), 512000u) << c.key;
    ASSERT_TRUE(platform::fileio::atomicWrite(path, std::string(512001, 'a')));
    c.log(std::nullopt);
    EXPECT_EQ(platform::fileio::fileSize(path), 0u) << c.key;
    ASSERT_TRUE(platform::fileio::atomicWrite(path, std::string(511999, 'a')));
    c.log(HVLogger::Message("12345"));  // the line pushes the file past the cap
    EXPECT_EQ(platform::fileio::fileSize(path), 0u) << c.key;
  }
  // The uncapped kinds keep growing.
  const std::string daemon = file("DaemonTraceFilePath");
  ASSERT_TRUE(platform::fileio::atomicWrite(daemon, std::string(600000, 'a')));
  HVLogger::logDaemonTrace("more");
  EXPECT_GT(platform::fileio::fileSize(daemon).value_or(0), 600000u);
}

TEST_F(HVLoggerTest, SessionFileNames) {
  const std::pair<long, std::string> cases[] = {
      {1, "Backup"},       {2, "Restore"},      {3, "Schedule"},       {4, "Delete"},
      {5, "Automatic_Sync"}, {6, "Sync"},       {7, "Put_Back"},       {8, "Empty_Trash"},
      {9, "Rename"},       {10, "Delete_Forever"}, {11, "Continuous_Backup"}};
  for (const auto& [type, prefix] : cases) {
    EXPECT_EQ(HVLogger::constructSessionFileNameforOperarion(type), prefix + "03-7-2026-14-5-9") << type;
  }
  for (long type : {0L, 12L, -1L}) EXPECT_EQ(HVLogger::constructSessionFileNameforOperarion(type), "") << type;
}

TEST_F(HVLoggerTest, InsertPutsTheFirstFileInFrontOfTheSecond) {
  const std::string first = table_.path("cdp.txt");
  const std::string second = table_.path("op.txt");
  ASSERT_TRUE(platform::fileio::atomicWrite(first, "cdp line\n"));
  ASSERT_TRUE(platform::fileio::atomicWrite(second, "op line\n"));
  HVLogger::insertCDPSessionLogFile(first, second);
  EXPECT_FALSE(platform::fileio::exists(first));
  EXPECT_EQ(read(second), "cdp line\nop line\n\n");

  // Without a second file the first one simply moves.
  ASSERT_TRUE(platform::fileio::atomicWrite(first, "alone\n"));
  const std::string missing = table_.path("missing.txt");
  HVLogger::insertCDPSessionLogFile(first, missing);
  EXPECT_FALSE(platform::fileio::exists(first));
  EXPECT_EQ(read(missing), "alone\n");
}

TEST_F(HVLoggerTest, InsertKeepsTheSecondFileWhenTheAppendFails) {
  const std::string first = table_.path("no-such-folder/cdp.txt");
  const std::string second = table_.path("op.txt");
  ASSERT_TRUE(platform::fileio::atomicWrite(second, "op line\n"));
  HVLogger::insertCDPSessionLogFile(first, second);
  EXPECT_EQ(read(second), "op line\n");

  // A second file that is there but is not UTF-8 text is not replaced by the first.
  const std::string cdp = table_.path("cdp2.txt");
  ASSERT_TRUE(platform::fileio::atomicWrite(cdp, "cdp line\n"));
  ASSERT_TRUE(platform::fileio::atomicWrite(second, "op \xFF line\n"));
  HVLogger::insertCDPSessionLogFile(cdp, second);
  EXPECT_EQ(read(second), "op \xFF line\n");
  EXPECT_EQ(read(cdp), "cdp line\n");
}

TEST_F(HVLoggerTest, TailReaderCutsAtUnitsAndNeverSplitsAPair) {
  const std::string path = table_.path("tail.txt");
  const std::string head = "\xC3\xA9";  // one unit
  std::string body(HVLogger::kTailUnits - 1, 'b');
  ASSERT_TRUE(platform::fileio::atomicWrite(path, "b" + body));  // exactly 13,312 units
  EXPECT_EQ(HVLogger::getUTT8StringFromFile(path), "b" + body);
  ASSERT_TRUE(platform::fileio::atomicWrite(path, head + "b" + body));  // 13,313 units
  EXPECT_EQ(HVLogger::getUTT8StringFromFile(path), "b" + body);

  // A pair straddling the cut is dropped whole, so the text stays valid.
  const std::string pair = "\xF0\x9F\x98\x80";  // two units
  ASSERT_TRUE(platform::fileio::atomicWrite(path, "x" + pair + body));  // 1 + 2 + 13,311 units
  const std::string tail = HVLogger::getUTT8StringFromFile(path);
  EXPECT_EQ(tail, body);
  EXPECT_TRUE(platform::utf16::isValidUtf8(tail));
}

TEST_F(HVLoggerTest, TailReaderFailuresGiveEmptyText) {
  EXPECT_EQ(HVLogger::getUTT8StringFromFile(table_.path("missing")), "");
  const std::string bad = table_.path("bad.txt");
  ASSERT_TRUE(platform::fileio::atomicWrite(bad, "ok \xFF\xFE bytes"));
  EXPECT_EQ(HVLogger::getUTT8StringFromFile(bad), "");
  ASSERT_TRUE(platform::fileio::atomicWrite(file("ErrorLogOfSchedulerFilePath"), "engine failed\n"));
  EXPECT_EQ(HVLogger::getErrorLogContentForScheduledBackup(), "engine failed\n");
}

}  // namespace
