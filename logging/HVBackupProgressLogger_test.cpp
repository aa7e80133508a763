#include "logging/HVBackupProgressLogger.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "logging/ClientHVBackupProgressLogger.h"
#include "logging/LogBuffer.h"
#include "logging/LogFileWriter.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Process.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "platform/Utf16.h"
#include "foundation/text/HVLocalizedString.h"
#include "testing/TempKeyTable.h"
#include "testing/TestSupport.h"

namespace {

using plomartest::localTime;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Clock::setNowForTesting([] { return localTime(2026, 12, 20, 5, 36, 0); });
    table_.set("ApplicationName", "Plomar");
  }
  void TearDown() override { platform::Clock::setNowForTesting({}); }

  std::string file(const char* key) { return HVLocalizedString(key); }
  std::string contents(const char* key) { return read(file(key)); }
  static std::string read(const std::string& path) { return plomartest::readWholeFile(path); }
  static bool exists(const std::string& path) { return platform::fileio::exists(path); }
  void setRetention(const platform::Value& flag) {
    platform::Value settings = platform::Value::dictionary();
    if (!flag.isNull()) settings.set("ShouldRetainLogs", flag);
    ASSERT_TRUE(platform::plist::writeFile(file("RetainDetailsFile"), settings));
  }
  // A line of the trace format whose UTF-16 length is exactly `units` (once the engine module is
  // renamed), made of `fill` and as many "x" as it takes to reach the length.
  static std::string traceMessageOfLineUnits(std::size_t units, const std::string& fill = "x") {
    const std::size_t base = platform::utf16::length(LogBuffer::traceLine(""));
    const std::size_t fillUnits = platform::utf16::length(LogBuffer::renameEngineModule(fill));
    std::string m;
    std::size_t n = base;
    for (; n + fillUnits <= units; n += fillUnits) m += fill;
    for (; n < units; ++n) m += 'x';
    EXPECT_EQ(platform::utf16::length(LogBuffer::traceLine(m)), units);
    return m;
  }

  plomartest::TempKeyTable table_;
  HVBackupProgressLogger logger_;
};

const char* kDateRe = "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} [1-9][0-9]? [0-9]{4} [01][0-9]:[0-5][0-9]:[0-5][0-9] (AM|PM)";

TEST_F(LoggerTest, LinesFollowTheKindsFormats) {
  logger_.logDaemonTrace("trace text", true);
  logger_.logDaemonSession("session text", true);
  logger_.writeSessionLog("named text", table_.path("named.txt"), true);
  EXPECT_EQ(contents("DaemonTraceFilePath"), "Sun Dec 20 2026 05:36:00 AM : trace text \n");
  EXPECT_EQ(contents("ScheduledBackupLog"), "Information : Sun Dec 20 2026 05:36:00 AM : session text \n");
  EXPECT_EQ(read(table_.path("named.txt")), "named text\n");

  // Day without a leading zero, 12-hour clock with a leading zero, PM marker.
  platform::Clock::setNowForTesting([] { return localTime(2026, 12, 6, 17, 5, 9); });
  logger_.logScheduleTrace("later", true);
  EXPECT_EQ(contents("ScheduleTraceFilePath"), "Sun Dec 6 2026 05:05:09 PM : later \n");

  platform::Clock::setNowForTesting({});
  logger_.logDedupTrace("now", true);
  EXPECT_TRUE(std::regex_match(contents("DeduplicationTraceFilePath"), std::regex(std::string(kDateRe) + " : now \n")))
      << contents("DeduplicationTraceFilePath");
}

TEST_F(LoggerTest, EachKindWritesItsOwnFile) {
  const std::vector<std::pair<std::function<void()>, const char*>> kinds = {
      {[&] { logger_.logInteractiveTrace("m-interactive", true); }, "InteractiveTraceFilePath"},
      {[&] { logger_.logOperationTrace("m-operation", true); }, "OperationTraceFilePath"},
      {[&] { logger_.logAppInterfaceTrace("m-appinterface", true); }, "AppInterfaceTraceFilePath"},
      {[&] { logger_.logDaemonTrace("m-daemontrace", true); }, "DaemonTraceFilePath"},
      {[&] { logger_.logDedupTrace("m-dedup", true); }, "DeduplicationTraceFilePath"},
      {[&] { logger_.logScheduleTrace("m-schedule", true); }, "ScheduleTraceFilePath"},
      {[&] { logger_.logRemoteTrace("m-remote", true); }, "RemoteTraceFile"},
      {[&] { logger_.logDaemonSession("m-daemonsession", true); }, "ScheduledBackupLog"},
      {[&] { logger_.logHalvernSession("m-interactivesession", true); }, "InteractiveSessionLog"},
      {[&] { logger_.logSyncInteractiveSession("m-syncsession", true); }, "SyncInteractiveSessionLogFilePath"},
      {[&] { logger_.logDaemonSessionforHVCleanup("m-cleanupdaemon", true, "u"); }, "ScheduledBackupLog"},
      {[&] { logger_.logHalvernSessionforHVCleanup("m-cleanupinteractive", true, "u"); }, "InteractiveSessionLog"},
  };
  for (const auto& [log, key] : kinds) log();

  const std::vector<std::pair<const char*, std::vector<std::string>>> expected = {
      {"InteractiveTraceFilePath", {"m-interactive"}},
      {"OperationTraceFilePath", {"m-operation"}},
      {"AppInterfaceTraceFilePath", {"m-appinterface"}},
      {"DaemonTraceFilePath", {"m-daemontrace"}},
      {"DeduplicationTraceFilePath", {"m-dedup"}},
      {"ScheduleTraceFilePath", {"m-schedule"}},
      {"RemoteTraceFile", {"m-remote"}},
      {"ScheduledBackupLog", {"m-daemonsession", "m-cleanupdaemon"}},
      {"InteractiveSessionLog", {"m-interactivesession", "m-cleanupinteractive"}},
      {"SyncInteractiveSessionLogFilePath", {"m-syncsession"}},
  };
  for (const auto& [key, messages] : expected) {
    const std::string text = contents(key);
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    EXPECT_EQ(lines, messages.size()) << key << ": " << text;
    for (const auto& m : messages) EXPECT_NE(text.find(m), std::string::npos) << key << " lacks " << m;
  }
}

