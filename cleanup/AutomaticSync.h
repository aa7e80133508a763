#pragma once
// Automatic sync of an account without dedup after its scheduled backup: index rows of the
// backed-up entries whose file is gone get a first-missing date in SYNC_DATE; once gone for N
// days their server copies are deleted (the engine for Qarn accounts, the delete script for older
// ones), unless they are more than P percent of the index. The deletions reach the online file
// index as DELETE journal rows, merged at the end of the run.
//
// Entries select rows by whole path components: the entry /a/b selects \\a\b\... never \\a\bc.
// A file counts as gone only when that is known (cleanuppaths::localStateOf).
//
// Runs on the index cycle's thread; holds ServerDeletionRun::runLock() for the whole run.

#include <set>
#include <string>
#include <vector>

#include "platform/Value.h"

class DeletionSessionLog;

class AutomaticSync {
 public:
  // `indexUser`: the account whose online file index is examined.
  static void performAutosync(const std::string& indexUser);

  // The recording step of one run: DELETE journal rows for what the server reported deleted
  // (engine lines, or the script's "unlink" lines). A path of `folders` (server paths) removes
  // the folder's rows. The number of rows written.
  static int deleteFilesFromLDB(const std::string& indexUser, const platform::Value& details, DeletionSessionLog& log,
                                const std::set<std::string>& folders = {}, bool* refused = nullptr);
};
