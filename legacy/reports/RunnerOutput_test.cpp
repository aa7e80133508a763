// The runner's engine-output lines: per-file results and their session lines, the byte figures
// and the throttled, measured progress messages, fed with lines in the engine's column form.

#include "legacy/reports/RunnerOutput.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/utility/HVUtility.h"

namespace {

using legacy::RunnerOutput;
using platform::Value;

struct Line {
  std::string offset = "0", size = "10", tottrf = "0", per = "100", rate = "10.00kB/s", type = "FULL", fname;
};

// One transfer line; padded to at least 76 characters by the remaining-time column.
std::string column(const Line& l, std::size_t pad = 0) {
  std::string remain = "00:00:00" + std::string(pad, ' ');
  return "[" + l.offset + "][" + l.size + "][" + l.tottrf + "][" + l.size + "][0][" + l.per + "][" + l.rate + "][" +
         remain + "][" + l.type + "][" + l.fname + "]";
}

std::string padded(Line l) {
  std::string s = column(l);
  if (s.size() < 90) s = column(l, 90 - s.size());
  return s + "\n";
}

RunnerOutput::Job backup(bool local = false) {
  RunnerOutput::Job j;
  j.isLocalBackup = local;
  j.operation = "SchOnlineBackup";
  j.profile = "jane";
  j.accountName = "acct";
  return j;
}

TEST(RunnerOutputLines, EachCompletedFileCountsOnceUnderItsLabel) {
  struct Case {
    const char* what;
    RunnerOutput::Job job;
    std::vector<Line> lines;
    int success, sync;
    std::vector<std::string> sessionHas;
    std::vector<std::string> sessionLacks;
    double quota;
  };
  RunnerOutput::Job restore = backup();
  restore.isRestore = true;
  const Case cases[] = {
      {"an online backup line gets its leading slash",
       backup(),
       {{.fname = "Users/a/b.txt"}},
       1, 0,
       {"[Full Backup] [", "] Backed up file: /Users/a/b.txt File Size: "},
       {},
       0},
      {"a local backup keeps the name as the engine wrote it",
       backup(true),
       {{.fname = "Users/a/b.txt"}},
       1, 0,
       {"Backed up file: Users/a/b.txt "},
       {},
       0},
      {"the same file completed by both engines counts once",
       backup(),
       {{.fname = "twice.txt"}, {.fname = "twice.txt"}},
       1, 0,
       {},
       {},
       0},
      {"an empty label in a backup is a backed-up file, never a restored one",
       backup(),
       {{.type = "SOMETHING NEW", .fname = "odd.txt"}},
       1, 0,
       {"Backed up file: /odd.txt"},
       {"Restored file"},
       0},
      {"in a restore FULLX is a full restore and a bare Full is the empty label",
       restore,
       {{.type = "FULLX", .fname = "/r/one"}, {.type = "Full", .fname = "/r/two"}},
       2, 0,
       {"[Full Restore] [", "Restored file: /r/one", " [", "Restored file: /r/two"},
       {"Backed up file"},
       0},
      {"a sync line of a file already backed up changes nothing",
       backup(),
       {{.fname = "s.txt"}, {.type = "FILE IN SYNC", .fname = "s.txt"}, {.type = "FILE IN SYNC", .fname = "in-sync"}},
       1, 1,
       {},
       {},
       0},
      {"lines below 100 % and the (null) name count nothing",
       backup(),
       {{.per = "99", .fname = "partial"}, {.fname = "(null)"}},
       0, 0,
       {},
       {"partial"},
       0},
      {"a full backup's offset of 2 MiB raises the used quota by 2",
       backup(),
       {{.offset = "2097152", .size = "2097152", .fname = "big"}},
       1, 0,
       {},
       {},
       2},
  };
  for (const Case& c : cases) {
    RunnerOutput out;
    out.startJob(c.job, 0);
    std::string text;
    for (const Line& l : c.lines) text += padded(l);
    out.parseOutput(text, 0, 1);
    EXPECT_EQ(out.successCount(), c.success) << c.what;
    EXPECT_EQ(out.syncCount(), c.sync) << c.what;
    const std::string session = out.takeSessionLines();
    for (const std::string& s : c.sessionHas) EXPECT_NE(session.find(s), std::string::npos) << c.what << "\n" << session;
    for (const std::string& s : c.sessionLacks) EXPECT_EQ(session.find(s), std::string::npos) << c.what << "\n" << session;
    EXPECT_DOUBLE_EQ(out.usedQuotaMegabytes(), c.quota) << c.what;
  }
}

// The table is made for the job's file count; more files than that, or a count far beyond any
// job, still count each completed file once.
TEST(RunnerOutputLines, AJobsFileCountSizesTheTableWithoutLimitingIt) {
  for (std::int64_t files : {std::int64_t{0}, std::int64_t{3}, std::int64_t{INT32_MAX}}) {
    RunnerOutput out;
    out.startJob(backup(), 0);
    out.setTotalFiles(files);
    std::string text;
    for (int i = 0; i < 5000; ++i) text += padded({.fname = "d/f" + std::to_string(i % 4000)});
    out.parseOutput(text, 0, 1);
    out.parseOutput(padded({.type = "FILE IN SYNC", .fname = "d/f1"}) + padded({.type = "FILE IN SYNC", .fname = "d/s"}), 1, 2);
    EXPECT_EQ(out.successCount(), 4000) << files;
    EXPECT_EQ(out.syncCount(), 1) << files;
    EXPECT_TRUE(out.containsFileInBackupList("/d/f3999")) << files;
    EXPECT_TRUE(out.containsFileInSyncList("/d/s")) << files;
    EXPECT_FALSE(out.containsFileInBackupList("/d/f4000")) << files;
  }
}

TEST(RunnerOutputLines, ALineOf75CharactersIsSkippedAndOneOf76IsRead) {
  for (std::size_t length : {75u, 76u}) {
    Line l{.fname = "f"};
    std::string s = column(l);
    ASSERT_LT(s.size(), 75u);
    s = column(l, 75 - s.size());
    s.insert(s.size() - 1, length - s.size(), 'x');  // lengthen the name
    ASSERT_EQ(s.size(), length);
    RunnerOutput out;
    out.startJob(backup(), 0);
    out.parseOutput(s + "\n", 0, 1);
    EXPECT_EQ(out.successCount(), length == 76 ? 1 : 0) << length;
  }
}

TEST(RunnerOutputFigures, EstimatesAndRatesAreMeasuredNeverMadeUp) {
  EXPECT_EQ(legacy::calculateEstimatedTime(100, 300, 100), 300);
  EXPECT_EQ(legacy::clockText(300), "00:05:00");
  EXPECT_EQ(legacy::calculateEstimatedTime(100, 100000, 100), 100000) << "a long estimate stays what it measures";
  EXPECT_EQ(legacy::calculateEstimatedTime(100, 300, 0), 5);
  EXPECT_EQ(legacy::clockText(100000), "27:46:40");
  EXPECT_DOUBLE_EQ(*legacy::rateBytesPerSecond("10.00kB/s"), 10240);
  EXPECT_DOUBLE_EQ(*legacy::rateBytesPerSecond(" 1.00MB/s\n"), 1048576);
  EXPECT_FALSE(legacy::rateBytesPerSecond("fast"));

  // A zero rate column shows the average of the real samples before it, the same on every run.
  for (int run = 0; run < 2; ++run) {
    RunnerOutput out;
    std::vector<Value> sent;
    out.setSinks({.progress = [&](const Value& m) { sent.push_back(m); }, .backedUpFile = {}, .localBackupRecord = {}});
    out.startJob(backup(), 0);
    out.setTotalSize(1000);
    out.parseOutput(padded({.size = "100", .tottrf = "100", .rate = "10.00kB/s", .fname = "a"}), 0, 1);
    out.parseOutput(padded({.size = "100", .tottrf = "200", .rate = "30.00kB/s", .fname = "b"}), 0, 2);
    out.parseOutput(padded({.size = "100", .tottrf = "300", .rate = "0.00kB/s", .fname = "c"}), 0, 3);
    ASSERT_EQ(sent.size(), 3u);
    const Value last = sent.back()["data"];
    EXPECT_EQ(last["RemoteTransferSpeed"].asString(), "20.00kB/s");
    EXPECT_EQ(last["RemoteCumulativeSize"].asString(), "300");
    EXPECT_EQ(last["percentage"].asString(), "30");
    EXPECT_EQ(last["RemoteTotalSize"].asString(), "1000");
    // 3 s for 300 of 1000 bytes: 7 s left.
    EXPECT_EQ(last["estimatedTime"].asString(), "00:00:07");
    EXPECT_EQ(last["elapsedtime"].asString(), "00:00:03");
    EXPECT_EQ(sent.back()["State"].asString(), "InProgress");
    EXPECT_EQ(sent.back()["UserName"].asString(), "jane");
  }
}

// Chunks of many lines, read in place or (the nine-column form) through the record: a message
// carries the figures of the line it comes on, and after a chunk the figures are its last line's.
TEST(RunnerOutputFigures, AMessageCarriesItsOwnLinesFiguresAndAChunkItsLastLines) {
  const auto nine = [](const std::string& tottrf, const std::string& name) {
    return "[5][10][" + tottrf + "][10][100][0.00kB/s][00:00:01][INCREMENTAL][" + name + "-in-the-nine-column-form.txt]\n";
  };
  RunnerOutput out;
  std::vector<Value> sent;
  out.setSinks({.progress = [&](const Value& m) { sent.push_back(m); }, .backedUpFile = {}, .localBackupRecord = {}});
  out.startJob(backup(), 0);
  out.setTotalSize(10000);
  std::string one;
  for (int i = 1; i <= 9; ++i) one += padded({.tottrf = std::to_string(i * 100), .per = "50", .fname = "a"});
  out.parseOutput(one, 0, 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["data"]["RemoteCumulativeSize"].asString(), "100") << "the first line's bytes";
  EXPECT_EQ(out.totalTransferredBytes(), 900u);
  EXPECT_DOUBLE_EQ(out.percentage(), 9);

  // The other engine: a completed file (a message comes on it), one read through the record and
  // a file in sync, whose size counts as done.
  out.parseOutput(padded({.tottrf = "50", .fname = "b"}) + nine("70", "c") +
                      padded({.size = "500", .type = "FILE IN SYNC", .fname = "d"}),
                  1, 2);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["data"]["RemoteCumulativeSize"].asString(), "950");
  EXPECT_EQ(out.totalTransferredBytes(), 970u);
  EXPECT_EQ(out.successCount(), 2);
  EXPECT_EQ(out.syncCount(), 1);
  EXPECT_DOUBLE_EQ(out.percentage(), 14.7);