TEST_F(LoggerTest, PendingDaemonSessionLineStaysOutOfOtherSessionFiles) {
  logger_.logDaemonSession("scheduled line", false);
  logger_.logHalvernSession("interactive line", true);
  logger_.logSyncInteractiveSession("sync line", true);
  EXPECT_FALSE(exists(file("ScheduledBackupLog")));
  EXPECT_EQ(contents("InteractiveSessionLog").find("scheduled"), std::string::npos);
  EXPECT_EQ(contents("SyncInteractiveSessionLogFilePath").find("scheduled"), std::string::npos);
  logger_.logDaemonSession("last", true);
  const std::string daemon = contents("ScheduledBackupLog");
  EXPECT_LT(daemon.find("scheduled line"), daemon.find("last"));
}

TEST_F(LoggerTest, BufferIsWrittenOnceItPasses51199Units) {
  struct Case {
    std::string fill;
    std::size_t lineUnits;
    bool written;
    std::string appName = "Plomar";
  };
  // "é" is two bytes per unit, "€" three and the emoji four bytes per two units: the count is in
  // units. The count is of the line as written: the engine module renamed to an application name
  // beyond ASCII counts that name's units, in a message of ASCII or not.
  const Case cases[] = {{"x", 51199, false},
                        {"x", 51200, true},
                        {"\xC3\xA9", 51199, false},
                        {"\xC3\xA9", 51200, true},
                        {"\xE2\x82\xAC", 51199, false},
                        {"\xE2\x82\xAC", 51200, true},
                        {"\xF0\x9F\x98\x80", 51200, true},
                        {"::halvern ", 51199, false, "Pl\xC3\xB6mar"},
                        {"::halvern ", 51200, true, "Pl\xC3\xB6mar"},
                        {"::HALVERN/", 51199, false, "\xE2\x82\xACuro"},
                        {"\xC3\xA9::halvern", 51199, false, "Pl\xC3\xB6mar"},
                        {"\xC3\xA9::halvern", 51200, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fill + " " + std::to_string(c.lineUnits) + " " + c.appName);
    table_.set("ApplicationName", c.appName);
    HVBackupProgressLogger logger;
    platform::fileio::removeFile(file("DaemonTraceFilePath"));
    const std::string m = traceMessageOfLineUnits(c.lineUnits, c.fill);
    logger.logDaemonTrace(m, false);
    EXPECT_EQ(exists(file("DaemonTraceFilePath")), c.written);
    if (!c.written) {
      // One more character makes the next call write the whole buffer.
      logger.logDaemonTrace("y", false);
      EXPECT_EQ(contents("DaemonTraceFilePath"), LogBuffer::traceLine(m) + LogBuffer::traceLine("y"));
    }
  }
}

TEST_F(LoggerTest, ALineLongerThanABatchIsWrittenWholeAfterThePendingLines) {
  setRetention(platform::Value("1"));  // the line alone is over the cap
  const std::string path = file("DaemonTraceFilePath");
  const std::string huge(300000, 'h');
  logger_.logDaemonTrace("before", false);
  logger_.logDaemonTrace(huge, false);
  EXPECT_EQ(contents("DaemonTraceFilePath"), LogBuffer::traceLine("before") + LogBuffer::traceLine(huge));
  platform::fileio::removeFile(path);
  // Alone, and with flush.
  logger_.logOperationTrace(huge, true);
  EXPECT_EQ(contents("OperationTraceFilePath"), LogBuffer::traceLine(huge));
  logger_.logOperationTrace("after", true);
  EXPECT_EQ(contents("OperationTraceFilePath"), LogBuffer::traceLine(huge) + LogBuffer::traceLine("after"));
}

TEST_F(LoggerTest, ThresholdAppliesToSessionAndCallerNamedKinds) {
  const std::string named = table_.path("named.txt");
  std::string m(51198, 'n');  // with "\n": 51,199 units
  logger_.writeSessionLog(m, named, false);
  EXPECT_FALSE(exists(named));
  logger_.writeSessionLog("", named, false);  // an empty message adds "\n" and passes the threshold
  EXPECT_EQ(read(named), m + "\n\n");

  const std::size_t base = platform::utf16::length(LogBuffer::sessionLine(""));
  logger_.logHalvernSession(std::string(51199 - base, 's'), false);
  EXPECT_FALSE(exists(file("InteractiveSessionLog")));
  logger_.logHalvernSession("", false);
  EXPECT_TRUE(exists(file("InteractiveSessionLog")));
}

