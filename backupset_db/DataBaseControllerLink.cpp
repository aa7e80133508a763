// Queries of the dedup link flow: master, pending and missed pages grouped by checksum, the second
// file of a content, the checksum table of the running backup and the link-considered marks.
#include <set>

#include "backupset_db/DBFileUtility.h"
#include "backupset_db/DataBaseController.h"
#include "backupset_db/DataBaseControllerInternal.h"

using namespace bsdb;
using platform::Value;

namespace {

constexpr const char* kMasterColumns =
    "SELECT hvfile.NAME, hvfolder.NAME, hvfile.FILE_LMD, hvfile.FILE_SIZE, hvfile.HASH_VALUE, hvfile.BACKUP_STATUS, "
    "hvfile.SEEK_ID, hvfolder.SEEK_ID, hvfile.FULLPATHSEEK_ID, hvfile.rowid FROM hvfile INNER JOIN hvfolder ON "
    "hvfile.DIRID = hvfolder.DIRID ";

Value masterRecord(const SQLResultSet& rs) {
  std::string folderSeek = rs.stringForColumnIndex(7);
  if (folderSeek.empty()) folderSeek = "NA";
  return Value::dictionary(
      {{ChecksumFileRecord::kFilePath, DBFileUtility::rowPath(rs.stringForColumnIndex(1), rs.stringForColumnIndex(0))},
       {ChecksumFileRecord::kFileLMD, rs.stringForColumnIndex(2)},
       {ChecksumFileRecord::kFileSize, static_cast<long long>(rs.longLongIntForColumnIndex(3))},
       {ChecksumFileRecord::kValue, rs.stringForColumnIndex(4)},
       {ChecksumFileRecord::kBackupStatus, rs.intForColumnIndex(5)},
       {ChecksumFileRecord::kFileSeekId, rs.stringForColumnIndex(6)},
       {ChecksumFileRecord::kFolderSeekId, folderSeek},
       {ChecksumFileRecord::kFullPathSeekId, rs.stringForColumnIndex(8)}});
}

Value checksumTableRecord(const SQLResultSet& rs) {
  return Value::dictionary(
      {{ChecksumTableRecord::kFilePath, DBFileUtility::rowPath(rs.stringForColumnIndex(2), rs.stringForColumnIndex(3))},
       {ChecksumTableRecord::kChecksumValue, rs.stringForColumnIndex(0)},
       {ChecksumTableRecord::kVersion, static_cast<long long>(rs.longLongIntForColumnIndex(4))},
       {ChecksumTableRecord::kBackupStatus, rs.intForColumnIndex(1)}});
}

}  // namespace

bool DataBaseController::containsLinkUnSupportedChars(const std::string& path) {
  return path.find(':') != std::string::npos || path.find('$') != std::string::npos;
}

Value DataBaseController::masterPage(const std::string& where, const SQLArguments& args, std::uint64_t offset,
                                     bool grouped) {
  Value unique = Value::dictionary(), duplicates = Value::dictionary();
  Array withNA, sync;
  std::int64_t count = 0;
  std::int64_t largest = static_cast<std::int64_t>(offset);
  std::uint64_t total = 0;
  bool ok = direct(sqlq(), [&](SQLConnection& db) {
    // Read in row-id order: the callers page on the largest row id of each page.
    SQLResultSet rs = db.executeQuery(std::string(kMasterColumns) + where + " ORDER BY hvfile.rowid LIMIT 4000", args);
    while (rs.next()) {
      Value record = masterRecord(rs);
      const std::string checksum = rs.stringForColumnIndex(4);
      total += static_cast<std::uint64_t>(rs.longLongIntForColumnIndex(3));
      largest = std::max(largest, rs.longLongIntForColumnIndex(9));
      ++count;
      if (!grouped) {
        duplicates[checksum].push_back(std::move(record));
      } else if (rs.intForColumnIndex(5) == 0) {
        sync.push_back(std::move(record));
      } else if (checksum == "NA" || containsLinkUnSupportedChars(record[ChecksumFileRecord::kFilePath].asString())) {
        withNA.push_back(std::move(record));
      } else if (unique.contains(checksum)) {
        duplicates[checksum].push_back(std::move(record));
      } else {
        unique.set(checksum, std::move(record));
      }
    }
    if (rs.hadError()) interactiveTrace(fmt("fetchRecordsFromMasterDB error %@", {db.lastErrorMessage()}));
  });
  Value page = Value::dictionary();
  if (!ok) {
    page.set(MasterPageRecord::kTotalFileCount, 0);
    page.set(MasterPageRecord::kRowId, static_cast<long long>(offset));
    return page;
  }
  if (unique.size()) page.set(MasterPageRecord::kUniqueRecords, std::move(unique));
  if (duplicates.size()) page.set(MasterPageRecord::kDuplicateRecords, std::move(duplicates));
  if (!withNA.empty()) page.set(MasterPageRecord::kRecordsWithNAChecksum, std::move(withNA));
  if (!sync.empty()) page.set(MasterPageRecord::kSyncTotalFileCount, std::move(sync));
  page.set(MasterPageRecord::kTotalFileCount, static_cast<long long>(count));
  page.set(MasterPageRecord::kRowId, static_cast<long long>(largest));
  if (total) page.set(MasterPageRecord::kTotalFileSize, static_cast<unsigned long long>(total));
  return page;
}

