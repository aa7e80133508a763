#pragma once
// Reads a view-logs day file into LogNode records. Strict, event-driven parse (no network, no
// DTD, no entity declarations): a file that is not well-formed yields no records at all, which
// callers treat as a day without records.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/LogNode.h"

class LogParseOperation {
 public:
  // Parses `data` at once, on the calling thread. `master` is the owner's view (may be null; the
  // parse does not use it).
  LogParseOperation(std::string data, void* master);  // initWithData:viewController:
  LogParseOperation(const LogParseOperation&) = delete;
  LogParseOperation& operator=(const LogParseOperation&) = delete;

  // The records in file order; none when the parser reported an error.
  const std::optional<std::vector<LogNode>>& parsedData() const { return parsedData_; }
  const std::string& xmlData() const { return xmlData_; }
  void* master() const { return master_; }

  // Parser events.
  void didStartElement(std::string_view name);
  void didEndElement(std::string_view name);
  void foundCharacters(std::string_view text);

  // A "logfile" value as readers use it: a path that does not exist and lies in no home folder
  // is taken as relative to the reading process's home ("~" + path, expanded).
  static std::string readerLogFilePath(const std::string& text);

 private:
  void parse();

  std::string xmlData_;
  void* master_;
  std::optional<std::vector<LogNode>> parsedData_;
  std::optional<LogNode> currentNode_;
  std::optional<std::string> buffer_;  // text of the current element; none once it ended
};