TEST_F(LoggerTest, CapEmptiesFileOver204800BytesUnlessRetained) {
  struct Case {
    std::uint64_t size;
    platform::Value retention;  // null: no key; "absent": no retention file at all
    bool noFile;
    bool kept;
  };
  const Case cases[] = {
      {204800, platform::Value(), true, true},       {204801, platform::Value(), true, false},
      {204801, platform::Value(), false, false},     {204801, platform::Value("0"), false, false},
      {204801, platform::Value("yes"), false, false}, {204801, platform::Value("1"), false, true},
      // Only the text "1" retains, as for the daemon's own truncation and cleanup.
      {204801, platform::Value(1), false, false},    {204801, platform::Value(true), false, false},
      {204800, platform::Value("0"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " " + c.retention.toString() + (c.noFile ? " no file" : ""));
    platform::fileio::removeFile(file("RetainDetailsFile"));
    if (!c.noFile) setRetention(c.retention);
    const std::vector<const char*> capped = {"DaemonTraceFilePath", "ScheduledBackupLog",
                                             "SyncInteractiveSessionLogFilePath"};
    for (const char* key : capped) ASSERT_TRUE(platform::fileio::atomicWrite(file(key), std::string(c.size, 'o')));
    // Files put in place by no log writer of this process are seen within the refresh time.
    std::this_thread::sleep_for(LogFile::kRefreshSizeAfter + std::chrono::milliseconds(20));
    // Unflushed lines leave the files at their size; the cap check follows each line.
    logger_.logDaemonTrace("next", false);
    logger_.logDaemonSession("next", false);
    logger_.logSyncInteractiveSession("next", false);
    for (const char* key : capped) {
      EXPECT_EQ(platform::fileio::fileSize(file(key)).value_or(99), c.kept ? c.size : 0) << key;
    }
  }
}

// The logger keeps each kind's file open between writes; whatever happens to the file under its
// name, the next write goes where the name leads, as an open by name would.
TEST_F(LoggerTest, AKeptLogFileFollowsItsName) {
  const std::string path = file("DaemonTraceFilePath");
  const std::string aside = table_.path("aside.log");
  const std::string other = table_.path("other.log");
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string atPath;   // the file at the path after the next line, "" for none
    std::string atAside;  // what the moved-away or linked-to file holds afterwards
  };
  const std::string first = LogBuffer::traceLine("first");
  const std::string second = LogBuffer::traceLine("second");
  const Case cases[] = {
      {"replaced by another file", [&] { ASSERT_TRUE(platform::fileio::atomicWrite(path, "new\n")); }, "new\n" + second,
       ""},
      {"removed", [&] { platform::fileio::removeFile(path); }, second, ""},
      {"renamed away", [&] { ASSERT_EQ(::rename(path.c_str(), aside.c_str()), 0); }, second, first},
      {"replaced by a link", [&] {
         ASSERT_TRUE(platform::fileio::atomicWrite(other, "target\n"));
         platform::fileio::removeFile(path);
         ASSERT_EQ(::symlink(other.c_str(), path.c_str()), 0);
       },
       "target\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& p : {path, aside, other}) platform::fileio::removeFile(p);
    // An existing file is opened by the first write and kept open.
    ASSERT_TRUE(platform::fileio::atomicWrite(path, ""));
    logger_.logDaemonTrace("first", true);
    ASSERT_EQ(read(path), first);
    c.change();
    logger_.logDaemonTrace("second", true);
    EXPECT_EQ(read(path), c.atPath);
    if (!c.atAside.empty()) {
      EXPECT_EQ(read(aside), c.atAside);
    }
    if (platform::fileio::exists(other)) {
      EXPECT_EQ(read(other), "target\n");  // a link is never followed
    }
  }
  platform::fileio::removeFile(path);
}

// Another writer (the unbuffered logger, the monitor) grows a kept file past its cap: the next
// line of the kind empties it, flushed or not.
TEST_F(LoggerTest, AKeptFileGrownByAnotherWriterIsCapped) {
  const std::string path = file("DaemonTraceFilePath");
  ASSERT_TRUE(platform::fileio::atomicWrite(path, ""));
  logger_.logDaemonTrace("first", true);
  writeToFile(path, std::string(204801, 'o'));
  logger_.logDaemonTrace("pending", false);
  EXPECT_EQ(platform::fileio::fileSize(path).value_or(99), 0u);
  logger_.logDaemonTrace("written", true);
  EXPECT_EQ(read(path), LogBuffer::traceLine("pending") + LogBuffer::traceLine("written"));
}

// Another program appends past the cap to a file the logger keeps open: the logger, which reads
// the size anew only when a writer of its own process wrote or after the refresh time, empties
// it at the first line after that time.
TEST_F(LoggerTest, AKeptFileGrownByAnotherProgramIsCappedWithinTheRefreshTime) {
  const std::string path = file("DaemonTraceFilePath");
  ASSERT_TRUE(platform::fileio::atomicWrite(path, ""));
  logger_.logDaemonTrace("first", true);
  logger_.logDaemonTrace("size known", false);
  const std::string script = "head -c 204801 /dev/zero >> \"$0\"";
  ASSERT_EQ(platform::runProcess("/bin/sh", {"-c", script, path}).exitCode, 0);
  std::this_thread::sleep_for(LogFile::kRefreshSizeAfter + std::chrono::milliseconds(20));
  logger_.logDaemonTrace("pending", false);
  EXPECT_EQ(platform::fileio::fileSize(path).value_or(99), 0u);
  platform::fileio::removeFile(path);
}

// Another writer grows the file past its cap again and again while many threads log and some
// flush: once it stops, the lines that follow leave the file emptied, whichever thread held the
// file when they found it over its cap.
TEST_F(LoggerTest, AFileGrownByAnotherWriterWhileManyThreadsLogIsEmptiedByTheLinesAfter) {
  const std::string path = file("DaemonTraceFilePath");
  ASSERT_TRUE(platform::fileio::atomicWrite(path, ""));
  std::atomic<bool> grown{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string m = "t" + std::to_string(t) + " " + std::string(80, 'g');
      auto line = [&](bool flush) { logger_.logDaemonTrace(m, flush); };
      for (int i = 0; !grown.load(); ++i) line(i % 10 == 0);
      // Unflushed: only the cap checks of these lines can empty the file now.
      for (int j = 0; j < 20; ++j) line(false);
    });
  }
  for (int n = 0; n < 30; ++n) writeToFile(path, std::string(204801, 'o'));
  grown = true;
  for (auto& th : threads) th.join();
  EXPECT_LE(platform::fileio::fileSize(path).value_or(0), HVBackupProgressLogger::kLogCapBytes);
  platform::fileio::removeFile(path);
}

