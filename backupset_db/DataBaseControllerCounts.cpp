// Counts, sizes and failure listings of the backup set, and the checksum data of the older upload
// flows.
#include <set>
#include <thread>

#include "backupset_db/DBFileUtility.h"
#include "backupset_db/DataBaseController.h"
#include "backupset_db/DataBaseControllerInternal.h"

using namespace bsdb;
using platform::Value;

namespace {

constexpr const char* kRecordColumns =
    "SELECT hvfile.NAME, hvfolder.NAME, HASH_VALUE, hvfile.FILE_LMD, hvfile.FILE_SIZE, hvfile.SEEK_ID, "
    "hvfolder.SEEK_ID, FULLPATHSEEK_ID, hvfile.rowid FROM hvfile INNER JOIN hvfolder ON hvfile.DIRID = hvfolder.DIRID ";

Value recordFromRow(const SQLResultSet& rs) {
  return Value::dictionary({{ChecksumFileRecord::kFilePath,
                             DBFileUtility::rowPath(rs.stringForColumnIndex(1), rs.stringForColumnIndex(0))},
                            {ChecksumFileRecord::kValue, rs.stringForColumnIndex(2)},
                            {ChecksumFileRecord::kFileLMD, rs.stringForColumnIndex(3)},
                            {ChecksumFileRecord::kFileSize, static_cast<long long>(rs.longLongIntForColumnIndex(4))},
                            {ChecksumFileRecord::kFileSeekId, rs.stringForColumnIndex(5)},
                            {ChecksumFileRecord::kFolderSeekId, rs.stringForColumnIndex(6)},
                            {ChecksumFileRecord::kFullPathSeekId, rs.stringForColumnIndex(7)}});
}

}  // namespace

Value DataBaseController::countAndSizeQuery(const std::string& sql, const SQLArguments& args, const char* what) {
  Value record = Value::dictionary();
  std::string error = "database not open";
  bool ok = false;
  direct(sqlq(), [&](SQLConnection& db) {
    SQLResultSet rs = db.executeQuery(sql, args);
    if (rs.next()) {
      record.set(FileCountSizeRecord::kFileCount, static_cast<long long>(rs.longLongIntForColumnIndex(0)));
      record.set(FileCountSizeRecord::kFileSize, static_cast<long long>(rs.longLongIntForColumnIndex(1)));
      ok = true;
    } else {
      error = db.lastErrorMessage();
    }
  });
  if (!ok) dedupTrace(fmt("%@ error %@ path-%@", {what, error, dbPath()}));
  return record;
}

std::optional<std::int32_t> DataBaseController::getEmptyChecksumTotalFileCountForProfile(const std::string& profile,
                                                                                        const std::string& backupType) {
  return countQuery(
      "SELECT COUNT(NAME) FROM hvfile WHERE BKSET_NAME = ? AND EXCLUDED = ? AND (HASH_VALUE = ? OR CONSIDERED = ?)",
      {getBackupsetStringWithBackupType(backupType, profile), 0, "", 0}, "getEmptyChecksumTotalFileCountForProfile");
}

std::optional<std::int32_t> DataBaseController::getEmptyChecksumTotalFileCountForDedupUserForProfile(
    const std::string& profile, const std::string& backupType) {
  return countQuery("SELECT COUNT(NAME) FROM hvfile WHERE BKSET_NAME = ? AND EXCLUDED = ? AND HASH_VALUE = ?",
                    {getBackupsetStringWithBackupType(backupType, profile), 0, ""},
                    "getEmptyChecksumTotalFileCountForDedupUserForProfile");
}

std::optional<std::int32_t> DataBaseController::getTotalFileCountNotConsideredForProfile(const std::string& profile,
                                                                                        const std::string& backupType) {
  return countQuery("SELECT COUNT(NAME) FROM hvfile WHERE BKSET_NAME = ? AND EXCLUDED = 0 AND CONSIDERED = ?",
                    {getBackupsetStringWithBackupType(backupType, profile), 0},
                    "getTotalFileCountNotConsideredForProfile");
}

Value DataBaseController::getFileCountAndFileSizeForProfile(const std::string& profile, const std::string& backupType) {
  return countAndSizeQuery("SELECT COUNT(NAME), SUM(FILE_SIZE) FROM hvfile WHERE BKSET_NAME = ? AND EXCLUDED = ?",
                           {getBackupsetStringWithBackupType(backupType, profile), 0},
                           "getFileCountAndFileSizeForProfile");
}

