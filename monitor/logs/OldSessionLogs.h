#pragma once
// Older monitors kept session logs as one file per run, named by its start time, in folders per
// operation, and had no day files. The one-time conversion lists those runs in day files; the
// folder move sorts prefixed log files and per-run folders into the operation folders.
//
// Everything here works on the user's own log folders, as the user: only plain files are read or
// moved (never through a link), and a move never replaces an existing file.

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "logging/LogNode.h"

namespace oldlogs {

// The run's date ("MM-dd-yyyy-HH-mm-ss") when the whole name is such a date, else nothing.
std::optional<std::string> getLogDate(const std::string& name);

// The records of the old runs of the day `date` ("MM-dd-yyyy") in the operation folders below
// `logsFolder` ("Backup", "Restore", "Delete", "Rename", "PutBack", in that order).
std::vector<LogNode> createNodesForDate(const std::string& logsFolder, const std::string& date);

// Converts today and the 30 days before it, newest first, into day files of `storeFolder` (whose
// parent holds the operation folders), stopping after the day that brings the count past 50.
// Runs only while `firstTime()` says so, and calls `markDone()` before it starts, so a conversion
// that stops half-way is never repeated. The number of records made.
int createOldLogs(const std::string& storeFolder, std::time_t now, const std::function<bool()>& firstTime,
                  const std::function<void()>& markDone);

// Sorts the prefixed entries of `folder` into its operation folders ("Automatic_Sync" to
// "Archive Cleanup", "Schedule" to "Backup"); a folder whose files all moved is removed.
void MoveOldLogsAtPath(const std::string& folder);

// What the monitor does as it makes its log viewer for the user of `home`: the folder move of the
// current session logs, then the conversion, once per user (the "onlyonce" setting).
void prepareCurrentLogs(const std::string& home);
// Before the archive is shown: the folder move of the old session-log folder.
void prepareArchive(const std::string& home);

}  // namespace oldlogs
