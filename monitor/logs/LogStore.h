#pragma once
// The monitor's log store (`LogManager`): reads the view-logs day files of a date range, or every
// day file of its folder, keeps the records of past days in memory, and deletes a record with
// its log files. Records are read through logging/'s ViewLogsXml, so a day file with a bad record
// still lists the others. Everything runs on the caller's thread; records reach the master
// before the fetch returns.
//
// A record names its own log files and day file, and the day files are shared with the daemon:
// a deletion removes log files only inside the user's own log folders and rewrites only day
// files of this store whose name is a day key.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/LogNode.h"
#include "platform/Value.h"

class LogManager {
 public:
  using Master = std::function<void(const std::vector<LogNode>&)>;

  // `folder` is the store folder; `ownLogFolders` the folders whose files a deletion may remove.
  LogManager(std::string folder, std::vector<std::string> ownLogFolders, Master master);
  // The current store (key `LogsDumpPath`) and the archive store (`LogsDumpOldPath`) of the user
  // whose home is `home`; both may delete inside the user's session-log folders.
  static std::unique_ptr<LogManager> initWithMaster(const std::string& home, Master master);
  static std::unique_ptr<LogManager> initWithController(const std::string& home, Master master);

  const std::string& folder() const { return folder_; }

  // Every day from `first` while it is earlier than `end` (local calendar days).
  void fetchLogsFrom(const platform::Date& first, const platform::Date& end);
  // Every day that has a day file in the store folder; a date is read once.
  void fetchAllLogs();
  // The continuous-protection, sync and ordinary day files of one "MM-dd-yyyy" date, in that order.
  void parseXmlFile(const std::string& date);

  // Deletes `record` from the day `fileKey`, with its log files; reads the day first when it is
  // not in memory. False when the day holds no such record.
  bool deleteNode(const LogNode& record, const std::string& fileKey);

  // The text of a whole day file: the records, then the kept texts of records that did not parse.
  static std::string getXMLfromNodes(const std::vector<LogNode>& records, const std::vector<std::string>& unreadable = {});
  // One record as the day file holds it (logging's writer, values escaped).
  static std::string flattenSelfToXML(const LogNode& record);
  // Path of the day file of a key; none for a text that is not a day key ("MM-dd-yyyy", "_cdp", "_sync").
  std::optional<std::string> dayFilePath(const std::string& fileKey) const;
  static bool isDayKey(const std::string& fileKey);

  // Operation name to type number as decimal text; 12 for any other name.
  static std::string getOptypeForOperationName(const std::string& name);
  // The files of a record whose details log is `logfile`, in deletion order.
  static std::vector<std::string> logFilesOf(const std::string& logfile);
  // True when `path` lies inside one of the store's own log folders (canonical, links resolved).
  bool isOwnLogFile(const std::string& path) const;

  // Record order for the viewer's column sorts: -1, 0 or 1. "DateTime" compares the dates by
  // value whichever of the writers' forms each record uses; a date that does not read sorts
  // before every date.
  struct SortContext {
    std::string key;
    bool isDescending = false;
    std::function<std::string(long long)> operationName;
  };
  static int sort(const LogNode& a, const LogNode& b, const SortContext& context);
  static std::optional<platform::Date> recordDate(const std::string& datetime);

  bool isParsed() const { return isParsed_; }
  const std::map<std::string, std::vector<LogNode>>& mLogData() const { return cache_; }

 private:
  struct Day {
    std::vector<LogNode> records;
    std::vector<std::string> unreadable;
  };
  // The day of `key` as read now; none when its file is missing.
  std::optional<Day> readDay(const std::string& key) const;
  void deliver(const std::vector<LogNode>& records);

  std::string folder_;
  std::vector<std::string> ownLogFolders_;  // canonical
  Master master_;
  bool isParsed_ = false;
  std::map<std::string, std::vector<LogNode>> cache_;
  std::map<std::string, std::vector<std::string>> unreadable_;
};