Value DataBaseController::fetchRecordsFromMasterDB(std::uint64_t offset, const std::string& profile,
                                                   const std::string& backupType, int opType, int opStartType,
                                                   bool isNonSync) {
  std::string where = "WHERE hvfile.BKSET_NAME = ? AND hvfile.HASH_VALUE != ? AND hvfile.EXCLUDED = 0 AND hvfile.rowid > ?";
  if (opType == 0 && opStartType == 2) where += " AND hvfile.CDP_CONSIDERED = 1";
  else if (isNonSync) where += " AND hvfile.BACKUP_STATUS = 1";
  return masterPage(where, {getBackupsetStringWithBackupType(backupType, profile), "", static_cast<long long>(offset)},
                    offset, true);
}

Value DataBaseController::fetchPendingRecordsFromMasterDB(std::uint64_t offset, const std::string& profile,
                                                          const std::string& backupType, int opType, int opStartType) {
  std::string where =
      "WHERE hvfile.BKSET_NAME = ? AND hvfile.HASH_VALUE != ? AND hvfile.EXCLUDED = 0 AND hvfile.BACKUP_STATUS = 1 AND "
      "hvfile.LINK_CONSIDERED = 0 AND hvfile.rowid > ?";
  if (opType == 0 && opStartType == 2) where += " AND hvfile.CDP_CONSIDERED = 1";
  return masterPage(where, {getBackupsetStringWithBackupType(backupType, profile), "", static_cast<long long>(offset)},
                    offset, false);
}

Value DataBaseController::fetchMissedRecordsFromMasterDB(std::uint64_t offset, std::uint64_t maxRowId,
                                                         const std::string& profile, const std::string& backupType,
                                                         int opType, int opStartType) {
  std::string where =
      "WHERE hvfile.BKSET_NAME = ? AND hvfile.HASH_VALUE != ? AND hvfile.EXCLUDED = 0 AND hvfile.BACKUP_STATUS = 1 AND "
      "hvfile.LINK_CONSIDERED = 0 AND hvfile.rowid > ? AND hvfile.rowid <= ?";
  if (opType == 0 && opStartType == 2) where += " AND hvfile.CDP_CONSIDERED = 1";
  return masterPage(where,
                    {getBackupsetStringWithBackupType(backupType, profile), "", static_cast<long long>(offset),
                     static_cast<long long>(maxRowId)},
                    offset, false);
}

Value DataBaseController::fetchSecondMatchinFileFromMainDBWithChecksums(const Strings& checksums,
                                                                        const Strings& fullPathSeekIds,
                                                                        const std::string& profile,
                                                                        const std::string& backupType,
                                                                        int opStartType) {
  Value result = Value::dictionary();
  if (checksums.empty()) return result;
  const std::set<std::string> avoid(fullPathSeekIds.begin(), fullPathSeekIds.end());
  const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
  direct(sqlq(), [&](SQLConnection& db) {
    for (const auto& chunk : DBFileUtility::chunks(checksums, DBFileUtility::kListChunk)) {
      SQLArguments args{bkset};
      for (const auto& c : chunk) args.emplace_back(c);
      std::string where = "WHERE hvfile.BKSET_NAME = ? AND hvfile.HASH_VALUE IN (" +
                          DBFileUtility::placeholders(chunk.size()) +
                          ") AND hvfile.EXCLUDED = 0 AND hvfile.BACKUP_STATUS = 1 AND hvfile.LINK_CONSIDERED = 0";
      if (opStartType == 2) where += " AND hvfile.CDP_CONSIDERED = 1";
      // The files to avoid are left out here rather than bound: that list has no length limit.
      SQLResultSet rs = db.executeQuery(std::string(kMasterColumns) + where + " ORDER BY hvfile.rowid", args);
      while (rs.next()) {
        const std::string checksum = rs.stringForColumnIndex(4);
        if (result.contains(checksum) || avoid.count(rs.stringForColumnIndex(8))) continue;
        result.set(checksum, masterRecord(rs));
      }
      if (rs.hadError()) interactiveTrace(fmt("fetchSecondMatchinFileFromMainDBWithChecksums error %@", {db.lastErrorMessage()}));
    }
  });
  return result;
}

