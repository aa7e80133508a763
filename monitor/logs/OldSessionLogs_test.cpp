/*
 * Runs the conversion and the folder move against real files in a temporary folder. Each test
 * writes logs whose names and contents decide what should happen, calls one function, then reads
 * the resulting day files or folders back from disk. The conversion tests build their names from
 * the current time, because the conversion looks only at a window of days ending at the `now` it
 * is given. Beside each kind of input that must be taken stand near misses that must be left out,
 * so a looser match fails as surely as a missing one.
 */
#include "monitor/logs/OldSessionLogs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "logging/ViewLogsXml.h"
#include "platform/FileIO.h"
#include "testing/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// Gives the local calendar day of `t`, or a longer name when the pattern adds literal text or a
// time. The buffer holds 31 characters and the end mark; the longest result used here, such as
// "03-07-2026-01-00-00", takes 19.
std::string dayOf(std::time_t t, const char* pattern = "%m-%d-%Y") {
  std::tm tm{};
  localtime_r(&t, &tm);
  char out[32];
  std::strftime(out, sizeof out, pattern, &tm);
  return out;
}

// Makes the parent folders first, so a test can name a file in a folder that does not exist yet.
// ASSERT_TRUE leaves only this helper when it fails: the test is marked as failed but goes on
// running.
void put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(platform::fileio::atomicWrite(path, content)) << path;
}

std::string lines(int n, const std::string& line) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line + "\n";
  return out;
}