// Each thread reads the kept file's size on its own: once the logger keeps another file under
// the name, another thread's next line checks that file, not the one it read before.
TEST_F(LoggerTest, AnotherThreadsCapCheckFollowsTheFileUnderTheName) {
  const std::string path = file("DaemonTraceFilePath");
  const std::string aside = table_.path("aside.log");
  platform::ThreadQueue other("other logging thread");
  ASSERT_TRUE(platform::fileio::atomicWrite(path, ""));
  logger_.logDaemonTrace("first", true);
  other.sync([&] { logger_.logDaemonTrace("read the first file", false); });
  ASSERT_EQ(::rename(path.c_str(), aside.c_str()), 0);  // still a file with a name
  ASSERT_TRUE(platform::fileio::atomicWrite(path, ""));
  logger_.logDaemonTrace("second", true);  // the logger now keeps the new file
  writeToFile(path, std::string(204801, 'o'));
  other.sync([&] { logger_.logDaemonTrace("pending", false); });
  EXPECT_EQ(platform::fileio::fileSize(path).value_or(99), 0u);
  EXPECT_EQ(read(aside), LogBuffer::traceLine("first"));
  for (const std::string& p : {path, aside}) platform::fileio::removeFile(p);
}

// A capped kind's own file is cut in place: it stays the file that other writers hold open and
// keeps its owner and mode. A file with a second name is replaced instead, leaving the other name.
TEST_F(LoggerTest, AnEmptiedLogIsCutInPlaceUnlessItHasAnotherName) {
  const std::string path = file("DaemonTraceFilePath");
  const std::string other = table_.path("second-name.log");
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "second name" : "one name");
    for (const std::string& p : {path, other}) platform::fileio::removeFile(p);
    ASSERT_TRUE(platform::fileio::atomicWrite(path, ""));
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    if (linked) {
      ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    }
    logger_.logDaemonTrace("first", true);  // the logger keeps the file open from here
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Another process appends through a descriptor it keeps open.
    const int appender = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(appender, 0);
    const std::string big(204801, 'o');
    ASSERT_EQ(::write(appender, big.data(), big.size()), static_cast<ssize_t>(big.size()));
    logger_.logDaemonTrace("pending", false);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, 0);
    EXPECT_EQ(after.st_ino == before.st_ino, !linked);
    EXPECT_EQ(after.st_mode & 0777, linked ? 0600u : 0666u);
    ASSERT_EQ(::write(appender, "late\n", 5), 5);
    ::close(appender);
    logger_.logDaemonTrace("written", true);
    const std::string lines = LogBuffer::traceLine("pending") + LogBuffer::traceLine("written");
    EXPECT_EQ(read(path), linked ? lines : "late\n" + lines);
    if (linked) {
      EXPECT_EQ(read(other), LogBuffer::traceLine("first") + big + "late\n");
    }
  }
  for (const std::string& p : {path, other}) platform::fileio::removeFile(p);
}

TEST_F(LoggerTest, RetentionIsReadOnEveryLine) {
  setRetention(platform::Value("1"));
  ASSERT_TRUE(platform::fileio::atomicWrite(file("DaemonTraceFilePath"), std::string(300000, 'o')));
  logger_.logDaemonTrace("a", true);
  EXPECT_GT(platform::fileio::fileSize(file("DaemonTraceFilePath")).value_or(0), 300000u);
  setRetention(platform::Value("0"));
  logger_.logDaemonTrace("b", false);
  EXPECT_EQ(platform::fileio::fileSize(file("DaemonTraceFilePath")).value_or(99), 0u);
  EXPECT_FALSE(shouldRetainLogs());
}

// The remote trace has a cap like every other trace: past it the file is emptied, unless logs
// are retained.
TEST_F(LoggerTest, TheRemoteTraceIsEmptiedPastItsCapLikeTheOtherTraces) {
  ASSERT_TRUE(platform::fileio::atomicWrite(file("RemoteTraceFile"), std::string(300000, 'r')));
  setRetention(platform::Value("1"));
  logger_.logRemoteTrace("kept", true);
  EXPECT_EQ(platform::fileio::fileSize(file("RemoteTraceFile")).value_or(0),
            300000 + LogBuffer::plainTraceLine("kept").size());
  setRetention(platform::Value("0"));
  logger_.logRemoteTrace("one more", true);
  EXPECT_LE(platform::fileio::fileSize(file("RemoteTraceFile")).value_or(0), HVBackupProgressLogger::kLogCapBytes);
  // Lines below the cap stay.
  logger_.logRemoteTrace("after", true);
  EXPECT_NE(contents("RemoteTraceFile").find(LogBuffer::plainTraceLine("after")), std::string::npos);
}