  // Whichever form comes last in a chunk gives the engine's bytes.
  out.parseOutput(nine("80", "e") + padded({.tottrf = "90", .per = "50", .fname = "f"}), 1, 2.1);
  EXPECT_EQ(out.totalTransferredBytes(), 990u);
  out.parseOutput(padded({.tottrf = "95", .per = "50", .fname = "f"}) + nine("85", "g"), 1, 2.2);
  EXPECT_EQ(out.totalTransferredBytes(), 985u);
  // An engine's next run counts on from the bytes of its runs before.
  out.engineRunEnded(1);
  out.parseOutput(padded({.tottrf = "5", .per = "50", .fname = "f"}), 1, 2.3);
  EXPECT_EQ(out.totalTransferredBytes(), 990u);
  EXPECT_EQ(out.successCount(), 4);
}

// A zero rate column shows the average of the last ten real rates however many came before in
// however many chunks, read in place or through the record; zero, unitless and other texts are
// no samples.
TEST(RunnerOutputFigures, AZeroRateShowsTheAverageOfTheLastTenRealRates) {
  RunnerOutput out;
  std::vector<Value> sent;
  out.setSinks({.progress = [&](const Value& m) { sent.push_back(m); }, .backedUpFile = {}, .localBackupRecord = {}});
  out.startJob(backup(), 0);
  out.setTotalSize(1000000);
  const char* noSamples[] = {"0.00kB/s", "0.00000kB/s", "0kB/s", "fast", "10.00TB/s", "", "0.0.0kB/s"};
  std::string one = padded({.per = "50", .rate = "5.00kB/s", .fname = "a"});
  for (int k = 1; k <= 12; ++k) {
    one += padded({.per = "50", .rate = std::to_string(k) + ".00kB/s", .fname = "a"});
    one += padded({.per = "50", .rate = noSamples[k % std::size(noSamples)], .fname = "a"});
  }
  out.parseOutput(one, 0, 1);
  std::string two;
  for (int k = 13; k <= 19; ++k) two += padded({.per = "50", .rate = std::to_string(k) + ".00kB/s", .fname = "b"});
  two += "[5][10][70][10][100][20.00kB/s][00:00:01][INCREMENTAL][b-in-the-nine-column-form-read-through-the-record]\n";
  two += padded({.per = "50", .rate = "0.00kB/s", .fname = "b"});
  two += padded({.per = "50", .rate = "21kB/s", .fname = "b"});
  two += padded({.per = "50", .rate = "1.1e1kB/s", .fname = "b"});
  two += padded({.per = "50", .rate = " 0.023MB/s", .fname = "b"});
  out.parseOutput(two, 0, 2);
  const std::size_t before = sent.size();
  out.parseOutput(padded({.rate = "0.00kB/s", .fname = "c"}), 0, 3);
  ASSERT_EQ(sent.size(), before + 1);
  // 14 to 21, 11 and 0.023 MB/s (23.552 kB/s): 174.552 / 10.
  EXPECT_EQ(sent.back()["data"]["RemoteTransferSpeed"].asString(), "17.46kB/s");
}

