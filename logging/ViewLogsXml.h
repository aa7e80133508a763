#pragma once
// The view-logs day files: one XML file per day ("LOGXML/<MM-dd-yyyy>.xml", and
// "<MM-dd-yyyy>_cdp.xml" for continuous protection) whose "records" root holds one "record" per
// finished operation, read back by LogParseOperation.
//
// Both writers escape every value (CDATA for "content" and "lpath", split where the text holds
// "]]>"), drop characters XML cannot carry, and put "datetime" in kDateTimePattern, the form the
// readers parse. A day file that cannot be read is renamed aside ("<name>.unreadable-<time>"),
// never overwritten. Writes to one day file are serialised; each write replaces the file
// atomically. Writers never fail visibly: a failure leaves a trace line and the file as it was.
//
// Every writer of a day file, in any process (the daemon's writers, the monitor's log store),
// holds one lock for its read-change-write: flock on the day files' folder (and a mutex per path
// within a process), so a record appended by one is never lost to another's rewrite.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "logging/LogNode.h"

class ViewLogsXml {
 public:
  ViewLogsXml() = delete;

  static constexpr const char* kDateTimePattern = "MM-dd-yyyy HH:mm:ss";
  static constexpr const char* kDayPattern = "MM-dd-yyyy";
  static constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  // The longest a writer waits for another's lock; the write then fails (file as it was).
  static constexpr std::chrono::milliseconds kLockTimeLimit{10000};

  // "<session-logs folder>/LOGXML".
  static std::string folderInSessionLogs(const std::string& sessionLogsFolder);
  // Today's day file in `folder`.
  static std::string dayFilePath(const std::string& folder, bool continuousProtection);

  // Document form (the operation reports): the record is added to the day file, or, for a
  // continuous-protection run, replaces it. The writer sets "datetime" (now) and "logname" (the
  // file's name); "mpc" is written only when not empty. True when the file was written.
  static bool writeRecord(const std::string& dayFile, const LogNode& record, bool continuousProtection);
  // Text form (the job runner and the cleanup jobs): the record's text is appended before the
  // closing tag, or the file is created. Same fields and rules as writeRecord.
  static bool appendRecordText(const std::string& dayFile, const LogNode& record);
  // The text form of one record for `dayFile`: four-space-indented lines.
  static std::string recordText(const LogNode& record, const std::string& dayFile);

  // One record as a rewrite keeps it: its own "datetime" and "logname", the same escaping.
  static std::string storedRecordText(const LogNode& record);
  // A whole day file of `records` as they stand, then the kept texts of records that did not parse.
  static std::string documentText(const std::vector<LogNode>& records, const std::vector<std::string>& unreadable = {});

  // Reads the day file under the writers' lock, lets `change` change what it lists, and, when it
  // answers true, writes it back (removes it when nothing is left), still under the lock.
  enum class EditResult { kWritten, kUnchanged, kMissing, kFailed };
  struct DayFileContent;
  static EditResult editDayFile(const std::string& dayFile, const std::function<bool(DayFileContent&)>& change);

  // The records of a day file; none when it is missing or unreadable.
  static std::optional<std::vector<LogNode>> readDayFile(const std::string& dayFile);

  // What a reader lists of a day file: a file that is not well-formed as a whole still lists
  // every record that parses on its own; the text of the others is kept as it stood, so that a
  // rewrite of the day does not lose them.
  struct DayFileContent {
    std::vector<LogNode> records;
    std::vector<std::string> unreadable;  // raw "<record>...</record>" texts that do not parse
    bool whole = true;                    // the file parsed as one document
  };
  static DayFileContent listDayText(const std::string& bytes);
  // None when the file is missing or cannot be read.
  static std::optional<DayFileContent> listDayFile(const std::string& dayFile);

  // Text as an XML document can carry it: invalid UTF-8 and characters XML 1.0 forbids become
  // U+FFFD.
  static std::string xmlSafe(const std::string& text);
  // Text as an element of a day file carries it: xmlSafe, then "&", "<", ">" and carriage
  // returns as references; or the same in CDATA sections, "]]>" split across two of them.
  static std::string escapedText(const std::string& text);
  static std::string cdataSection(const std::string& text);
};