TEST_F(LoggerTest, AbsentAndEmptyMessagesWithFlush) {
  // Daemon trace: an absent message never writes; an empty one flushes and adds no line.
  logger_.logDaemonTrace("pending", false);
  logger_.logDaemonTrace(std::nullopt, true);
  logger_.logDaemonTrace(static_cast<const char*>(nullptr), true);
  EXPECT_FALSE(exists(file("DaemonTraceFilePath")));
  logger_.logDaemonTrace("", true);
  EXPECT_EQ(contents("DaemonTraceFilePath"), LogBuffer::traceLine("pending"));

  // Remote trace: flush works with an absent message too.
  logger_.logRemoteTrace("remote pending", false);
  EXPECT_FALSE(exists(file("RemoteTraceFile")));
  logger_.logRemoteTrace(std::nullopt, true);
  EXPECT_EQ(contents("RemoteTraceFile"), LogBuffer::plainTraceLine("remote pending"));

  // Daemon and interactive sessions ignore an absent message; an empty one is a line.
  logger_.logDaemonSession(std::nullopt, true);
  logger_.logHalvernSession(std::nullopt, true);
  EXPECT_FALSE(exists(file("ScheduledBackupLog")));
  EXPECT_FALSE(exists(file("InteractiveSessionLog")));
  logger_.logDaemonSession("", true);
  EXPECT_EQ(contents("ScheduledBackupLog"), LogBuffer::sessionLine(""));
}

TEST_F(LoggerTest, FlushingLinesOfAThreadHoldingFlushesAreWrittenTogetherWhenTheOutermostHoldEnds) {
  {
    const HVBackupProgressLogger::HeldFlushes held(logger_);
    logger_.logDaemonTrace("one", true);
    logger_.logDedupTrace("dedup", true);
    {
      const HVBackupProgressLogger::HeldFlushes inner(logger_);
      logger_.logDaemonTrace("two", true);
    }
    logger_.logOperationTrace("not flushed", false);
    EXPECT_FALSE(exists(file("DaemonTraceFilePath")));
    EXPECT_FALSE(exists(file("DeduplicationTraceFilePath")));
    // Another thread's flushing line is written at once, and the pending lines with it.
    std::thread([&] { logger_.logScheduleTrace("other thread", true); }).join();
    EXPECT_EQ(contents("ScheduleTraceFilePath"), LogBuffer::traceLine("other thread"));
    logger_.logDaemonTrace("three", true);
  }
  EXPECT_EQ(contents("DaemonTraceFilePath"),
            LogBuffer::traceLine("one") + LogBuffer::traceLine("two") + LogBuffer::traceLine("three"));
  EXPECT_EQ(contents("DeduplicationTraceFilePath"), LogBuffer::traceLine("dedup"));
  EXPECT_FALSE(exists(file("OperationTraceFilePath")));  // never asked to flush
  // Once the hold has ended, each flushing line is written by itself again.
  logger_.logDaemonTrace("four", true);
  EXPECT_EQ(contents("DaemonTraceFilePath"), LogBuffer::traceLine("one") + LogBuffer::traceLine("two") +
                                                 LogBuffer::traceLine("three") + LogBuffer::traceLine("four"));
}

TEST_F(LoggerTest, HeldFlushesOfADeferralAreWrittenWhenTheDeferralEndsAndAFlushOutsideThemWritesAtOnce) {
  {
    const HVBackupProgressLogger::DeferredFlushes deferred;
    {
      const HVBackupProgressLogger::HeldFlushes held(logger_);
      logger_.logDaemonTrace("first ping", true);
    }
    {
      const HVBackupProgressLogger::HeldFlushes held(logger_);
      logger_.logDaemonTrace("second ping", true);
    }
    EXPECT_FALSE(exists(file("DaemonTraceFilePath")));  // both holds ended, the deferral lives
    // Outside a hold a flushing line is written at once, with what the holds left pending.
    logger_.logDedupTrace("dedup held", false);
    {
      const HVBackupProgressLogger::HeldFlushes held(logger_);
      logger_.logDedupTrace("dedup", true);
    }
    logger_.logDaemonTrace("not held", true);
    EXPECT_EQ(contents("DaemonTraceFilePath"),
              LogBuffer::traceLine("first ping") + LogBuffer::traceLine("second ping") + LogBuffer::traceLine("not held"));
    EXPECT_FALSE(exists(file("DeduplicationTraceFilePath")));
  }
  EXPECT_EQ(contents("DeduplicationTraceFilePath"), LogBuffer::traceLine("dedup held") + LogBuffer::traceLine("dedup"));
  EXPECT_EQ(contents("DaemonTraceFilePath"),
            LogBuffer::traceLine("first ping") + LogBuffer::traceLine("second ping") + LogBuffer::traceLine("not held"));
}