TEST(RunnerOutputFigures, AZeroTotalGivesHalfForALocalBackupOfOneGibibyteAndNothingOnline) {
  for (bool local : {true, false}) {
    RunnerOutput out;
    out.startJob(backup(local), 0);
    out.parseOutput(padded({.size = "1073741824", .tottrf = "1073741824", .per = "40", .fname = "g"}), 0, 1);
    EXPECT_DOUBLE_EQ(out.percentage(), local ? 50.0 : 0.0) << local;
  }
}

// The columns' numbers read as the engine wrote them: up to the first byte that is not a digit,
// after blanks, and 0 for a number beyond 64 bits.
TEST(RunnerOutputFigures, ByteColumnsAreReadAsTheirLeadingDecimalNumber) {
  struct Case {
    const char* column;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"123", 123},
      {"1234", 1234},
      {"12345678", 12345678},
      {"123456789", 123456789},
      {"1234567890123456", 1234567890123456},
      {"12345678901234567", 12345678901234567},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},
      {"99999999999999999999", 0},
      {"00000000000000000000042", 42},
      {"  42", 42},
      {"\t9", 9},
      {"42abc", 42},
      {"1234567x", 1234567},
      {"12345678x", 12345678},
      {"123456789012345x", 123456789012345},
      {"abc", 0},
      {"-5", 0},
      {"+5", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    RunnerOutput out;
    out.startJob(backup(), 0);
    out.parseOutput(padded({.tottrf = c.column, .per = "50", .fname = "f"}), 0, 1);
    EXPECT_EQ(out.totalTransferredBytes(), c.bytes) << '"' << c.column << '"';
  }
}

