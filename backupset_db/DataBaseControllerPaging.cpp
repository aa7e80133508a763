// Considered paging, the enumerated-files page and the folder and whole-set status resets.
#include <thread>

#include "backupset_db/DBFileUtility.h"
#include "backupset_db/DataBaseController.h"
#include "backupset_db/DataBaseControllerInternal.h"

using namespace bsdb;
using platform::Value;

Value DataBaseController::fetchConsideredFilesFromDBwithOffSet(std::uint64_t offset, const std::string& profile,
                                                               const std::string& backupType, bool isNonSync) {
  Array all, sync;
  std::uint64_t total = 0;
  std::int64_t largest = static_cast<std::int64_t>(offset);
  direct(sqlq(), [&](SQLConnection& db) {
    std::string sql =
        "SELECT hvfile.NAME, hvfolder.NAME, hvfile.FILE_LMD, hvfile.FILE_SIZE, hvfile.HASH_VALUE, "
        "hvfile.BACKUP_STATUS, hvfile.SEEK_ID, hvfolder.SEEK_ID, hvfile.FULLPATHSEEK_ID, hvfile.rowid FROM hvfile "
        "INNER JOIN hvfolder ON hvfile.DIRID = hvfolder.DIRID WHERE hvfile.BKSET_NAME = ? AND hvfile.HASH_VALUE != ? "
        "AND hvfile.EXCLUDED = 0 AND hvfile.CONSIDERED = 1 AND hvfile.rowid > ?";
    if (isNonSync) sql += " AND hvfile.BACKUP_STATUS = 1";
    sql += " ORDER BY hvfile.rowid LIMIT 4000";
    SQLResultSet rs = db.executeQuery(sql, {getBackupsetStringWithBackupType(backupType, profile), "",
                                            static_cast<long long>(offset)});
    std::size_t n = 0;
    while (rs.next()) {
      const std::int64_t size = rs.longLongIntForColumnIndex(3);
      const int status = rs.intForColumnIndex(5);
      Value record = Value::dictionary(
          {{ChecksumFileRecord::kFilePath, DBFileUtility::rowPath(rs.stringForColumnIndex(1), rs.stringForColumnIndex(0))},
           {ChecksumFileRecord::kFileLMD, rs.stringForColumnIndex(2)},
           {ChecksumFileRecord::kFileSize, static_cast<long long>(size)},
           {ChecksumFileRecord::kValue, rs.stringForColumnIndex(4)},
           {ChecksumFileRecord::kBackupStatus, status},
           {ChecksumFileRecord::kFileSeekId, rs.stringForColumnIndex(6)},
           {ChecksumFileRecord::kFolderSeekId, rs.stringForColumnIndex(7)},
           {ChecksumFileRecord::kFullPathSeekId, rs.stringForColumnIndex(8)}});
      total += static_cast<std::uint64_t>(size);
      largest = std::max(largest, rs.longLongIntForColumnIndex(9));
      (status != 0 ? all : sync).push_back(std::move(record));
      if (++n % 1000 == 0) std::this_thread::yield();
    }
    if (rs.hadError()) dedupTrace(fmt("fetchConsideredFilesFromDBwithOffSet error %@", {db.lastErrorMessage()}));
  });
  Value page = Value::dictionary();
  if (!all.empty()) page.set(PageRecord::kAllFiles, std::move(all));
  if (!sync.empty()) page.set(PageRecord::kSyncTotalFileCount, std::move(sync));
  page.set(PageRecord::kRowId, static_cast<long long>(largest));
  if (total) page.set(PageRecord::kTotalFileSize, static_cast<unsigned long long>(total));
  return page;
}

bool DataBaseController::updateBackupStatusInHvfileForFolderPaths(const Strings& folders, const std::string& profile,
                                                                  const std::string& backupType) {
  return setBackupStatusForFilePaths(diridsOfFolders(sqlq(), folders), profile, backupType);
}

DataBaseController::RowIds DataBaseController::diridsOfFolders(const std::shared_ptr<SQLConnectionQueue>& q,
                                                               const Strings& folders) {
  RowIds dirids;
  direct(q, [&](SQLConnection& db) {
    for (const auto& chunk : DBFileUtility::chunks(folders, DBFileUtility::kListChunk)) {
      SQLArguments args;
      for (const auto& f : chunk) args.emplace_back("'" + f + "'");
      SQLResultSet rs =
          db.executeQuery("SELECT DIRID FROM hvfolder WHERE NAME IN (" + DBFileUtility::placeholders(chunk.size()) + ")", args);
      while (rs.next()) dirids.push_back(rs.longLongIntForColumnIndex(0));
    }
  });
  return dirids;
}