Value DataBaseController::getFileCountAndFileSizeForProfileCDPDedup(const std::string& profile,
                                                                    const std::string& backupType) {
  return countAndSizeQuery(
      "SELECT COUNT(NAME), SUM(FILE_SIZE) FROM hvfile WHERE BKSET_NAME = ? AND EXCLUDED = ? AND CDP_CONSIDERED = 1",
      {getBackupsetStringWithBackupType(backupType, profile), 0}, "getFileCountAndFileSizeForProfileCDPDedup");
}

Value DataBaseController::getSyncCountAndFileSizeForProfile(const std::string& profile, const std::string& backupType) {
  return countAndSizeQuery(
      "SELECT COUNT(NAME), SUM(FILE_SIZE) FROM hvfile WHERE BKSET_NAME = ? AND EXCLUDED = ? AND BACKUP_STATUS = ?",
      {getBackupsetStringWithBackupType(backupType, profile), 0, 0}, "getSyncCountAndFileSizeForProfile");
}

Value DataBaseController::getSyncCountAndFileSizeForProfileCDPDedup(const std::string& profile,
                                                                    const std::string& backupType) {
  return countAndSizeQuery(
      "SELECT COUNT(NAME), SUM(FILE_SIZE) FROM hvfile WHERE BKSET_NAME = ? AND EXCLUDED = ? AND BACKUP_STATUS = ? AND "
      "CDP_CONSIDERED = 1",
      {getBackupsetStringWithBackupType(backupType, profile), 0, 0}, "getSyncCountAndFileSizeForProfileCDPDedup");
}

Value DataBaseController::getNonSyncCountAndFileSizeForProfile(const std::string& profile,
                                                               const std::string& backupType) {
  return countAndSizeQuery(
      "SELECT COUNT(NAME), SUM(FILE_SIZE) FROM hvfile WHERE BKSET_NAME = ? AND EXCLUDED = ? AND BACKUP_STATUS = ?",
      {getBackupsetStringWithBackupType(backupType, profile), 0, 1}, "getNonSyncCountAndFileSizeForProfile");
}

Value DataBaseController::getNonSyncCountAndFileSizeForProfileCDPDedup(const std::string& profile,
                                                                       const std::string& backupType) {
  return countAndSizeQuery(
      "SELECT COUNT(NAME), SUM(FILE_SIZE) FROM hvfile WHERE BKSET_NAME = ? AND EXCLUDED = ? AND BACKUP_STATUS = ? AND "
      "CDP_CONSIDERED = 1",
      {getBackupsetStringWithBackupType(backupType, profile), 0, 1}, "getNonSyncCountAndFileSizeForProfileCDPDedup");
}

DataBaseController::Array DataBaseController::getSyncFileDetailsForProfile(const std::string& profile,
                                                             const std::string& backupType) {
  Array out;
  direct(sqlq(), [&](SQLConnection& db) {
    SQLResultSet rs = db.executeQuery(
        "SELECT hvfile.NAME, hvfolder.NAME, hvfile.FILE_SIZE FROM hvfile INNER JOIN hvfolder ON hvfile.DIRID = "
        "hvfolder.DIRID WHERE hvfile.BKSET_NAME = ? AND hvfile.EXCLUDED = ? AND hvfile.BACKUP_STATUS = ?",
        {getBackupsetStringWithBackupType(backupType, profile), 0, 0});
    while (rs.next()) {
      out.push_back(Value::dictionary(
          {{SyncFileEntry::kFilePath, DBFileUtility::rowPath(rs.stringForColumnIndex(1), rs.stringForColumnIndex(0))},
           {SyncFileEntry::kFileSize, static_cast<long long>(rs.longLongIntForColumnIndex(2))}}));
    }
    if (rs.hadError()) dedupTrace(fmt("getSyncFileDetailsForProfile error %@", {db.lastErrorMessage()}));
  });
  return out;
}

