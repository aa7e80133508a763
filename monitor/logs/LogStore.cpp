/*
 * Reads day files of log records, hands the records to the master callback, and deletes single
 * records together with their log files. fetchLogsFrom and fetchAllLogs choose dates, parseXmlFile
 * turns a date into up to three day keys, and a key is answered from cache_ or through readDay
 * before deliver passes the records on. cache_ and unreadable_ share those keys, and deleteNode
 * adjusts them after a successful write. The helpers at the end map operation names to codes,
 * parse record dates and compare two records for sorting.
 */
#include "monitor/logs/LogStore.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>

#include "foundation/text/HVLocalizedString.h"
#include "logging/ViewLogsXml.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Utf16.h"

namespace {

namespace text = platform::text;

std::string homeValue(const std::string& key, const std::string& home) {
  return text::standardizePath(text::format(HVLocalizedString(key), {home}));
}

// realpath resolves symbolic links and ".." and fails for a path that does not exist, so nullopt
// also covers a missing folder.
std::optional<std::string> canonical(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

bool endsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Text after the leading number is ignored: "12x" gives 12, and text without a leading number
// gives 0.
long long integerOf(const std::string& s) {
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  return end == s.c_str() ? 0 : v;
}

// Runs of digits compare by value, the rest by character.
int numericCompare(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
      std::size_t ie = i, je = j;
      while (ie < a.size() && std::isdigit(static_cast<unsigned char>(a[ie]))) ++ie;
      while (je < b.size() && std::isdigit(static_cast<unsigned char>(b[je]))) ++je;
      // The digit runs stay text, so a long run cannot overflow an integer. Once leading zeros are
      // gone, the longer run is the larger number: "9" sorts before "10" because 1 digit is fewer
      // than 2. One digit is kept, so "000" equals "0".
      std::string_view da(a.data() + i, ie - i), db(b.data() + j, je - j);
      while (da.size() > 1 && da.front() == '0') da.remove_prefix(1);
      while (db.size() > 1 && db.front() == '0') db.remove_prefix(1);
      if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
      if (const int c = da.compare(db)) return c < 0 ? -1 : 1;
      i = ie, j = je;
    } else {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
      ++i, ++j;
    }
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

int plainCompare(const std::string& a, const std::string& b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::tm localDay(const platform::Date& d) {
  const std::time_t t = static_cast<std::time_t>(d.secondsSince1970);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Must yield the form isDayKey accepts, since the text becomes part of a file name. tm_mon counts
// from 0 and tm_year from 1900: month 0, day 5 and year 124 give "01-05-2024".
std::string dayText(const std::tm& tm) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d-%02d-%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
  return buf;
}

}  // namespace

// The roots are resolved here so that isOwnLogFile compares resolved paths on both sides. A folder
// that does not exist at this moment is left out of the list.
LogManager::LogManager(std::string folder, std::vector<std::string> ownLogFolders, Master master)
    : folder_(std::move(folder)), master_(std::move(master)) {
  for (const std::string& f : ownLogFolders) {
    if (std::optional<std::string> c = canonical(f)) ownLogFolders_.push_back(*c);
  }
}

std::unique_ptr<LogManager> LogManager::initWithMaster(const std::string& home, Master master) {
  return std::make_unique<LogManager>(
      homeValue("LogsDumpPath", home),
      std::vector<std::string>{homeValue("SessionLogsNewFolderPath", home), homeValue("SessionLogsFolderPath", home)},
      std::move(master));
}

std::unique_ptr<LogManager> LogManager::initWithController(const std::string& home, Master master) {
  return std::make_unique<LogManager>(
      homeValue("LogsDumpOldPath", home),
      std::vector<std::string>{homeValue("SessionLogsNewFolderPath", home), homeValue("SessionLogsFolderPath", home)},
      std::move(master));
}

// Strips at most one kind suffix, then checks the shape, not the calendar: "01-05-2024_sync"
// shrinks from 15 to 10 characters and passes, and so does "99-99-9999". A key that passes holds
// no "/", so dayFilePath names a file directly in folder_.
bool LogManager::isDayKey(const std::string& key) {
  std::string day = key;
  for (std::string_view kind : {"_cdp", "_sync"}) {
    if (endsWith(day, kind)) {
      day.resize(day.size() - kind.size());
      break;
    }
  }
  if (day.size() != 10 || day[2] != '-' || day[5] != '-') return false;
  for (std::size_t i : {0, 1, 3, 4, 6, 7, 8, 9}) {
    if (!std::isdigit(static_cast<unsigned char>(day[i]))) return false;
  }
  return true;
}

std::optional<std::string> LogManager::dayFilePath(const std::string& key) const {
  if (!isDayKey(key)) return std::nullopt;
  return folder_ + "/" + key + ".xml";
}

std::optional<LogManager::Day> LogManager::readDay(const std::string& key) const {
  const std::optional<std::string> path = dayFilePath(key);
  if (!path) return std::nullopt;
  std::optional<ViewLogsXml::DayFileContent> content = ViewLogsXml::listDayFile(*path);
  if (!content) return std::nullopt;
  return Day{std::move(content->records), std::move(content->unreadable)};
}

void LogManager::deliver(const std::vector<LogNode>& records) {
  if (master_ && !records.empty()) master_(records);
}

// The master is called once per non-empty file, not once per date. isParsed_ tells how the last
// existing file was handled: true for a read from disk, even a failed one, false for the cache.
void LogManager::parseXmlFile(const std::string& date) {
  const std::string today = dayText(localDay(platform::Date::now()));
  for (const char* kind : {"_cdp", "_sync", ""}) {
    const std::string key = date + kind;
    const std::optional<std::string> path = dayFilePath(key);
    if (!path || !platform::fileio::exists(*path)) continue;
    // Today's files may still grow; other days are read once per store.
    if (date != today) {
      if (auto it = cache_.find(key); it != cache_.end()) {
        isParsed_ = false;
        deliver(it->second);
        continue;
      }
    }
    isParsed_ = true;
    std::optional<Day> day = readDay(key);
    if (!day) continue;
    // A day with unreadable records stays uncached, so its file is read again each time.
    if (day->unreadable.empty()) {
      cache_[key] = day->records;
      unreadable_.erase(key);
    } else {
      cache_.erase(key);
      unreadable_[key] = day->unreadable;
    }
    deliver(day->records);
  }
}

// Steps day by day from first, keeping its clock time, and stops at the first step that reaches
// end.
void LogManager::fetchLogsFrom(const platform::Date& first, const platform::Date& end) {
  std::tm tm = localDay(first);
  for (int guard = 0; guard < 100000; ++guard) {
    std::tm probe = tm;
    probe.tm_isdst = -1;
    // mktime normalises the date, so January 32 becomes February 1 and month ends need no special
    // case. The -1 above makes it work out daylight saving for each day anew.
    const std::time_t t = std::mktime(&probe);
    if (static_cast<double>(t) >= end.secondsSince1970) break;
    parseXmlFile(dayText(probe));
    tm = probe;
    tm.tm_mday += 1;
  }
}

void LogManager::fetchAllLogs() {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder_.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (endsWith(name, ".xml")) names.push_back(name.substr(0, name.size() - 4));
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  // The kinds of one day collapse into one date, because parseXmlFile looks for all three itself;
  // without the set, a day with three files would be delivered three times. Dates come out in text
  // order, month first: 01-05-2024 before 12-31-2023.
  std::set<std::string> dates;
  for (const std::string& key : names) {
    if (!isDayKey(key)) continue;
    dates.insert(key.substr(0, 10));
  }
  for (const std::string& date : dates) parseXmlFile(date);
}

// Candidates only; nothing here checks that they exist. The suffixes have to agree with those
// LogDetailsPane opens.
std::vector<std::string> LogManager::logFilesOf(const std::string& logfile) {
  return {logfile + ".sync-up", logfile + ".sync-down", logfile + ".delete", logfile + ".rename",
          logfile,              logfile + ".summary",   logfile + "_info"};
}

bool LogManager::isOwnLogFile(const std::string& path) const {
  if (path.empty() || path.front() != '/') return false;
  const std::size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  // Only the parent is resolved, so the file itself may be missing, and a symbolic link is judged
  // by where it lies, not by its target. With plain folders, "/logs/../x/a" has the parent "/x"
  // and fails for the root "/logs".
  const std::optional<std::string> parent = canonical(slash == 0 ? "/" : path.substr(0, slash));
  if (!parent) return false;
  for (const std::string& root : ownLogFolders_) {
    // The added "/" keeps the root "/a/logs" from matching "/a/logs-old".
    if (*parent == root || parent->rfind(root + "/", 0) == 0) return true;
  }
  return false;
}

// Returns true only when the day file was written without the record. Log files are removed after
// that, so a failed write leaves them in place; whether their removal works does not change the
// result.
bool LogManager::deleteNode(const LogNode& record, const std::string& key) {
  const std::optional<std::string> path = dayFilePath(key);
  if (!path) return false;
  // Read, changed and written back under the lock the daemon's writers take too, so a record
  // the daemon appends meanwhile is neither lost nor overwritten.
  bool found = false;
  Day day;
  const ViewLogsXml::EditResult result = ViewLogsXml::editDayFile(*path, [&](ViewLogsXml::DayFileContent& content) {
    auto it = std::find(content.records.begin(), content.records.end(), record);
    if (it == content.records.end()) return false;
    found = true;
    // Only the first equal record goes; a duplicate stays in the file.
    content.records.erase(it);
    day = Day{content.records, content.unreadable};
    return true;
  });
  if (!found) return false;
  if (result != ViewLogsXml::EditResult::kWritten) return false;

  // Log files named by a record are removed only inside the user's own log folders; a planted
  // path elsewhere is left alone.
  for (const std::string& f : logFilesOf(record.logfile())) {
    if (isOwnLogFile(f)) platform::safefile::removeFile(f);
  }
  // Only a day with records and nothing unreadable is cached; otherwise the entry is dropped and
  // the next fetch reads the file again.
  if (day.unreadable.empty() && !day.records.empty()) {
    cache_[key] = day.records;
  } else {
    cache_.erase(key);
  }
  if (day.records.empty() && day.unreadable.empty()) unreadable_.erase(key);
  return true;
}

std::string LogManager::flattenSelfToXML(const LogNode& r) { return ViewLogsXml::storedRecordText(r); }

std::string LogManager::getXMLfromNodes(const std::vector<LogNode>& records, const std::vector<std::string>& unreadable) {
  return ViewLogsXml::documentText(records, unreadable);
}

// "local restore" matches in any letter case, the table names only exactly: "PutBack" gives "9",
// while "putback" falls through to "12".
std::string LogManager::getOptypeForOperationName(const std::string& name) {
  static const std::pair<const char*, int> kTable[] = {
      {"Backup", 1},           {"Network drive backup", 1},   {"Schedule", 2},
      {"Restore", 3},          {"Delete", 5},                 {"Rename", 6},
      {"PutBack", 9},          {"Local Backup", 13},          {"Schedule Backup", 2},
      {"Scheduled Backup", 2}, {"Schedule Restore", 11},      {"Schedule Local Backup", 14},
      {"Local Scheduled Backup", 14}, {"Continuous Data Protection", 7}, {"Archive Cleanup", 8},
      {"Local Delete", 16},
  };
  if (platform::utf16::toLower(name) == "local restore") return "15";
  for (const auto& [n, code] : kTable) {
    if (name == n) return std::to_string(code);
  }
  return "12";
}

std::optional<platform::Date> LogManager::recordDate(const std::string& datetime) {
  // The daemon's records, the converted old logs and the archive's end-time form.
  static const platform::DateFormatter kForms[] = {
      platform::DateFormatter("MM-dd-yyyy HH:mm:ss"),
      platform::DateFormatter("MM-dd-yyyy-HH-mm-ss"),
      platform::DateFormatter("MMM dd, yyyy hh:mm:ss a"),
  };
  for (const platform::DateFormatter& f : kForms) {
    if (std::optional<platform::Date> d = f.parse(datetime)) return d;
  }
  return std::nullopt;
}

// The result is three-way, not a bool: negative puts a first, and descending order flips the sign.
int LogManager::sort(const LogNode& a, const LogNode& b, const SortContext& context) {
  int result = 1;
  if (context.key == "Operation") {
    auto name = [&context](const LogNode& n) {
      // Operations are ordered by name, not by code; the context's own naming function takes
      // precedence over getOpName.
      const long long code = integerOf(n.optype());
      return context.operationName ? context.operationName(code) : LogNode::getOpName(code).value_or("");
    };
    result = plainCompare(name(a), name(b));
  } else if (context.key == "Duration") {
    result = numericCompare(a.duration(), b.duration());
  } else if (context.key == "Status") {
    result = plainCompare(a.status(), b.status());
  } else if (context.key == "Files") {
    result = numericCompare(a.files(), b.files());
  } else if (context.key == "DateTime") {
    const std::optional<platform::Date> da = recordDate(a.datetime());
    const std::optional<platform::Date> db = recordDate(b.datetime());
    if (da && db) {
      result = *da < *db ? -1 : (*db < *da ? 1 : 0);
    } else if (da || db) {
      // A record whose date cannot be parsed sorts before dated ones, and after them when
      // descending.
      result = da ? 1 : -1;
    } else {
      result = plainCompare(a.datetime(), b.datetime());
    }
  }
  return context.isDescending ? -result : result;
}
