#pragma once
// The rows of the destination index (hvfolder, hvfile) as every writer of it makes them: the
// schema, the folder chain of a file, the file row with its update when the file is there
// already, and the deletions. Folder and file names compare exactly (byte for byte); folder
// prefixes are exact and end at a "/".
//
// Functions of one connection, used on the thread that owns it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backupset_db/SQLConnection.h"
#include "platform/Value.h"

namespace destindex {

// Creates hvfolder, hvfile (HASH_VALUE or, for a dedup account, CHECKSUM) and their indexes,
// stopping at the first failing statement, then inserts the root folder row.
void createSchema(SQLConnection& db, bool dedup);

// How a run of writes treats failures.
struct WriteRules {
  // The folder walk stops at the first folder that is there already (else it tries every one).
  bool chainStopsAtExisting = true;
  // Busy, locked and cannot-open errors end the run (its work so far is committed by the caller).
  bool stopOnBusy = true;
  // Called with the connection's message for a statement that failed otherwise.
  std::function<void(const std::string&)> logFailure;
  // Called after every folder insert, file row and delete row (the merge paces itself there).
  std::function<void()> step;
};

// One file row to write. `checksum` empty for rows of accounts without dedup (they store
// "1234566"); `checksumGiven` false for a dedup batch record without a checksum, which only
// refreshes a row that exists.
struct FileRow {
  std::string path, modified, folderId, mpc, encName, checksum;
  std::int64_t size = 0, version = 0;
  bool checksumGiven = true;
};

// The DIRID of the folder row of `folder` ("/" for the root); -1 when there is none.
std::int64_t folderId(SQLConnection& db, const std::string& folder);
// Makes the folder rows of every ancestor of `path`.
void folderChain(SQLConnection& db, const std::string& path, const WriteRules& rules, bool* stop);

// Writes the rows in order. False when a busy, locked or cannot-open error ended the run.
bool writeFiles(SQLConnection& db, const std::vector<FileRow>& rows, bool dedup, const WriteRules& rules);
// Deletes files, and folders (paths ending in "/") with everything below them.
bool deletePaths(SQLConnection& db, const std::vector<std::string>& paths, const WriteRules& rules);

// Batch records: 12 values for accounts without dedup, 13 (with the checksum second) for dedup.
std::vector<FileRow> rowsFromBatch(const platform::Array& records, bool dedup);

bool isBusyCode(int code);
constexpr const char* kAbsentTime = "0000/00/00 00:00:00";

}  // namespace destindex
