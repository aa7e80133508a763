#pragma once
// The one append routine of every log writer, and the size cap shared by the loggers.
// Logging never fails visibly: none of these report a write error.

#include <cstdint>
#include <string>
#include <string_view>

// Appends `text` to the file at `path`: O_APPEND when the file exists (concurrent appenders in
// this and other processes never overwrite each other), else the file is created atomically.
// Nothing happens for an empty path or empty text.
void writeToFile(const std::string& path, std::string_view text);

// True when the retain-details file (key "RetainDetailsFile") holds "ShouldRetainLogs" equal to
// the text "1". Any other value, a missing key or an unreadable file means no retention.
bool shouldRetainLogs();

// Empties the file at `path` (atomically, as empty text) when it is larger than `capBytes`.
// With `consultRetention`, a file is kept whatever its size while logs are retained; the setting
// is read anew on each call. True when the file was emptied.
bool clearLogsIfLarger(const std::string& path, std::uint64_t capBytes, bool consultRetention);