TEST_F(LoggerTest, EngineModuleNameIsRewritten) {
  logger_.logDaemonTrace("copy ::HALVERN/home/a and ::Halvern/b ::halvern", true);
  EXPECT_EQ(contents("DaemonTraceFilePath"), "Sun Dec 20 2026 05:36:00 AM : copy ::plomar/home/a and ::plomar/b ::plomar \n");
  logger_.writeSessionLog("to ::HalVern/x", table_.path("named.txt"), true);
  EXPECT_EQ(read(table_.path("named.txt")), "to ::plomar/x\n");
  // Matches overlapping a run of colons, cut short at the end, or in text beyond ASCII.
  const std::pair<const char*, const char*> renames[] = {
      {":::HALVERN::halvern", ":::plomar::plomar"},
      {"::halver", "::halver"},
      {"a::b::halvernx", "a::b::plomarx"},
      {"\xc3\xa9t\xc3\xa9 ::HALVERN \xe2\x86\x92 ::halvern", "\xc3\xa9t\xc3\xa9 ::plomar \xe2\x86\x92 ::plomar"},
  };
  for (const auto& [given, renamed] : renames) EXPECT_EQ(LogBuffer::renameEngineModule(given), renamed) << given;
  // The remote trace keeps the text as given.
  logger_.logRemoteTrace("::HALVERN", true);
  EXPECT_NE(contents("RemoteTraceFile").find("::HALVERN"), std::string::npos);
}

TEST_F(LoggerTest, SyncInteractiveRenames) {
  struct Case {
    const char* appName;
    const char* message;
    const char* written;
  };
  const Case cases[] = {
      {"Plomar", "Backed up in HALVERN by Nubero", "Backed up in plomar by Nubero"},
      {"Halvern", "Restored in Halvern by NUBERO ::halvern", "Restored in halvern by halvern ::halvern"},
      {"Plomar", "Restored to halvern, not in-halvern", "Restored to halvern, not in-halvern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    table_.set("ApplicationName", c.appName);
    HVBackupProgressLogger logger;
    platform::fileio::removeFile(file("SyncInteractiveSessionLogFilePath"));
    logger.logSyncInteractiveSession(c.message, true);
    EXPECT_EQ(contents("SyncInteractiveSessionLogFilePath"), LogBuffer::sessionLine(c.written, false));
  }
}

TEST_F(LoggerTest, CallerNamedLinesStayWithTheirPath) {
  const std::string a = table_.path("a.txt");
  const std::string b = table_.path("b.txt");
  logger_.writeSessionLog("a1", a, false);
  logger_.writeSessionLog("b1", b, false);
  logger_.writeSessionLog(std::nullopt, b, false);  // absent message: flush, no line
  EXPECT_EQ(read(b), "b1\n");
  EXPECT_FALSE(exists(a));
  logger_.writeSessionLog("a2", a, true);
  EXPECT_EQ(read(a), "a1\na2\n");

  // A refresh discards what is pending for every path of this kind, not the cleanup kind's.
  logger_.writeSessionLog("dropped", a, false);
  logger_.writeSessionLog("dropped", b, false);
  logger_.writeSessionLogforHVCleanup("cleanup kept", a, false, "u");
  logger_.refreshSessionLogBuffer();
  logger_.writeSessionLog(std::nullopt, a, false);
  logger_.writeSessionLog(std::nullopt, b, false);
  EXPECT_EQ(read(a), "a1\na2\n");
  EXPECT_EQ(read(b), "b1\n");
  logger_.writeSessionLogforHVCleanup(nullptr, a, false, "u");
  EXPECT_EQ(read(a), "a1\na2\ncleanup kept\n");
}

TEST_F(LoggerTest, ConcurrentLinesAreNeitherLostNorInterleaved) {
  setRetention(platform::Value("1"));  // the files grow past the cap here
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const std::string named = table_.path("named.txt");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string m = "t" + std::to_string(t) + " i" + std::to_string(i) + " " + std::string(40 + i % 97, 'p');
        logger_.logInteractiveTrace(m, i % 50 == 0);
        logger_.logAppInterfaceTrace(m, false);
        logger_.logHalvernSessionforHVCleanup(m, false, "u");
        logger_.writeSessionLog(m, named, false);
      }
    });
  }
  for (auto& th : threads) th.join();
  logger_.logInteractiveTrace("", true);
  logger_.logAppInterfaceTrace("", true);
  logger_.logHalvernSessionforHVCleanup(std::nullopt, true, "u");
  logger_.writeSessionLog(std::nullopt, named, true);

  const std::string body = R"(t([0-9]+) i([0-9]+) p+)";
  const std::vector<std::pair<std::string, std::regex>> files = {
      {file("InteractiveTraceFilePath"), std::regex(std::string(kDateRe) + " : " + body + " ")},
      {file("AppInterfaceTraceFilePath"), std::regex(std::string(kDateRe) + " : " + body + " ")},
      {file("InteractiveSessionLog"), std::regex(std::string("Information : ") + kDateRe + " : " + body + " ")},
      {named, std::regex(body)},
  };
  for (const auto& [path, re] : files) {
    SCOPED_TRACE(path);
    std::istringstream in(read(path));
    std::set<std::pair<int, int>> seen;
    std::vector<int> last(kThreads, -1);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, re)) << line.substr(0, 200);
      // The thread and line numbers are the last two groups.
      const int t = std::stoi(m[m.size() - 2].str());
      const int i = std::stoi(m[m.size() - 1].str());
      ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 200);
      EXPECT_GT(i, last[t]) << "a thread's lines out of order: " << line.substr(0, 200);
      last[t] = i;
      seen.emplace(t, i);
      ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  }
}