DataBaseController::Strings DataBaseController::fetchFilesfailedToBackupForProfile(const std::string& profile) {
  Strings out;
  direct(sqlq(), [&](SQLConnection& db) {
    SQLResultSet rs = db.executeQuery(
        "SELECT hvfile.NAME, hvfolder.NAME, hvfile.HASH_VALUE, hvfile.CONSIDERED FROM hvfile INNER JOIN hvfolder ON "
        "hvfile.DIRID = hvfolder.DIRID WHERE hvfile.BKSET_NAME = ? AND hvfile.EXCLUDED = ? AND hvfile.BACKUP_STATUS = ?",
        {getBackupsetStringWithBackupType("Online", profile), 0, 1});
    std::size_t n = 0;
    while (rs.next()) {
      out.push_back(fmt("%@%@ Hash value %@ considered %@",
                        {DBFileUtility::trimFirstLastCharacters(rs.stringForColumnIndex(1)),
                         DBFileUtility::trimFirstLastCharacters(rs.stringForColumnIndex(0)), rs.stringForColumnIndex(2),
                         rs.stringForColumnIndex(3)}));
      if (++n % 1000 == 0) std::this_thread::yield();
    }
    if (rs.hadError()) dedupTrace(fmt("fetchFilesfailedToBackupForProfile error %@", {db.lastErrorMessage()}));
  });
  return out;
}

DataBaseController::Strings DataBaseController::fetchFilesfailedForConsideredFileForProfile(const std::string& profile) {
  Strings out;
  direct(sqlq(), [&](SQLConnection& db) {
    SQLResultSet rs = db.executeQuery(
        "SELECT hvfile.NAME, hvfolder.NAME FROM hvfile INNER JOIN hvfolder ON hvfile.DIRID = hvfolder.DIRID WHERE "
        "hvfile.BKSET_NAME = ? AND hvfile.EXCLUDED = ? AND (hvfile.CONSIDERED = ? OR hvfile.HASH_VALUE = ?)",
        {getBackupsetStringWithBackupType("Online", profile), 0, 0, ""});
    std::size_t n = 0;
    while (rs.next()) {
      out.push_back(DBFileUtility::rowPath(rs.stringForColumnIndex(1), rs.stringForColumnIndex(0)));
      if (++n % 1000 == 0) std::this_thread::yield();
    }
    if (rs.hadError()) dedupTrace(fmt("fetchFilesfailedForConsideredFileForProfile error %@", {db.lastErrorMessage()}));
  });
  return out;
}

bool DataBaseController::deleteRecordsFromChecksumForProfile(const std::string& profile, const std::string& backupType) {
  bool result = false;
  bool done = runPolled([&] {
    bool committed = transact(sqlq(), "deleteRecordsFromChecksumForProfile", [&](SQLConnection& db, bool&) {
      result = deleteRecordsFromChecksumForProfile(profile, db, backupType);
    });
    if (!committed) result = false;
  });
  return done && result;
}

bool DataBaseController::deleteRecordsFromChecksumForProfile(const std::string&, SQLConnection& db, const std::string&) {
  bool ok = db.executeUpdate("DELETE FROM hvchecksum");
  if (db.lastErrorCode() != 0) {
    dedupTrace(fmt("deleteRecordsFromChecksumForProfile 1 error %@ ", {db.lastErrorMessage()}));
  }
  return ok;
}

bool DataBaseController::markConsideredByRowIds(SQLConnection& db, const RowIds& rowids) {
  bool ok = true;
  for (const auto& chunk : DBFileUtility::chunks(rowids, DBFileUtility::kListChunk)) {
    SQLArguments args(chunk.begin(), chunk.end());
    if (!db.executeUpdate("UPDATE hvfile SET CONSIDERED = 1 WHERE rowid IN (" + DBFileUtility::placeholders(chunk.size()) + ")",
                          args)) {
      ok = false;
      dedupTrace(fmt("updateConsideredOfFilePaths 1 error %d ", {std::to_string(db.lastErrorCode())}));
    }
  }
  return ok;
}

DataBaseController::Array DataBaseController::fetchAllFilesForMultipleChecksums(const Strings& checksums, const std::string& profile,
                                                                  const std::string& backupType) {
  Array out;
  if (checksums.empty()) return out;
  const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
  // Read and mark in one transaction, so that two callers never get the same files.
  Array found;
  bool committed = transact(sqlq(), "fetchAllFilesForMultipleChecksums", [&](SQLConnection& db, bool& rollback) {
    if (shouldStopDBOperation_.load()) {
      rollback = true;
      return;
    }
    RowIds rowids;
    // The list is bound in chunks: a checksum named twice must not return its files twice.
    Strings unique;
    std::set<std::string> seen;
    for (const auto& c : checksums) {
      if (seen.insert(c).second) unique.push_back(c);
    }
    for (const auto& chunk : DBFileUtility::chunks(unique, DBFileUtility::kListChunk)) {
      SQLArguments args{bkset};
      for (const auto& c : chunk) args.emplace_back(c);
      SQLResultSet rs = db.executeQuery(std::string(kRecordColumns) +
                                            "WHERE hvfile.BKSET_NAME = ? AND hvfile.HASH_VALUE IN (" +
                                            DBFileUtility::placeholders(chunk.size()) +
                                            ") AND hvfile.EXCLUDED = 0 AND hvfile.CONSIDERED = 0",
                                        args);
      while (rs.next()) {
        found.push_back(recordFromRow(rs));
        rowids.push_back(rs.longLongIntForColumnIndex(8));
      }
      if (rs.hadError()) {
        dedupTrace(fmt("fetchAllFilesForMultipleChecksums error %@", {db.lastErrorMessage()}));
        rollback = true;
        return;
      }
    }
    if (!markConsideredByRowIds(db, rowids)) rollback = true;
  });
  if (committed) out = std::move(found);
  return out;
}