Value DataBaseController::fetchMatchingFilesInChecksumTableForChecksums(const Strings& checksums, std::uint64_t,
                                                                        const std::string&, const std::string&) {
  Array nonBackedUp;
  Value backedUp = Value::dictionary();
  direct(sqlq(), [&](SQLConnection& db) {
    for (const auto& chunk : DBFileUtility::chunks(checksums, DBFileUtility::kListChunk)) {
      SQLArguments args(chunk.begin(), chunk.end());
      SQLResultSet rs = db.executeQuery(
          "SELECT HASH_VALUE, BACKUP_STATUS, DIR_NAME, FILE_NAME, VERSION FROM hvchecksum WHERE HASH_VALUE IN (" +
              DBFileUtility::placeholders(chunk.size()) + ")",
          args);
      while (rs.next()) {
        if (rs.intForColumnIndex(1) == 1) nonBackedUp.emplace_back(rs.stringForColumnIndex(0));
        else backedUp.set(rs.stringForColumnIndex(0), checksumTableRecord(rs));
      }
      if (rs.hadError()) interactiveTrace(fmt("fetchMatchingFilesInChecksumTableForChecksums error %@", {db.lastErrorMessage()}));
    }
  });
  Value out = Value::dictionary();
  if (!nonBackedUp.empty()) out.set(ChecksumTableRecord::kNonBackedUpFiles, std::move(nonBackedUp));
  if (backedUp.size()) out.set(ChecksumTableRecord::kBackedUpFiles, std::move(backedUp));
  return out;
}

DataBaseController::Strings DataBaseController::fetchMatchedCheckSums(const Strings& checksums, std::uint64_t,
                                                                      const std::string&, const std::string&) {
  Strings out;
  direct(sqlq(), [&](SQLConnection& db) {
    for (const auto& chunk : DBFileUtility::chunks(checksums, DBFileUtility::kListChunk)) {
      SQLArguments args(chunk.begin(), chunk.end());
      SQLResultSet rs = db.executeQuery(
          "SELECT HASH_VALUE FROM hvchecksum WHERE HASH_VALUE IN (" + DBFileUtility::placeholders(chunk.size()) + ")", args);
      while (rs.next()) out.push_back(rs.stringForColumnIndex(0));
      if (rs.hadError()) interactiveTrace(fmt("fetchMatchedCheckSums error %@", {db.lastErrorMessage()}));
    }
  });
  return out;
}

Value DataBaseController::fetchMatchingBackedUpFilesInChecksumTableForChecksums(const Strings& checksums, std::uint64_t,
                                                                                const std::string&,
                                                                                const std::string&) {
  Value backedUp = Value::dictionary();
  direct(sqlq(), [&](SQLConnection& db) {
    for (const auto& chunk : DBFileUtility::chunks(checksums, DBFileUtility::kListChunk)) {
      SQLArguments args(chunk.begin(), chunk.end());
      SQLResultSet rs = db.executeQuery(
          "SELECT HASH_VALUE, BACKUP_STATUS, DIR_NAME, FILE_NAME, VERSION FROM hvchecksum WHERE BACKUP_STATUS = 0 AND "
          "HASH_VALUE IN (" + DBFileUtility::placeholders(chunk.size()) + ")",
          args);
      while (rs.next()) backedUp.set(rs.stringForColumnIndex(0), checksumTableRecord(rs));
      if (rs.hadError()) {
        interactiveTrace(fmt("fetchMatchingBackedUpFilesInChecksumTableForChecksums error %@", {db.lastErrorMessage()}));
      }
    }
  });
  Value out = Value::dictionary();
  if (backedUp.size()) out.set(ChecksumTableRecord::kBackedUpFiles, std::move(backedUp));
  return out;
}

bool DataBaseController::updateLinkConsideredForSeekIds(const Strings& fullPathSeekIds, std::int64_t value) {
  if (fullPathSeekIds.empty()) return true;
  bool ok = true;
  std::string error;
  bool committed = transact(sqlq(), "updateLinkConsideredForSeekIds", [&](SQLConnection& db, bool&) {
    for (const auto& chunk : DBFileUtility::chunks(fullPathSeekIds, DBFileUtility::kListChunk)) {
      SQLArguments args{static_cast<long long>(value)};
      for (const auto& s : chunk) args.emplace_back(s);
      if (!db.executeUpdate("UPDATE hvfile SET LINK_CONSIDERED = ? WHERE FULLPATHSEEK_ID IN (" +
                                DBFileUtility::placeholders(chunk.size()) + ")",
                            args)) {
        ok = false;
        error = db.lastErrorMessage();
      }
    }
  });
  if (!ok || !committed) interactiveTrace(fmt("Update Link considered falg failed with %@ ", {error}));
  return ok && committed;
}

