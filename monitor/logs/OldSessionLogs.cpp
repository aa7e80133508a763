/*
 * Turns session logs already on disk into records the log viewer can list, and sorts loosely named
 * logs into one folder per operation. For the current logs the move has to come first, because the
 * records are built only from files inside those operation folders. Building them is a one-time
 * step, guarded by a kept setting and by the absence of day files in the store; the archive gets
 * only the move.
 */
#include "monitor/logs/OldSessionLogs.h"

#include <sys/stat.h>

#include <QSettings>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "foundation/text/HVLocalizedString.h"
#include "monitor/logs/LogStore.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace fs = std::filesystem;
namespace text = platform::text;

namespace oldlogs {
namespace {

constexpr int kDaysBack = 30;
// Checked after a whole day has been added, so the total can pass it: 49 records and then a day of
// 10 end at 59.
constexpr int kRecordLimit = 50;
constexpr std::size_t kMaxLogBytes = 64u << 20;

// `lstat` looks at the link itself, so a symbolic link counts as neither a plain file nor a plain
// folder and is passed over.
bool isPlainFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool isPlainFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string lower(std::string s) {
  // The cast matters for bytes above 127, such as those of UTF-8 text: `tolower` is undefined for
  // a negative value.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Names in folder order, hidden ones left out.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // A folder that is missing or cannot be read gives an empty list; an error part way keeps the
  // names found so far.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && name.front() != '.') out.push_back(name);
  }
  return out;
}

std::string dayText(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char out[16];
  std::strftime(out, sizeof out, "%m-%d-%Y", &tm);
  return out;
}

// Builds one record per log by counting lines that mention a handled file. A line adds at most
// one, however often the words occur in it.
std::vector<LogNode> nodesFromFiles(const std::string& logsFolder, const std::vector<std::string>& names,
                                    const std::string& operation) {
  std::vector<LogNode> out;
  for (const std::string& name : names) {
    const std::string path = logsFolder + "/" + operation + "/" + name;
    if (platform::fileio::exists(path + ".summary") || !isPlainFile(path)) continue;
    // A log that cannot be read counts as empty, so it gets no record.
    const std::string log = platform::safefile::readFile(path, kMaxLogBytes).value_or("");
    std::size_t count = 0;
    bool scheduled = false;
    for (const std::string& line : text::split(log, "\n")) {
      const std::string l = lower(line);
      if (operation == "Backup" || operation == "Restore") count += l.find("file size:") != std::string::npos;
      else if (operation == "Delete") count += line.find("Deleted file") != std::string::npos;
      else if (operation == "Rename") count += l.find("renamed file") != std::string::npos;
      else if (operation == "PutBack") count += l.find("moved file") != std::string::npos;
      // One such line anywhere in a backup log makes the whole record a scheduled backup.
      if (operation == "Backup" && l.find("mode : scheduled backup") != std::string::npos) scheduled = true;
    }
    const std::optional<std::string> date = getLogDate(name);
    if (count == 0 || !date) continue;
    LogNode n;
    n.setLogfile(path);
    n.setOptype(LogManager::getOptypeForOperationName(scheduled ? "Schedule" : operation));
    n.setDatetime(*date);
    n.setFiles(std::to_string(count));
    n.setStatus("Success");
    n.setDuration("--:--:--");
    // The first ten characters are the day: "03-07-2026-14-05-09" gives "03-07-2026", which later
    // names the day file.
    n.setLogname(date->substr(0, 10));
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace

std::optional<std::string> getLogDate(const std::string& name) {
  std::tm tm{};
  const char* end = ::strptime(name.c_str(), "%m-%d-%Y-%H-%M-%S", &tm);
  if (!end || *end != '\0') return std::nullopt;
  // Lets `mktime` work out daylight saving. With a fixed 0, a summer time would come back an hour
  // later and fail the comparison below.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == -1) return std::nullopt;
  std::tm back{};
  localtime_r(&t, &back);
  char out[32];
  std::strftime(out, sizeof out, "%m-%d-%Y-%H-%M-%S", &back);
  // Written back in the same pattern; a name that is no real time (month 13) does not read.
  if (name != out) return std::nullopt;
  return std::string(out);
}

// The records come grouped by operation, not sorted by time. Scheduled backups need no folder of
// their own here, as the move puts them under Backup.
std::vector<LogNode> createNodesForDate(const std::string& logsFolder, const std::string& date) {
  std::vector<LogNode> out;
  for (const char* operation : {"Backup", "Restore", "Delete", "Rename", "PutBack"}) {
    std::vector<std::string> names;
    // The whole date, year included: a run of another year of the decade is another day.
    for (const std::string& n : namesIn(logsFolder + "/" + operation))
      if (text::startsWith(n, date)) names.push_back(n);
    std::vector<LogNode> nodes = nodesFromFiles(logsFolder, names, operation);
    out.insert(out.end(), nodes.begin(), nodes.end());
  }
  return out;
}

int createOldLogs(const std::string& storeFolder, std::time_t now, const std::function<bool()>& firstTime,
                  const std::function<void()>& markDone) {
  if (!firstTime()) return 0;
  // An existing day file ends the run without marking it done, so the check is repeated at the
  // next call.
  for (const std::string& n : namesIn(storeFolder))
    if (text::endsWith(n, ".xml")) return 0;
  markDone();
  const std::string logsFolder = text::deletingLastPathComponent(storeFolder);
  std::tm start{};
  localtime_r(&now, &start);
  // The day may drop below 1, and `mktime` carries it into the month before: 03-07-2026 becomes
  // day -23 of March, which is 02-05-2026.
  start.tm_mday -= kDaysBack;
  start.tm_hour = start.tm_min = start.tm_sec = 0;
  start.tm_isdst = -1;
  const std::time_t from = std::mktime(&start);
  int made = 0;
  // Goes from today backwards, so it is the oldest days that are left out when the limit is
  // reached.
  for (std::time_t d = now; from < d; d -= 86'400) {
    const std::vector<LogNode> nodes = createNodesForDate(logsFolder, dayText(d));
    if (!nodes.empty()) {
      platform::fileio::createDirectories(storeFolder, 0700);
      platform::safefile::writeAtomically(storeFolder + "/" + nodes.front().logname() + ".xml",
                                          LogManager::getXMLfromNodes(nodes), 0600);
    }
    made += static_cast<int>(nodes.size());
    if (made > kRecordLimit) break;
  }
  return made;
}

void MoveOldLogsAtPath(const std::string& folder) {
  // Read once before anything moves. A name moved under an earlier prefix is then neither file nor
  // folder any more and is skipped.
  const std::vector<std::string> listing = namesIn(folder);
  for (const std::string prefix : {"Backup", "Restore", "Delete", "Automatic_Sync", "Rename", "Schedule", "LOGXML",
                                   "Archive Cleanup", "Sync"}) {
    const std::string target = folder + "/" +
                               (prefix == "Automatic_Sync" ? "Archive Cleanup" : prefix == "Schedule" ? "Backup" : prefix);
    for (const std::string& name : listing) {
      if (!text::startsWith(name, prefix) || name == prefix || name == text::lastPathComponent(target)) continue;
      const std::string from = folder + "/" + name;
      if (isPlainFile(from)) {
        // What follows the prefix becomes the new name: "Backup03-07-2026-14-05-09" moves to
        // "Backup/03-07-2026-14-05-09".
        const std::string rest = name.substr(prefix.size());
        if (!text::isSafePathComponent(rest)) continue;
        platform::safefile::createFolders(target, 0700);
        // A link is refused, never followed; a name already there stays.
        if (!platform::fileio::exists(target + "/" + rest) && !fs::is_symlink(target + "/" + rest))
          platform::safefile::rename(from, target + "/" + rest);
      } else if (isPlainFolder(from)) {
        platform::safefile::createFolders(target, 0700);
        bool all = true;
        for (const std::string& inner : namesIn(from)) {
          const std::string file = from + "/" + inner;
          if (!isPlainFile(file)) continue;
          const std::string to = target + "/" + inner;
          // A file whose name is taken, or whose move fails, stays where it is and keeps its old
          // folder from being removed.
          if (platform::fileio::exists(to) || fs::is_symlink(to) || !platform::safefile::rename(file, to)) all = false;
        }
        if (all) {
          std::error_code ec;
          fs::remove(from, ec);  // only an empty folder goes
        }
      }
    }
  }
}

void prepareCurrentLogs(const std::string& home) {
  MoveOldLogsAtPath(text::format(HVLocalizedString("SessionLogsNewFolderPath"), {home}));
  QSettings defaults("plomar", "ZentriMonitor");
  createOldLogs(text::format(HVLocalizedString("LogsDumpPath"), {home}), std::time(nullptr),
                [&] { return defaults.value("onlyonce", 0).toInt() == 0; },
                [&] {
                  defaults.setValue("onlyonce", 1);
                  // Writes the mark to disk at once, before any record is made.
                  defaults.sync();
                });
}

void prepareArchive(const std::string& home) {
  MoveOldLogsAtPath(text::format(HVLocalizedString("SessionLogsFolderPath"), {home}));
}

}  // namespace oldlogs