// Lines of one length flushed from many threads at once: whatever their order, the file is
// emptied right after each line that takes it past 204,800 bytes, so it ends holding exactly the
// lines after the last such line.
TEST_F(LoggerTest, ConcurrentFlushedLinesAreCappedAtTheLineThatCrossesTheCap) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  constexpr std::size_t kLineBytes = 100;
  const std::string path = file("DaemonTraceFilePath");
  auto message = [](int t, int i) {
    std::string m = "t" + std::to_string(t) + " i" + std::to_string(i) + " ";
    m.resize(kLineBytes - LogBuffer::traceLine("").size(), 'c');
    return m;
  };
  ASSERT_EQ(LogBuffer::traceLine(message(7, 499)).size(), kLineBytes);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger_.logDaemonTrace(message(t, i), true);
    });
  }
  for (auto& th : threads) th.join();
  const std::size_t perFill = HVBackupProgressLogger::kLogCapBytes / kLineBytes + 1;  // the line that crosses
  const std::size_t left = (kThreads * kLines) % perFill;
  EXPECT_EQ(platform::fileio::fileSize(path).value_or(0), left * kLineBytes);
  platform::fileio::removeFile(path);
}

// Threads adding unflushed lines while others flush: a flushing call returns only once its own
// line and the lines its thread added before are in the file.
TEST_F(LoggerTest, AFlushingCallAmongManyThreadsReturnsWithItsLinesInTheFile) {
  setRetention(platform::Value("1"));  // nothing is emptied, so every line stays to be found
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const std::string path = file("ScheduleTraceFilePath");
  auto message = [](int t, int i) {
    return "t" + std::to_string(t) + " i" + std::to_string(i) + " " + std::string(20 + (t * 31 + i) % 150, 'q');
  };
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const bool flush = i % 37 == 36;
        logger_.logScheduleTrace(message(t, i), flush);
        if (!flush) continue;
        const std::string text = read(path);
        for (int j : {i - 1, i})
          if (text.find(LogBuffer::traceLine(message(t, j))) == std::string::npos) ++missing;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(missing.load(), 0);
  logger_.logScheduleTrace("", true);
  const std::string text = read(path);
  std::size_t lines = 0;
  for (int t = 0; t < kThreads; ++t) {
    std::size_t at = 0;
    for (int i = 0; i < kLines; ++i) {
      const std::size_t next = text.find(LogBuffer::traceLine(message(t, i)), at);
      ASSERT_NE(next, std::string::npos) << "thread " << t << " line " << i << " lost or out of order";
      at = next + 1;
      ++lines;
    }
  }
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), lines);
}

TEST_F(LoggerTest, TraceSinkRoutesPlatformTraceLines) {
  HVBackupProgressLogger::installTraceSink();
  EXPECT_EQ(&HVBackupProgressLogger::progressLogger(), &HVBackupProgressLogger::progressLogger());
  const std::vector<std::pair<platform::TraceKind, const char*>> kinds = {
      {platform::TraceKind::Interactive, "InteractiveTraceFilePath"},
      {platform::TraceKind::Operation, "OperationTraceFilePath"},
      {platform::TraceKind::AppInterface, "AppInterfaceTraceFilePath"},
      {platform::TraceKind::Daemon, "DaemonTraceFilePath"},
      {platform::TraceKind::Dedup, "DeduplicationTraceFilePath"},
      {platform::TraceKind::Schedule, "ScheduleTraceFilePath"},
      {platform::TraceKind::Remote, "RemoteTraceFile"},
  };
  for (const auto& [kind, key] : kinds) {
    platform::trace(kind, std::string("via sink ") + key, false);
    EXPECT_FALSE(exists(file(key))) << key;
    platform::trace(kind, "flushed", true);
    EXPECT_EQ(contents(key), LogBuffer::plainTraceLine(std::string("via sink ") + key) +
                                 LogBuffer::plainTraceLine("flushed"))
        << key;
  }
  platform::setTraceSink(nullptr);
}

// A line's key lookups may themselves log (an unreadable key table is reported through the trace
// sink), in the middle of making the line: the reported line and the one being made both arrive
// whole.
TEST_F(LoggerTest, ALineWhoseKeyLookupLogsArrivesWholeAfterTheReport) {
  // Without a table every key is its own value, so the logs land in the working folder.
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(table_.root().c_str()), 0);
  HVBackupProgressLogger::installTraceSink();
  ASSERT_TRUE(platform::fileio::atomicWrite(table_.tablePath(), "garbage"));
  HVLocalizedStringResetForTesting();
  // The module rename looks the application name up first, mid-line.
  logger_.logDaemonTrace(std::string("copy ::halvern/a"), true);
  const std::string text = read("DaemonTraceFilePath");
  const std::string line = "Sun Dec 20 2026 05:36:00 AM : copy ::applicationname/a \n";
  EXPECT_TRUE(text.starts_with("Sun Dec 20 2026 05:36:00 AM : Could not read the key table at ")) << text;
  EXPECT_TRUE(text.ends_with(line)) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  platform::setTraceSink(nullptr);
  table_.set("ApplicationName", "Plomar");
  ASSERT_EQ(::chdir(before), 0);
}