bool DataBaseController::insertChangedChecksumIntoChekcksumTable(const Value& record) {
  bool ok = false;
  std::string error = "database not open";
  const std::string& path = record[ChangedChecksumRecord::kFilePath].asString();
  direct(sqlq(), [&](SQLConnection& db) {
    ok = db.executeUpdate(
        "INSERT OR IGNORE INTO hvchecksum (HASH_VALUE, BACKUP_STATUS, FULLPATHSEEK_ID, DIR_NAME, FILE_NAME, VERSION) "
        "VALUES(?,?,?,?,?,?)",
        {SQLValue::fromValue(record[ChangedChecksumRecord::kChecksumValue]), 0,
         SQLValue::fromValue(record[ChangedChecksumRecord::kFullPathSeekId]),
         DBFileUtility::quotedFolderName(DBFileUtility::parentFolder(path)), DBFileUtility::quotedFileName(path),
         static_cast<long long>(record[ChangedChecksumRecord::kVersion].toInt())});
    if (!ok) error = db.lastErrorMessage();
  });
  if (!ok) interactiveTrace(fmt("Insert hvchecksum table post backup checksum changed failed with %@ ", {error}));
  return ok;
}

bool DataBaseController::updateBackupDetailsIntoChekcksumTable(const Array& records) {
  if (records.empty()) return false;
  bool last = false;
  bool committed = transact(sqlq(), "updateBackupDetailsIntoChekcksumTable", [&](SQLConnection& db, bool&) {
    for (const Value& r : records) {
      const std::string& path = r[ServerIndexUpdateRecord::kFilePath].asString();
      last = db.executeUpdate(
          "UPDATE hvchecksum SET VERSION = ?, BACKUP_STATUS = 0, DIR_NAME = ?, FILE_NAME = ? WHERE HASH_VALUE = ? AND "
          "BACKUP_STATUS = 1",
          {static_cast<long long>(r[ServerIndexUpdateRecord::kVersion].toInt()),
           DBFileUtility::quotedFolderName(DBFileUtility::parentFolder(path)), DBFileUtility::quotedFileName(path),
           SQLValue::fromValue(r[ServerIndexUpdateRecord::kChecksum])});
      if (!last) interactiveTrace(fmt("Update hvchecksum table post backup failed with %@ ", {db.lastErrorMessage()}));
    }
  });
  return committed && last;
}

bool DataBaseController::deleteAllHashValuesFromHvChecksumTable() {
  bool ok = false;
  std::string error = "database not open";
  direct(sqlq(), [&](SQLConnection& db) {
    ok = db.executeUpdate("DELETE FROM hvchecksum");
    if (!ok) error = db.lastErrorMessage();
  });
  if (!ok) interactiveTrace(fmt("Delete from checksum table error %@ ", {error}));
  return ok;
}

std::optional<std::int64_t> DataBaseController::checksumTableRowCount() {
  std::optional<std::int64_t> count;
  direct(sqlq(), [&](SQLConnection& db) {
    SQLResultSet rs = db.executeQuery("SELECT COUNT(*) FROM hvchecksum", {});
    if (rs.next()) count = rs.longLongIntForColumnIndex(0);
  });
  return count;
}

bool DataBaseController::resetLinkConsideredForNonBackedUpFiles() {
  bool ok = false;
  std::string error = "database not open";
  direct(sqlq(), [&](SQLConnection& db) {
    ok = db.executeUpdate("UPDATE hvfile SET LINK_CONSIDERED = 0 WHERE BACKUP_STATUS = 1");
    if (!ok) error = db.lastErrorMessage();
  });
  if (!ok) interactiveTrace(fmt("Update Link considered falg failed with %@ ", {error}));
  return ok;
}

DataBaseController::Array DataBaseController::getSyncStatusForMissingFilePaths(const Strings& paths, const std::string& profile,
                                                                 const std::string& backupType) {
  Array out;
  const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
  direct(sqlq(), [&](SQLConnection& db) {
    for (const auto& path : paths) {
      if (path.empty()) continue;
      SQLResultSet rs = db.executeQuery(
          "SELECT BACKUP_STATUS FROM hvfile WHERE NAME = ? AND DIRID IN (SELECT DIRID FROM hvfolder WHERE NAME = ?) AND "
          "BKSET_NAME = ?",
          {DBFileUtility::quotedFileName(path), DBFileUtility::quotedFolderName(DBFileUtility::parentFolder(path)), bkset});
      while (rs.next()) {
        out.push_back(Value::dictionary(
            {{MissingPathStatus::kFilePath, path}, {MissingPathStatus::kBackupStatus, rs.intForColumnIndex(0)}}));
      }
      if (rs.hadError()) dedupTrace(fmt("deleteFilesFromFileTableWithFilePaths 1 error %@ ", {db.lastErrorMessage()}));
    }
  });
  return out;
}