TEST(RunnerOutputFigures, RateTextsAreReadWithTheirUnit) {
  struct Case {
    const char* text;
    std::optional<double> bytesPerSecond;
  };
  const Case cases[] = {
      {"10.00kB/s", 10240},
      {" 1.00MB/s\n", 1048576},
      {"2GB/s", 2147483648.0},
      {"0.5kB/s", 512},
      {".5kB/s", 512},
      {"5.kB/s", 5120},
      {"0.00kB/s", 0},
      {"123456789012345kB/s", 123456789012345.0 * 1024},
      {"1234567890123456kB/s", 1234567890123456.0 * 1024},
      {"0.1kB/s", 0.1 * 1024},
      {"1234kB/s", 1234 * 1024},
      {"12345678kB/s", 12345678.0 * 1024},
      {"9999.999kB/s", 9999.999 * 1024},
      {"12.3456kB/s", 12.3456 * 1024},
      {"1234.5678kB/s", 1234.5678 * 1024},
      {"0.00000kB/s", 0},
      {"12a4kB/s", 12 * 1024},
      {"12..kB/s", 12 * 1024},
      {"1e3kB/s", 1000 * 1024},
      {"12.5 kB/s", 12.5 * 1024},
      {"1.2.3kB/s", 1.2 * 1024},
      {"kB/s", std::nullopt},
      {".kB/s", std::nullopt},
      {"x1kB/s", std::nullopt},
      {"10.00kb/s", std::nullopt},
      {"10.00TB/s", std::nullopt},
      {"10.00", std::nullopt},
      {"fast", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<double> got = legacy::rateBytesPerSecond(c.text);
    ASSERT_EQ(got.has_value(), c.bytesPerSecond.has_value()) << '"' << c.text << '"';
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.bytesPerSecond) << '"' << c.text << '"';
    }
  }
}