// One table covers what is listed and what is not: a row with an empty `optype` must be missing
// from the day file. The rows with a type differ in folder, in the wording of their lines and in
// letter case, so type, count and case-blind matching are checked together.
TEST(OldSessionLogs, TheConversionListsEachOldRunOfTheLastMonthOnceAndOnlyOfItsOwnYear) {
  plomartest::TempDir dir;
  const std::string logs = dir.path() + "/logs", store = logs + "/LOGXML";
  const std::time_t now = std::time(nullptr);
  const std::string today = dayOf(now), yesterday = dayOf(now - 86'400);
  const std::string outside = dir.path() + "/outside";
  put(outside, lines(3, "File size: 1"));
  std::string otherYear = today;
  // Index 9 is the last digit of the year in "MM-dd-yyyy". 2026 becomes 2025, while a year ending
  // in 0 goes up instead, 2030 to 2031, so the result stays a digit. A match on month and day
  // alone would wrongly list this run.
  otherYear[9] = otherYear[9] == '0' ? '1' : static_cast<char>(otherYear[9] - 1);  // same decade, month and day
  struct Case {
    std::string path, content;
    std::string optype, files;  // "" when the run must not be listed
  };
  const std::vector<Case> cases = {
      {logs + "/Backup/" + today + "-10-00-00", lines(2, "FILE SIZE: 10") + "x\n", "1", "2"},
      {logs + "/Backup/" + today + "-11-00-00", "Mode : Scheduled Backup\n" + lines(1, "file size: 1"), "2", "1"},
      {logs + "/Restore/" + today + "-12-00-00", lines(4, "file size: 3"), "3", "4"},
      {logs + "/Delete/" + today + "-13-00-00", "Deleted file a\ndeleted file b\n", "5", "1"},
      {logs + "/Rename/" + today + "-14-00-00", "RENAMED FILE x\n", "6", "1"},
      {logs + "/PutBack/" + today + "-15-00-00", "Moved file x\n", "9", "1"},
      {logs + "/Backup/" + otherYear + "-10-00-00", lines(2, "file size: 1"), "", ""},
      {logs + "/Backup/" + today + "-16-00-00", lines(2, "file size: 1"), "", ""},  // has a summary: current format
      {logs + "/Backup/" + today + "-17-00-00", "nothing counted\n", "", ""},
      {logs + "/Backup/" + today + "-99-00-00", lines(2, "file size: 1"), "", ""},
      {logs + "/Backup/" + today + " notes", lines(2, "file size: 1"), "", ""},
  };
  for (const Case& c : cases) put(c.path, c.content);
  put(logs + "/Backup/" + today + "-16-00-00.summary", "summary");
  // The link has a valid run name and its target holds three countable lines, so only the check
  // for a plain file can keep it out of the list.
  fs::create_symlink(outside, logs + "/Backup/" + today + "-18-00-00");
  put(logs + "/Backup/" + yesterday + "-09-00-00", lines(1, "file size: 1"));

  int marked = 0;
  bool first = true;
  // Seven is the six listed cases of today plus the one run of yesterday. `markDone` also turns
  // `first` off, as a stored setting would, which the repeat call below relies on.
  EXPECT_EQ(oldlogs::createOldLogs(store, now, [&] { return first; }, [&] { ++marked, first = false; }), 7);
  EXPECT_EQ(marked, 1);
  const std::optional<std::vector<LogNode>> day = ViewLogsXml::readDayFile(store + "/" + today + ".xml");
  ASSERT_TRUE(day);
  std::map<std::string, LogNode> byLog;
  for (const LogNode& n : *day) byLog[n.logfile()] = n;
  // The map keeps one node per log path, so equal sizes prove that no run was listed twice.
  EXPECT_EQ(byLog.size(), day->size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto it = byLog.find(c.path);
    if (c.optype.empty()) {
      EXPECT_EQ(it, byLog.end());
      continue;
    }
    ASSERT_NE(it, byLog.end());
    EXPECT_EQ(it->second.optype(), c.optype);
    EXPECT_EQ(it->second.files(), c.files);
    EXPECT_EQ(it->second.status(), "Success");
    EXPECT_EQ(it->second.duration(), "--:--:--");
    // `logname` carries only the day, while `datetime` carries the whole file name: for example
    // "03-07-2026" and "03-07-2026-10-00-00".
    EXPECT_EQ(it->second.logname(), today);
    EXPECT_EQ(it->second.datetime(), fs::path(c.path).filename().string());
  }
  // A day file that is missing counts as an empty list here, so the check fails with 0 instead of
  // reading an empty optional.
  EXPECT_EQ(ViewLogsXml::readDayFile(store + "/" + yesterday + ".xml").value_or(std::vector<LogNode>{}).size(), 1u);
  // Once only: not again, and never over a store that has day files.
  EXPECT_EQ(oldlogs::createOldLogs(store, now, [&] { return first; }, [&] { ++marked; }), 0);
  // Here `firstTime` says yes, so it is the day files already in the store that must stop the run,
  // and they must do so before `markDone` is called: `marked` stays 1.
  EXPECT_EQ(oldlogs::createOldLogs(store, now, [] { return true; }, [&] { ++marked; }), 0);
  EXPECT_EQ(marked, 1);
}

// Today gives 5 runs and yesterday 48. After today the count is 5, so yesterday is still taken,
// and taken whole although the total passes 50 within it: 5 + 48 = 53. The day before yesterday
// has a run too, but must get no day file.
TEST(OldSessionLogs, TheConversionStopsAfterTheDayThatBringsTheCountPastFifty) {
  plomartest::TempDir dir;
  const std::string logs = dir.path() + "/logs", store = logs + "/LOGXML";
  const std::time_t now = std::time(nullptr);
  for (int i = 0; i < 5; ++i) put(logs + "/Backup/" + dayOf(now, "%m-%d-%Y-00-00-") + (i < 10 ? "0" : "") + std::to_string(i), "file size: 1\n");
  // The index is used as the seconds of the name, padded to two digits, so the 48 names run from
  // 00 to 47 and are all valid times.
  for (int i = 0; i < 48; ++i)
    put(logs + "/Backup/" + dayOf(now - 86'400, "%m-%d-%Y-01-00-") + (i < 10 ? "0" : "") + std::to_string(i), "file size: 1\n");
  put(logs + "/Backup/" + dayOf(now - 2 * 86'400, "%m-%d-%Y-01-00-00"), "file size: 1\n");
  EXPECT_EQ(oldlogs::createOldLogs(store, now, [] { return true; }, [] {}), 53);
  EXPECT_EQ(ViewLogsXml::readDayFile(store + "/" + dayOf(now - 86'400) + ".xml").value_or(std::vector<LogNode>{}).size(), 48u);
  EXPECT_FALSE(fs::exists(store + "/" + dayOf(now - 2 * 86'400) + ".xml"));
}

// The matched prefix is cut from a file's name and the rest, separator included, becomes the new
// name: "Backup_one.log" ends as "Backup/_one.log". For a prefixed folder only the files inside
// move, and they keep their names.
TEST(OldSessionLogs, TheFolderMoveSortsPrefixedLogsIntoTheirOperationFoldersAndReplacesNothing) {
  plomartest::TempDir dir;
  const std::string f = dir.path() + "/logs";
  put(f + "/Backup_one.log", "one");
  put(f + "/Schedule two.log", "two");
  put(f + "/Automatic_Sync-three.log", "three");
  put(f + "/Restore old/a.log", "a");
  put(f + "/Restore old/b.log", "b");
  // Its target name is "Backup/_dup", which the next line creates with other content. Both files
  // must survive unchanged.
  put(f + "/Backup_dup", "new");
  put(f + "/Backup/_dup", "kept");
  put(f + "/Delete kept/c.log", "c");
  put(f + "/Delete/c.log", "there already");
  put(dir.path() + "/outside.log", "outside");
  fs::create_symlink(dir.path() + "/outside.log", f + "/Backup_link");
  put(f + "/Unrelated.log", "u");
  oldlogs::MoveOldLogsAtPath(f);
  const std::map<std::string, std::string> expected = {
      {"Backup/_one.log", "one"},        {"Backup/ two.log", "two"},          {"Archive Cleanup/-three.log", "three"},
      {"Restore/a.log", "a"},            {"Restore/b.log", "b"},              {"Backup_dup", "new"},
      {"Backup/_dup", "kept"},           {"Delete kept/c.log", "c"},          {"Delete/c.log", "there already"},
      {"Unrelated.log", "u"},
  };
  // A file that is missing reads as "(none)", which matches none of the expected contents, so
  // absence and wrong content both fail here.
  for (const auto& [rel, content] : expected) EXPECT_EQ(platform::fileio::readFile(f + "/" + rel).value_or("(none)"), content) << rel;
  EXPECT_FALSE(fs::exists(f + "/Restore old"));
  EXPECT_FALSE(fs::exists(f + "/Backup_one.log"));
  EXPECT_TRUE(fs::is_symlink(f + "/Backup_link"));
  // `exists` follows links and the target is still there, so a link that had been moved would be
  // found by this check.
  EXPECT_FALSE(fs::exists(f + "/Backup/_link"));
  EXPECT_EQ(platform::fileio::readFile(dir.path() + "/outside.log").value_or(""), "outside");
}

}  // namespace
