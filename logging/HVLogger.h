#pragma once
// The logger without memory: every call formats one line and appends it to its file at once
// through writeToFile. Class operations only. The monitor's own trace, the older job runner's
// session lines and session file names, and the tail reader used by the remote requests and the
// failure notices.
//
// A message is a std::optional: an absent message writes nothing (the capped kinds still run
// their cap check). The const char* overloads treat nullptr as absent.

#include <cstdint>
#include <optional>
#include <string>

class HVLogger {
 public:
  using Message = std::optional<std::string>;

  HVLogger() = delete;

  // The monitor trace and the interactive session log are emptied once larger than this,
  // whatever the retention setting says.
  static constexpr std::uint64_t kLogCapBytes = 512000;
  // The tail reader returns at most this many UTF-16 units.
  static constexpr std::size_t kTailUnits = 13312;

  // Date of the trace lines; the interactive and daemon traces and the session file names look
  // their pattern up in the key table (the pattern itself is the key), so an installation may
  // override it.
  static constexpr const char* kTraceDatePattern = "EEE LLL d yyyy h:m:s a";
  static constexpr const char* kSessionNameDatePattern = "LL-d-yyyy-H-m-s";

  // "<message>\n" to `path`; the type (0 information, 1 success, 2 error, 3 warning) does not
  // change the line.
  static void logMsg(const Message& message, int type, const std::string& path);
  static void writeSessionLog(const Message& message, const std::string& path);
  static void logDaemonSession(const Message& message);   // ScheduledBackupLog
  static void logHalvernSession(const Message& message);  // InteractiveSessionLog, capped

  // "<date> : <message> \n".
  static void logInteractiveTrace(const Message& message);  // InteractiveTraceFilePath
  static void logDaemonTrace(const Message& message);       // DaemonTraceFilePath
  static void logMonitorTrace(const Message& message);      // MonitorTraceFilePath, capped

  // Empties the file at `path` (atomically) when it is larger than kLogCapBytes.
  static void clearLogs(const std::string& path);

  // Puts the text of `first` in front of the text of `second`: `second` ends up holding the
  // former text of `first` followed by its own text and a line feed; `first` is gone. A missing
  // `second` is simply replaced by `first`; one that cannot be read as UTF-8 text is left as it is.
  static void insertCDPSessionLogFile(const std::string& first, const std::string& second);

  // "Backup<time>", "Restore<time>", ... for types 1-11, the time as kSessionNameDatePattern;
  // "" for any other type. No extension.
  static std::string constructSessionFileNameforOperarion(long type);

  // The file's UTF-8 text, or its last kTailUnits UTF-16 units when longer (one unit fewer when
  // the cut would split a surrogate pair); "" when it cannot be read or is not UTF-8.
  static std::string getUTT8StringFromFile(const std::string& path);
  // The tail of the scheduled-backup error log (ErrorLogOfSchedulerFilePath).
  static std::string getErrorLogContentForScheduledBackup();

  static void logMsg(const char* m, int type, const std::string& path) { logMsg(msg(m), type, path); }
  static void writeSessionLog(const char* m, const std::string& path) { writeSessionLog(msg(m), path); }
  static void logDaemonSession(const char* m) { logDaemonSession(msg(m)); }
  static void logHalvernSession(const char* m) { logHalvernSession(msg(m)); }
  static void logInteractiveTrace(const char* m) { logInteractiveTrace(msg(m)); }
  static void logDaemonTrace(const char* m) { logDaemonTrace(msg(m)); }
  static void logMonitorTrace(const char* m) { logMonitorTrace(msg(m)); }

 private:
  static Message msg(const char* m) { return m ? Message(m) : std::nullopt; }
};