// A backed-up file's session line: label, time, name and the general size text of its size, for
// sizes on both sides of every unit step and beyond what the short form takes.
TEST(RunnerOutputLines, SessionLinesCarryTheGeneralSizeTextOfEachSize) {
  const std::uint64_t sizes[] = {0,          1,           999,           1000,          1001,
                                 999999,     1000000,     1234567,       999999999,     1000000000,
                                 1000000001, 123456789012, 999999999999999, UINT64_MAX / 100, UINT64_MAX / 100 + 1,
                                 UINT64_MAX};
  for (bool restore : {false, true}) {
    RunnerOutput::Job job = backup();
    job.isRestore = restore;
    RunnerOutput out;
    out.startJob(job, 0);
    std::string text;
    for (std::size_t i = 0; i < std::size(sizes); ++i)
      text += padded({.size = std::to_string(sizes[i]), .fname = "/f" + std::to_string(i)});
    out.parseOutput(text, 0, 1);
    std::string lines;
    out.takeSessionLines(lines);
    std::size_t at = 0;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      const std::size_t end = lines.find('\n', at);
      ASSERT_NE(end, std::string::npos) << lines;
      const std::string line = lines.substr(at, end - at);
      at = end + 1;
      const std::string head = restore ? "[Full Restore] [" : "[Full Backup] [";
      const std::string tail = std::string(restore ? "] Restored file: /f" : "] Backed up file: /f") + std::to_string(i) +
                               " File Size: " + HVUtility::formatedFileSizeAsString(sizes[i]);
      EXPECT_EQ(line.substr(0, head.size()), head) << line;
      ASSERT_GE(line.size(), head.size() + tail.size()) << line;
      EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << sizes[i];
    }
    EXPECT_EQ(at, lines.size()) << "one line per file";
  }
}

// 2,000 lines over two seconds of the clock: at most one message per quarter second, on a
// completed file or every third line, the engine's bytes in each.
TEST(RunnerOutputMessages, MessagesComeAtMostFourTimesASecondWithTheEngineBytes) {
  RunnerOutput out;
  std::vector<std::pair<double, Value>> sent;
  double now = 0;
  out.setSinks({.progress = [&](const Value& m) { sent.emplace_back(now, m); }, .backedUpFile = {}, .localBackupRecord = {}});
  out.startJob(backup(), 0);
  out.setTotalSize(2000 * 10);
  for (int i = 0; i < 2000; ++i) {
    now = i * 0.001;
    const bool done = i % 2 == 1;
    out.parseOutput(padded({.size = "10", .tottrf = std::to_string((i + 1) * 10), .per = done ? "100" : "50",
                            .fname = "f" + std::to_string(i / 2)}),
                    i % 2, now);
  }
  ASSERT_GE(sent.size(), 2u);
  EXPECT_LE(sent.size(), 9u) << "two seconds: at most 4 a second, plus the first";
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GT(sent[i].first - sent[i - 1].first, 0.25);
  EXPECT_EQ(out.successCount(), 1000);
  // Messages while paused: none.
  out.setPaused(true);
  const std::size_t before = sent.size();
  for (int i = 0; i < 30; ++i) out.parseOutput(padded({.fname = "p" + std::to_string(i)}), 0, 10.0 + i);
  EXPECT_EQ(sent.size(), before);
}

// A restore whose search of the server still finds files has no total yet: its messages say
// "Calculating ..." with no estimate and no percentage shown; once the search is done they carry
// the figures again. A backup is never "calculating".
TEST(RunnerOutputFigures, ARestoreStillSearchingSaysCalculatingUntilItsSearchIsDone) {
  const auto size = [](std::uint64_t n) { return HVUtility::formatedFileSizeAsString(n); };
  RunnerOutput::Job restore = backup();
  restore.isRestore = true;
  for (const bool isRestore : {true, false}) {
    SCOPED_TRACE(isRestore ? "restore" : "backup");
    RunnerOutput out;
    std::vector<Value> sent;
    out.setSinks({.progress = [&](const Value& m) { sent.push_back(m); }, .backedUpFile = {}, .localBackupRecord = {}});
    out.startJob(isRestore ? restore : backup(), 0);
    out.setTotalSize(1000);
    out.setSearchFinished(false);
    out.parseOutput(padded({.size = "100", .tottrf = "100", .fname = "/a"}), 0, 1);
    // The lists are written and the size is told: the percentage is shown from here on.
    out.setSearchFinished(true);
    out.setProgressStarted(true);
    out.parseOutput(padded({.size = "100", .tottrf = "200", .fname = "/b"}), 0, 2);
    ASSERT_EQ(sent.size(), 2u);
    const Value& searching = sent[0]["data"];
    const Value& found = sent[1]["data"];
    if (isRestore) {
      EXPECT_EQ(searching["transferSpeed"].asString(), "Calculating ...");
      EXPECT_FALSE(searching.contains("estimatedTime"));
    } else {
      EXPECT_EQ(searching["transferSpeed"].asString(), size(100) + " out of " + size(1000));
      EXPECT_TRUE(searching.contains("estimatedTime"));
    }
    EXPECT_FALSE(searching.contains("showPercentage"));
    EXPECT_EQ(searching["RemoteTransferSpeed"].asString(), "10.00kB/s");
    EXPECT_EQ(found["transferSpeed"].asString(), size(200) + " out of " + size(1000));
    EXPECT_EQ(found["estimatedTime"].asString(), "00:00:08");
    EXPECT_EQ(found["showPercentage"].asString(), "Yes");
  }
}

