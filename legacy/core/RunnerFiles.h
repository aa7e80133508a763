#pragma once
// The small file, text and trace helpers the runner's parts share.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "backupset_db/BackupSetRecords.h"
#include "foundation/http/URLRequest.h"
#include "platform/Value.h"

namespace legacy::runnerfiles {

// One flushed line of the schedule, daemon or deduplication trace.
void scheduleTrace(const std::string& line);
void daemonTrace(const std::string& line);
void dedupTrace(const std::string& line);

// One synchronous HTTPS request through the daemon controller's helper (the proxy credentials of
// the daemon's proxy settings): the reply body, or none; `response` gets the answer's status.
std::optional<std::string> sendRequest(const URLRequest& request, std::optional<URLResponse>* response);

// A property list, or null when the path is empty or the file does not read.
platform::Value readPlist(const std::string& path);
// A small file's text, or "" when it does not read.
std::string readText(const std::string& path);
// `value` as a property list, written whole (folders made, an existing file's owner kept).
bool writePlist(const std::string& path, const platform::Value& value, unsigned mode);
// A file the daemon writes and the job profile's monitor and the engines read: root's, 0644.
bool writeSharedFile(const std::string& path, const std::string& bytes);

// A port of the key table, or `fallback` when it names none.
std::uint16_t portSetting(const char* key, std::uint16_t fallback);
// A local time as the session log writes it ("MM-dd-yyyy HH:mm:ss").
std::string sessionTime(platform::Date d);
// A name with its line breaks shown as "\n" and "\r", for one line of a log.
std::string visibleName(const std::string& name);

inline std::string lowercased(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
inline bool contains(const std::string& s, const char* needle) { return s.find(needle) != std::string::npos; }

// Fields of a checksum record and of a count-and-size record; a negative number reads as 0.
inline std::string pathOf(const platform::Value& record) { return record[ChecksumFileRecord::kFilePath].asString(); }
inline std::uint64_t sizeOf(const platform::Value& record) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, record[ChecksumFileRecord::kFileSize].asInt()));
}
inline std::uint64_t count(const platform::Value& v) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, v[FileCountSizeRecord::kFileCount].asInt()));
}
inline std::uint64_t bytes(const platform::Value& v) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, v[FileCountSizeRecord::kFileSize].asInt()));
}

}  // namespace legacy::runnerfiles
