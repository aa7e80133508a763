// Backup status, considered and exclusion flags, and the cache-database twins of the status writes.
#include "backupset_db/DBFileUtility.h"
#include "backupset_db/DataBaseController.h"
#include "backupset_db/DataBaseControllerInternal.h"

using namespace bsdb;
using platform::Value;

// The answer is true only if the polled work finished, the transaction was committed and the
// update itself reported success. The block writes to the local result by reference, so it must
// not run on after this method has returned.
bool DataBaseController::updateStatusinDBForFilePaths(const Strings& paths, const std::string& profile,
                                                      const std::string& backupType, bool status) {
  bool result = false;
  bool done = runPolled([&] {
    auto q = sqlq();
    bool committed = transact(q, "updateStatusinDBForFilePaths", [&](SQLConnection& db, bool&) {
      result = updateStausOfFilePaths(paths, profile, db, backupType, status);
    });
    // Runs after the transaction and whether or not it was committed, to give back memory that
    // SQLite holds for this connection. The queue can be null here.
    if (q) q->inDatabase([](SQLConnection& db) { db.ShrinkMemory(); });
    // Leaving here keeps the cleanup table in step: it must not list files as backed up when their
    // status change was not committed.
    if (!committed) {
      result = false;
      return;
    }
    // Backed-up files are known to be on the server from now on.
    if (!status) updateCleanupTableWithFilePaths(paths, profile, backupType);
  });
  return done && result;
}

// Expects to run inside the caller's transaction on db, which may be the main or the cache
// database. The answer is that of the last UPDATE run, and true if none ran. An UPDATE that
// matches no row still counts as success.
bool DataBaseController::updateStausOfFilePaths(const Strings& paths, const std::string& profile, SQLConnection& db,
                                                const std::string& backupType, bool status) {
  if (paths.empty()) return true;
  const int kind = userKind();
  // For kind 1 a status change in either direction also clears both considered flags; the other
  // kinds change the status alone.
  const char* sql = kind == 1
                        ? "UPDATE hvfile SET BACKUP_STATUS = ?, CONSIDERED = 0, LINK_CONSIDERED = 0 WHERE NAME = ? AND  "
                          "BKSET_NAME = ? AND DIRID = ?"
                        : "UPDATE hvfile SET BACKUP_STATUS = ? WHERE NAME = ? AND  BKSET_NAME = ? AND DIRID = ?";
  const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
  const std::string mpc = kind == 0 ? mpcName() : std::string();
  // Lives for one call, so several paths in one folder need a single folder lookup, and ids of one
  // database are never used on another.
  FolderCache cache;
  bool last = true;
  for (const auto& path : paths) {
    // A stop request ends the loop between two paths and hands back the answer so far, not a
    // failure.
    if (shouldStopDBOperation_.load()) return last;
    if (path.empty()) continue;
    const std::string folder = DBFileUtility::parentFolder(path);
    std::optional<std::int64_t> dirid;
    // Kinds other than 0 go through folderDirid, which adds missing folder rows. Kind 0 only looks
    // the folder up by name and machine name. A folder that is not found is not cached there, so
    // the next path in it is looked up again.
    if (kind != 0) {
      dirid = folderDirid(folder, db, cache, true);
    } else if (auto it = cache.find(folder); it != cache.end()) {
      dirid = it->second;
    } else {
      dirid = fetchDiridProductionUserForParentFolderName(folder, mpc, db);
      if (dirid) cache.emplace(folder, *dirid);
    }
    // Without a folder id no file row can be addressed. The path is skipped and the answer stays
    // as it was.
    if (!dirid) continue;
    // Names are compared in their stored, quoted form: /a/b/x is looked for as 'x' with the DIRID
    // of the folder /a/b.
    last = db.executeUpdate(sql, {status ? 1 : 0, DBFileUtility::quotedFileName(path), bkset, *dirid});
  }
  return last;
}

// All checksums are handled in one transaction. The caller gets no answer about its outcome.
void DataBaseController::setConsideredForChecksums(const Strings& checksums, const std::string& profile,
                                                   const std::string& backupType, bool check) {
  runPolled([&] {
    transact(sqlq(), "setConsideredForChecksums", [&](SQLConnection& db, bool&) {
      updateConsideredForChecksums(checksums, profile, db, backupType, check);
    });
  });
}