bool DataBaseController::setBackupStatusForFilePaths(const RowIds& dirids, const std::string& profile,
                                                     const std::string& backupType) {
  if (dirids.empty()) return true;
  bool result = false;
  bool done = runPolled([&] {
    bool committed = transact(sqlq(), "setBackupStatusForFilePaths", [&](SQLConnection& db, bool&) {
      result = updateBackupStatusForFilePaths(dirids, profile, db, backupType);
    });
    if (!committed) result = false;
  });
  return done && result;
}

bool DataBaseController::updateBackupStatusForFilePaths(const RowIds& dirids, const std::string& profile,
                                                        SQLConnection& db, const std::string& backupType) {
  if (dirids.empty()) return true;
  const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
  const std::string set = userKind() == 1 ? "BACKUP_STATUS = 1, CONSIDERED = 0, LINK_CONSIDERED = 0" : "BACKUP_STATUS = 1";
  bool ok = true;
  for (const auto& chunk : DBFileUtility::chunks(dirids, DBFileUtility::kListChunk)) {
    SQLArguments args{bkset};
    args.insert(args.end(), chunk.begin(), chunk.end());
    if (!db.executeUpdate("UPDATE hvfile SET " + set + " WHERE BKSET_NAME = ? AND DIRID IN (" +
                              DBFileUtility::placeholders(chunk.size()) + ")",
                          args)) {
      ok = false;
      if (isBusyLockedOrCantOpen(db.lastErrorCode())) {
        dedupTrace(fmt("updateBackupStatusForFilePaths 1 error %d ", {std::to_string(db.lastErrorCode())}));
      }
    }
  }
  return ok;
}

bool DataBaseController::resetBackupStatusForAllFilesInHvfileForProfile(const std::string& profile,
                                                                        const std::string& backupType) {
  bool result = true;
  runWaited(Work::Main, [&] {
    bool committed = transact(sqlq(), "resetBackupStatusForAllFilesInHvfileForProfile", [&](SQLConnection& db, bool&) {
      result = resetBackupStatusForAllFilesInHvfileForProfile(profile, db, backupType);
    });
    if (!committed) result = false;
  });
  return result;
}

bool DataBaseController::resetBackupStatusForAllFilesInHvfileForProfile(const std::string& profile, SQLConnection& db,
                                                                        const std::string& backupType) {
  const std::string set = userKind() == 1 ? "BACKUP_STATUS = 1, CONSIDERED = 0, LINK_CONSIDERED = 0" : "BACKUP_STATUS = 1";
  bool ok = db.executeUpdate("UPDATE hvfile SET " + set + " WHERE BKSET_NAME = ?",
                             {getBackupsetStringWithBackupType(backupType, profile)});
  if (!ok && isBusyLockedOrCantOpen(db.lastErrorCode())) {
    dedupTrace(fmt("resetConsideredAndBackupStatusInHvfileForProfile 1 error %@ ", {db.lastErrorMessage()}));
  }
  return ok;
}

Value DataBaseController::fetchEnumeratedFilesFromDBwithOffSet(std::uint64_t offset, const std::string& profile,
                                                               const std::string& backupType) {
  Array files;
  std::uint64_t total = 0;
  std::optional<std::int64_t> largest;
  direct(sqlq(), [&](SQLConnection& db) {
    // In row-id order: the caller pages on the largest row id of each page.
    SQLResultSet rs = db.executeQuery(
        "SELECT hvfile.NAME, hvfolder.NAME, hvfile.FILE_SIZE, hvfile.rowid FROM hvfile INNER JOIN hvfolder ON "
        "hvfile.DIRID = hvfolder.DIRID WHERE hvfile.BKSET_NAME = ? AND hvfile.EXCLUDED = 0 AND hvfile.rowid > ? "
        "ORDER BY hvfile.rowid LIMIT 4000",
        {getBackupsetStringWithBackupType(backupType, profile), static_cast<long long>(offset)});
    std::size_t n = 0;
    while (rs.next()) {
      const std::int64_t size = rs.longLongIntForColumnIndex(2);
      files.push_back(Value::dictionary(
          {{PageRecord::kFilePath, DBFileUtility::rowPath(rs.stringForColumnIndex(1), rs.stringForColumnIndex(0))},
           {PageRecord::kFileSize, static_cast<long long>(size)}}));
      total += static_cast<std::uint64_t>(size);
      largest = std::max(largest.value_or(static_cast<std::int64_t>(offset)), rs.longLongIntForColumnIndex(3));
      if (++n % 1000 == 0) std::this_thread::yield();
    }
    if (rs.hadError()) dedupTrace(fmt("fetchEnumeratedFiles  error %@ ", {db.lastErrorMessage()}));
  });
  Value page = Value::dictionary();
  if (!files.empty()) page.set(PageRecord::kAllFiles, std::move(files));
  if (largest) page.set(PageRecord::kRowId, static_cast<long long>(*largest));
  if (total) page.set(PageRecord::kTotalFileSize, static_cast<unsigned long long>(total));
  return page;
}