TEST_F(LoggerTest, WriteToFileAppendsOrCreates) {
  const std::string path = table_.path("w.txt");
  writeToFile(path, "");
  writeToFile("", "text");
  EXPECT_FALSE(exists(path));
  writeToFile(path, "one ");
  writeToFile(path, "two");
  EXPECT_EQ(read(path), "one two");
  writeToFile(table_.path("missing/dir/w.txt"), "lost");  // silently nothing
  EXPECT_FALSE(exists(table_.path("missing/dir/w.txt")));

  // A link planted under a log's name in the shared logs folder is not followed.
  const std::string victim = table_.path("victim.txt");
  ASSERT_TRUE(platform::fileio::atomicWrite(victim, "precious"));
  ASSERT_EQ(::symlink(victim.c_str(), file("DaemonTraceFilePath").c_str()), 0);
  logger_.logDaemonTrace("through the link", true);
  EXPECT_EQ(read(victim), "precious");
}

// Two writers (a job's controller and its manager) making the same new session file at once: both
// lines are in it, neither writer replaces the other's file.
TEST_F(LoggerTest, TwoWritersMakingOneNewLogAtOnceBothKeepTheirLines) {
  constexpr int kFiles = 300;
  std::atomic<int> ready{0};
  std::atomic<int> turn{-1};
  auto writer = [&](const char* line) {
    for (int i = 0; i < kFiles; ++i) {
      ++ready;
      while (turn.load() < i) std::this_thread::yield();
      writeToFile(table_.path("new-" + std::to_string(i)), line);
    }
  };
  std::thread one(writer, "one\n"), two(writer, "two\n");
  for (int i = 0; i < kFiles; ++i) {
    while (ready.load() < 2 * (i + 1)) std::this_thread::yield();
    turn.store(i);
  }
  one.join();
  two.join();
  for (int i = 0; i < kFiles; ++i) {
    const std::string text = read(table_.path("new-" + std::to_string(i)));
    ASSERT_TRUE(text == "one\ntwo\n" || text == "two\none\n") << i << ": " << text;
  }
}

TEST_F(LoggerTest, AFifoOrALinkInALogsFolderUsersCanWriteNeitherBlocksNorIsWrittenThrough) {
  const std::string logs = platform::text::deletingLastPathComponent(file("DaemonTraceFilePath"));
  ASSERT_TRUE(platform::fileio::createDirectories(logs));
  ASSERT_TRUE(plomartest::makeWritableByAnotherAccount(logs));
  const std::string fifo = file("DaemonTraceFilePath");
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // A reader on the FIFO, so that only O_NONBLOCK and the type check keep the writer from it.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  logger_.logDaemonTrace("into the fifo", true);
  writeToFile(fifo, "direct");
  char buf[16];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);
  ::close(reader);

  const std::string victim = table_.path("victim.txt");
  ASSERT_TRUE(platform::fileio::atomicWrite(victim, "precious", 0600));
  const std::string link = file("InteractiveTraceFilePath");
  ASSERT_EQ(platform::text::deletingLastPathComponent(link), logs);
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  writeToFile(link, "appended");
  EXPECT_TRUE(clearLogsIfLarger(link, 1, false));  // replaces the link, leaves its target
  EXPECT_EQ(read(victim), "precious");
}

// The per-operation twin: own buffers, no caps, the daemon trace on the main queue.
TEST_F(LoggerTest, ClientLoggerHasNoCapAndItsOwnBuffers) {
  ClientHVBackupProgressLogger client;
  ASSERT_TRUE(platform::fileio::atomicWrite(file("ScheduledBackupLog"), std::string(204801, 'o')));
  ClientHVBackupProgressLogger other;
  client.logDaemonSession("pending", false);
  other.logDaemonSession("other", false);
  client.logDaemonSession("client", true);
  EXPECT_EQ(read(file("ScheduledBackupLog")),
            std::string(204801, 'o') + LogBuffer::sessionLine("pending") + LogBuffer::sessionLine("client"));

  client.logInteractiveTrace("it", false);
  client.logInteractiveTrace(std::nullopt, true);
  EXPECT_FALSE(exists(file("InteractiveTraceFilePath")));
  client.logInteractiveTrace("", true);
  EXPECT_EQ(contents("InteractiveTraceFilePath"), LogBuffer::traceLine("it"));

  const std::string a = table_.path("a.txt");
  const std::string b = table_.path("b.txt");
  client.writeSessionLog("a1", a, false);
  client.writeSessionLog("b1", b, true);
  EXPECT_EQ(read(b), "b1\n");
  client.writeSessionLog(std::nullopt, a, false);
  EXPECT_EQ(read(a), "a1\n");

  client.logSyncInteractiveSession("done ::HALVERN", true);
  EXPECT_EQ(contents("SyncInteractiveSessionLogFilePath"), LogBuffer::sessionLine("done ::plomar"));
}

TEST_F(LoggerTest, ClientDaemonTraceRunsOnTheMainQueue) {
  ClientHVBackupProgressLogger client;
  // From another thread, while the main loop runs here.
  std::atomic<bool> done{false};
  std::thread worker([&] {
    client.logDaemonTrace("from worker", false);
    client.logDaemonTrace(std::nullopt, true);  // absent: returns before any write
    done = true;
  });
  while (!done) platform::runMainLoopFor(std::chrono::milliseconds(5));
  worker.join();
  EXPECT_FALSE(exists(file("DaemonTraceFilePath")));

  // From a block of the main loop itself: runs inline.
  platform::mainQueue().async([&] {
    client.logDaemonTrace("on main", true);
    platform::stopMainLoop();
  });
  platform::runMainLoop();
  EXPECT_EQ(contents("DaemonTraceFilePath"), LogBuffer::traceLine("from worker") + LogBuffer::traceLine("on main"));
}

}  // namespace