bool DataBaseController::setConsideredForFilePaths(const Strings& paths, const std::string& profile,
                                                   const std::string& backupType) {
  bool result = false;
  bool done = runPolled([&] {
    bool committed = transact(sqlq(), "setConsideredForFilePaths", [&](SQLConnection& db, bool&) {
      result = updateConsideredOfFilePaths(paths, profile, db, backupType);
    });
    if (!committed) result = false;
  });
  return done && result;
}

// Shared frame for writes to the cache database: one transaction around work, whose answer counts
// only after a commit. When no cache database is open there is nothing to keep in step, and that
// counts as success.
bool DataBaseController::transactOnCacheDB(const char* what, const std::function<bool(SQLConnection&)>& work) {
  if (!sqlq_prev()) return true;
  bool result = false;
  bool done = runPolled([&] {
    // Fetched again because the cache database may have been closed between the check above and
    // the moment this block runs.
    auto q = sqlq_prev();
    if (!q) {
      result = true;
      return;
    }
    bool committed = transact(q, what, [&](SQLConnection& db, bool&) { result = work(db); });
    if (!committed) result = false;
  });
  return done && result;
}

bool DataBaseController::updateStatusinCacheDBForFilePaths(const Strings& paths, const std::string& profile,
                                                           const std::string& backupType, bool status) {
  return transactOnCacheDB("updateStatusinCacheDBForFilePaths", [&](SQLConnection& db) {
    const bool ok = updateStausOfFilePaths(paths, profile, db, backupType, status);
    // Here the memory is released from within the work itself, before transact() ends, because
    // only the connection is at hand.
    db.ShrinkMemory();
    return ok;
  });
}

bool DataBaseController::resetBackupStatusForAllFilesInCacheDBHvfileForProfile(const std::string& profile,
                                                                               const std::string& backupType) {
  return transactOnCacheDB("resetBackupStatusForAllFilesInCacheDBHvfileForProfile", [&](SQLConnection& db) {
    return resetBackupStatusForAllFilesInHvfileForProfile(profile, db, backupType);
  });
}

// Works in two steps: the folder ids are read first, outside the transaction, and the rows are
// then updated by id.
bool DataBaseController::updateBackupStatusInCacheDBHvfileForFolderPaths(const Strings& folders,
                                                                         const std::string& profile,
                                                                         const std::string& backupType) {
  auto q = sqlq_prev();
  if (!q) return true;
  return setBackupStatusForFilePathsForCacheDB(diridsOfFolders(q, folders), profile, backupType);
}

// The ids must come from the cache database's own folder table, as the method above reads them.
bool DataBaseController::setBackupStatusForFilePathsForCacheDB(const RowIds& dirids, const std::string& profile,
                                                               const std::string& backupType) {
  return transactOnCacheDB("setBackupStatusForFilePathsForCacheDB", [&](SQLConnection& db) {
    return updateBackupStatusForFilePaths(dirids, profile, db, backupType);
  });
}

// No value means that the query failed or could not run, while 0 is a valid count. Callers must
// keep the two apart.
std::optional<std::int32_t> DataBaseController::countQuery(const std::string& sql, const SQLArguments& args,
                                                           const char* what) {
  std::optional<std::int32_t> count;
  // Stays in place if the block below is never run, so the trace then names the right cause.
  std::string error = "database not open";
  direct(sqlq(), [&](SQLConnection& db) {
    SQLResultSet rs = db.executeQuery(sql, args);
    if (rs.next()) {
      count = rs.intForColumnIndex(0);
    } else if (rs.hadError()) {
      // next() answers false both for a failure and for a result without rows; hadError() tells
      // them apart.
      error = db.lastErrorMessage();
    } else {
      count = 0;
    }
  });
  if (!count) dedupTrace(fmt("%@ error %@ path-%@", {what, error, dbPath()}));
  return count;
}

// Counts files that are not excluded and either have the hash NA or are marked considered. A file
// with the hash abc counts while CONSIDERED is 1 and no longer once it is 0.
std::optional<std::int32_t> DataBaseController::getChecksumTotalFileCountForProfile(const std::string& profile,
                                                                                   const std::string& backupType) {
  return countQuery(
      "SELECT COUNT(NAME) FROM hvfile WHERE BKSET_NAME = ? AND EXCLUDED = ? AND (HASH_VALUE = ? OR CONSIDERED = ?)",
      {getBackupsetStringWithBackupType(backupType, profile), 0, "NA", 1}, "getChecksumTotalFileCountForProfile");
}