// A deduplicating account's messages on the walk road count the files done and the files left of
// the job's lists; an online job never shows fewer than none left, a local one shows what it has.
TEST(RunnerOutputFigures, ADeduplicatingAccountsMessagesCountTheFilesDoneAndLeft) {
  struct Case {
    const char* what;
    bool local;
    std::int64_t totalFiles;
    const char* remaining;
  } cases[] = {
      {"online, files left", false, 5, "3"},
      {"online, more done than listed", false, 1, "0"},
      {"local, more done than listed", true, 1, "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunnerOutput::Job job = backup();
    job.dedupAccount = true;
    job.isLocalBackup = c.local;
    RunnerOutput out;
    std::vector<Value> sent;
    out.setSinks({.progress = [&](const Value& m) { sent.push_back(m); }, .backedUpFile = {}, .localBackupRecord = {}});
    out.startJob(job, 0);
    out.setTotalSize(1000);
    out.setTotalFiles(c.totalFiles);
    out.parseOutput(padded({.size = "100", .tottrf = "100", .per = "100", .fname = "/a"}), 0, 1);
    out.parseOutput(padded({.size = "100", .tottrf = "200", .per = "100", .fname = "/b"}), 0, 3);
    ASSERT_FALSE(sent.empty());
    const Value& last = sent.back()["data"];
    EXPECT_EQ(last["dedupCompletedFiles"].asString(), "2");
    EXPECT_EQ(last["dedupRemainingFiles"].asString(), c.remaining);
  }
}

// Each transferred file of an online job gets its line in the online operation log, with the
// label, time, name and size; a local backup's and a file in sync get none.
TEST(RunnerOutputLines, TransferredFilesOfAnOnlineJobGetTheirOperationLogLines) {
  const auto size = [](std::uint64_t n) { return HVUtility::formatedFileSizeAsString(n); };
  struct Case {
    const char* what;
    bool restore, local;
    std::vector<std::string> lines;  // the log's lines, each with its time cut out
  } cases[] = {
      {"online backup", false, false,
       {"Success: [Full Backup] [] Backed up file: /a Size: " + size(100),
        "Success: [Incremental Backup] [] Backed up file: /b Size: " + size(1000)}},
      {"restore", true, false,
       {"Success: [] [Full Restore] Restored file: /a Size: " + size(100),
        "Success: [] [Incremental Restore] Restored file: /b Size: " + size(1000)}},
      {"local backup", false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunnerOutput::Job job = backup(c.local);
    job.isRestore = c.restore;
    job.onlineLog = !c.local;
    RunnerOutput out;
    out.startJob(job, 0);
    out.parseOutput(padded({.size = "100", .fname = "/a"}) + padded({.size = "1000", .type = "INCREMENTAL", .fname = "/b"}) +
                        padded({.size = "5", .type = "FILE IN SYNC", .fname = "/c"}),
                    0, 1);
    std::string text;
    out.takeOnlineLogLines(text);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size() || (at == 0 && !text.empty());) {
      std::size_t end = text.find("\r\n", at);
      std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      // The session-log time between the first "[" that follows a label's or "Success: "'s blank.
      const std::size_t open = line.find(c.restore ? "Success: [" : "] [");
      const std::size_t from = open + (c.restore ? 10 : 3);
      line.erase(from, line.find(']', from) - from);
      lines.push_back(line);
      if (end == std::string::npos) break;
      at = end + 2;
    }
    EXPECT_EQ(lines, c.lines) << text;
    std::string again;
    out.takeOnlineLogLines(again);
    EXPECT_TRUE(again.empty()) << "handed over once";
  }
}

}  // namespace