DataBaseController::Array DataBaseController::fetchZeroKBFilesForProfileName(const std::string& profile,
                                                               const std::string& backupType) {
  Array out;
  Array found;
  const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
  bool committed = transact(sqlq(), "fetchZeroKBFilesForProfileName", [&](SQLConnection& db, bool& rollback) {
    if (shouldStopDBOperation_.load()) {
      rollback = true;
      return;
    }
    RowIds rowids;
    SQLResultSet rs = db.executeQuery(std::string(kRecordColumns) +
                                          "WHERE hvfile.BKSET_NAME = ? AND hvfile.HASH_VALUE = ? AND hvfile.EXCLUDED = 0 "
                                          "AND hvfile.CONSIDERED = 0 ORDER BY hvfile.rowid LIMIT ?",
                                      {bkset, "000000000000000000000000000000NA", 1000});
    while (rs.next()) {
      found.push_back(recordFromRow(rs));
      rowids.push_back(rs.longLongIntForColumnIndex(8));
    }
    if (rs.hadError()) {
      dedupTrace(fmt("fetchZeroKBFilesForProfileName error %@", {db.lastErrorMessage()}));
      rollback = true;
      return;
    }
    rs.close();
    if (!markConsideredByRowIds(db, rowids)) rollback = true;
  });
  if (committed) out = std::move(found);
  return out;
}

void DataBaseController::ensureChecksumConsideredColumn(SQLConnection& db) {
  // The legacy checksum-table flow keeps a considered mark per checksum; the table is made
  // without it (and only for account kind 1), so table and column are added where that flow
  // first needs them.
  if (!db.tableExists("hvchecksum")) db.executeUpdate(kCreateHvchecksum);
  if (db.tableExists("hvchecksum") && !db.columnExists("hvchecksum", "CONSIDERED")) {
    db.executeStatements("ALTER TABLE hvchecksum ADD COLUMN CONSIDERED integer DEFAULT 0");
  }
}

void DataBaseController::setConsideredInHvchecksumAsValue(bool value, const std::string& path,
                                                          const std::string& profile, const std::string& backupType) {
  if (path.empty()) return;
  runNotWaited(Work::Main, [this, value, path, profile, backupType] {
    transact(sqlq(), "setConsideredInHvchecksumAsValue", [&](SQLConnection& db, bool&) {
      updateConsideredInHvchecksumAsValue(value, path, profile, db, backupType);
    });
  });
}

bool DataBaseController::updateConsideredInHvchecksumAsValue(bool value, const std::string& path,
                                                             const std::string& profile, SQLConnection& db,
                                                             const std::string& backupType) {
  if (path.empty()) return false;
  ensureChecksumConsideredColumn(db);
  bool ok = db.executeUpdate(
      "UPDATE hvchecksum SET CONSIDERED = ? WHERE HASH_VALUE IN (SELECT hvfile.HASH_VALUE FROM hvfile INNER JOIN "
      "hvfolder ON hvfile.DIRID = hvfolder.DIRID WHERE hvfile.NAME = ? AND hvfolder.NAME = ? AND hvfile.BKSET_NAME = ?)",
      {value ? 1 : 0, DBFileUtility::quotedFileName(path),
       DBFileUtility::quotedFolderName(DBFileUtility::parentFolder(path)),
       getBackupsetStringWithBackupType(backupType, profile)});
  if (isBusyLockedOrCantOpen(db.lastErrorCode())) {
    dedupTrace(fmt("updateConsideredIn hvchecksum  error %@ ", {db.lastErrorMessage()}));
  }
  return ok;
}