// Builds text for a message, one line per file, with names in their stored quotes. If the query
// finds nothing or fails, the heading comes back alone.
std::string DataBaseController::getDetailsOfFilesForDedupUser(const std::string& profile,
                                                              const std::string& backupType) {
  std::string list;
  direct(sqlq(), [&](SQLConnection& db) {
    SQLResultSet rs = db.executeQuery(
        "SELECT NAME ,HASH_VALUE, CONSIDERED, BACKUP_STATUS  FROM hvfile WHERE BKSET_NAME = ? AND EXCLUDED = ? AND "
        "HASH_VALUE = ?",
        {getBackupsetStringWithBackupType(backupType, profile), 0, ""});
    while (rs.next()) {
      list += "Name: " + rs.stringForColumnIndex(0) + " Hash_Value: " + rs.stringForColumnIndex(1) +
              " Consider: " + std::to_string(rs.intForColumnIndex(2)) +
              " Backup_Stasus: " + std::to_string(rs.intForColumnIndex(3)) + "\n";
    }
  });
  return "Unexpected Error For Files ::\n" + list + "\n";
}

// Lists more than the variant above: a file that is not excluded also appears when its CONSIDERED
// is 0, whatever its hash.
std::string DataBaseController::getDetailsOfFiles(const std::string& profile, const std::string& backupType) {
  std::string list;
  direct(sqlq(), [&](SQLConnection& db) {
    SQLResultSet rs = db.executeQuery(
        "SELECT NAME ,HASH_VALUE, CONSIDERED, BACKUP_STATUS  FROM hvfile WHERE BKSET_NAME = ? AND EXCLUDED = ? AND "
        "(HASH_VALUE = ? OR CONSIDERED = ?)",
        {getBackupsetStringWithBackupType(backupType, profile), 0, "", 0});
    while (rs.next()) {
      list += "Name: " + rs.stringForColumnIndex(0) + "Hash_Value: " + rs.stringForColumnIndex(1) +
              "Consider: " + std::to_string(rs.intForColumnIndex(2)) +
              "Backup_Stasus: " + std::to_string(rs.intForColumnIndex(3)) + "\n";
    }
  });
  return fmt("Unexpected Error For Files :: %@", {list}) + "\n";
}

bool DataBaseController::updateExcludeStateinDBForFilePaths(const Value& states, const std::string& profile,
                                                            const std::string& backupType) {
  // The work can run after this method has returned, so the arguments are captured by value. The
  // controller is held only by pointer and must outlive the queued work.
  runNotWaited(Work::Main, [this, states, profile, backupType] {
    transact(sqlq(), "updateExcludeStateinDBForFilePaths", [&](SQLConnection& db, bool&) {
      updateExcludeOfFilePaths(states, profile, db, backupType);
    });
  });
  return false;  // not waited: the answer cannot reflect the work
}

// Takes a dictionary from path to exclusion flag. Anything else, or an empty one, is nothing to do
// and counts as success.
bool DataBaseController::updateExcludeOfFilePaths(const Value& states, const std::string& profile, SQLConnection& db,
                                                  const std::string& backupType) {
  if (!states.isDictionary() || states.size() == 0) return true;
  const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
  bool last = true;
  for (const auto& [path, value] : states.asDictionary()) {
    if (shouldStopDBOperation_.load()) return last;
    if (path.empty()) continue;
    // The folder is found within the statement itself, so unlike the status update this adds no
    // folder rows, and an unknown folder simply matches nothing. For /a/b/x the names are 'x' and
    // '/a/b/'. IN allows for several folder rows of the same name.
    last = db.executeUpdate(
        "UPDATE hvfile SET EXCLUDED = ? WHERE NAME = ? AND BKSET_NAME = ? AND DIRID IN (SELECT DIRID FROM hvfolder "
        "WHERE NAME = ?)",
        {SQLValue::fromValue(value), DBFileUtility::quotedFileName(path), bkset,
         DBFileUtility::quotedFolderName(DBFileUtility::parentFolder(path))});
    // These errors concern the database as a whole, so the remaining paths are not tried. Any
    // other error only sets the answer, and the loop goes on with the next path.
    if (isBusyLockedOrCantOpen(db.lastErrorCode())) {
      dedupTrace(fmt("updateExcludeOfFilePaths error %@ path-%@", {db.lastErrorMessage(), db.databasePath()}));
      return false;
    }
  }
  return last;
}
