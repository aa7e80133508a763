// Checksum pages and lookups, the checksum table, the same-file search in the cache database and
// the checksum and seek-id writes.
#include <thread>

#include "backupset_db/DBFileUtility.h"
#include "backupset_db/DataBaseController.h"
#include "backupset_db/DataBaseControllerInternal.h"

using namespace bsdb;
using platform::Value;
using namespace std::chrono_literals;

namespace {

// A record value as text (records carry numbers or texts).
std::string text(const Value& v) { return v.isString() ? v.asString() : v.toString(); }

// Seventeen columns in the same order as the values list built in
// insertChecksumConsideredAndBackupstatusInHvfile. That method also cuts its update arguments out
// of the list by position, so a change of order here must be made there too.
constexpr const char* kInsertChecksumFile =
    "INSERT INTO hvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, "
    "BKSET_NAME, HASH_VALUE, THUMB, SEEK_ID, FULLPATHSEEK_ID, EXCLUDED, CONSIDERED, CDP_CONSIDERED, LINK_CONSIDERED) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

}  // namespace

// ---- checksum-run pages ----

DataBaseController::Array DataBaseController::fetchFilesFromDBForCheckSumCalculationWithOffSet(std::uint64_t offset,
                                                                                 const std::string& profile,
                                                                                 const std::string& backupType,
                                                                                 bool backupStatus1) {
  // The page holds up to 4000 paths followed by one number, the row id of the last row read. The
  // caller passes that number back as the next offset, which is a row id and not a count. If the
  // last row has id 4210, the next call reads from 4211 on. With no rows the page is empty and has
  // no number at the end.
  Array page;
  std::optional<std::int64_t> last;
  direct(sqlq(), [&](SQLConnection& db) {
    std::string sql =
        "SELECT hvfile.rowid, hvfolder.NAME, hvfile.NAME FROM hvfile INNER JOIN hvfolder ON hvfile.DIRID = "
        "hvfolder.DIRID WHERE hvfile.HASH_VALUE = ? AND hvfile.BKSET_NAME = ? AND hvfile.rowid > ?";
    // Narrows the page to files marked for backup; without it, files of every backup status are
    // returned.
    if (backupStatus1) sql += " AND hvfile.BACKUP_STATUS = 1";
    // The order by row id is what makes the last id a valid place to resume: every matching row up
    // to it has been returned, and rows deleted between calls shift nothing.
    sql += " ORDER BY hvfile.rowid LIMIT 4000";
    SQLResultSet rs = db.executeQuery(sql, {"", getBackupsetStringWithBackupType(backupType, profile),
                                            static_cast<long long>(offset)});
    std::size_t n = 0;
    while (rs.next()) {
      page.emplace_back(DBFileUtility::rowPath(rs.stringForColumnIndex(1), rs.stringForColumnIndex(2)));
      // Taken row by row, so if reading breaks off midway the number still belongs to the last
      // path that is in the page.
      last = rs.longLongIntForColumnIndex(0);
      if (++n % 500 == 0) std::this_thread::yield();
    }
    if (rs.hadError()) dedupTrace(fmt("fetchFilesFromDBForCheckSumCalculationWithOffSet error %@", {db.lastErrorMessage()}));
  });
  if (last) page.emplace_back(static_cast<long long>(*last));
  return page;
}

DataBaseController::Array DataBaseController::fetchFilesFromDBForCheckSumCalculationWithOffSetForDedup(
    std::uint64_t offset, const std::string& profile, const std::string& backupType) {
  // Same page layout and paging as the method above, but rows are chosen by CDP_CONSIDERED = 1,
  // whatever their checksum is.
  Array page;
  std::optional<std::int64_t> last;
  direct(sqlq(), [&](SQLConnection& db) {
    SQLResultSet rs = db.executeQuery(
        "SELECT hvfile.rowid, hvfolder.NAME, hvfile.NAME FROM hvfile INNER JOIN hvfolder ON hvfile.DIRID = "
        "hvfolder.DIRID WHERE hvfile.BKSET_NAME = ? AND hvfile.CDP_CONSIDERED = 1 AND hvfile.rowid > ? ORDER BY "
        "hvfile.rowid LIMIT 4000",
        {getBackupsetStringWithBackupType(backupType, profile), static_cast<long long>(offset)});
    std::size_t n = 0;
    while (rs.next()) {
      page.emplace_back(DBFileUtility::rowPath(rs.stringForColumnIndex(1), rs.stringForColumnIndex(2)));
      last = rs.longLongIntForColumnIndex(0);
      if (++n % 500 == 0) std::this_thread::yield();
    }
    if (rs.hadError()) {
      dedupTrace(fmt("fetchFilesFromDBForCheckSumCalculationWithOffSetForDedup error %@", {db.lastErrorMessage()}));
    }
  });
  if (last) page.emplace_back(static_cast<long long>(*last));
  return page;
}

// ---- one file per checksum ----

Value DataBaseController::fetchSingleFileWithChecksumsInfo(const Strings& checksums, const std::string& profile,
                                                           const std::string& backupType) {
  // Two dictionaries are kept apart: found is filled inside the transaction, and result stays
  // empty to be returned when the transaction does not commit.
  Value result = Value::dictionary();
  if (checksums.empty()) return result;
  const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
  Value found = Value::dictionary();
  // The lookup marks what it hands out in the same transaction, so two callers never get the
  // same file.
  bool committed = transact(sqlq(), "fetchSingleFileWithChecksumsInfo", [&](SQLConnection& db, bool& rollback) {
    if (shouldStopDBOperation_.load()) {
      rollback = true;
      return;
    }
    RowIds rowids;
    // SQLite limits the number of bound values in a statement, so the list is split. If a checksum
    // appears in two chunks, both find the same row, because rows are marked only after the loop,
    // and the second result simply replaces the first.
    for (const auto& chunk : DBFileUtility::chunks(checksums, DBFileUtility::kListChunk)) {
      SQLArguments args{bkset};
      for (const auto& c : chunk) args.emplace_back(c);
      // With MIN() the other columns come from the row of the lowest row id of each checksum.
      SQLResultSet rs = db.executeQuery(
          "SELECT hvfile.NAME, hvfolder.NAME, hvfile.FILE_LMD, hvfile.FILE_SIZE, hvfile.HASH_VALUE, hvfile.SEEK_ID, "
          "hvfolder.SEEK_ID, hvfile.FULLPATHSEEK_ID, MIN(hvfile.rowid) FROM hvfile INNER JOIN hvfolder ON "
          "hvfile.DIRID = hvfolder.DIRID WHERE hvfile.BKSET_NAME = ? AND hvfile.HASH_VALUE IN (" +
              DBFileUtility::placeholders(chunk.size()) +
              ") AND hvfile.EXCLUDED = 0 AND hvfile.CONSIDERED = 0 GROUP BY hvfile.HASH_VALUE",
          args);
      while (rs.next()) {
        const std::string checksum = rs.stringForColumnIndex(4);
        found.set(checksum, Value::dictionary({{ChecksumFileRecord::kFilePath, DBFileUtility::rowPath(
                                                                                   rs.stringForColumnIndex(1),
                                                                                   rs.stringForColumnIndex(0))},
                                               {ChecksumFileRecord::kFileLMD, rs.stringForColumnIndex(2)},
                                               {ChecksumFileRecord::kFileSize,
                                                static_cast<long long>(rs.longLongIntForColumnIndex(3))},
                                               {ChecksumFileRecord::kValue, checksum},
                                               {ChecksumFileRecord::kFileSeekId, rs.stringForColumnIndex(5)},
                                               {ChecksumFileRecord::kFolderSeekId, rs.stringForColumnIndex(6)},
                                               {ChecksumFileRecord::kFullPathSeekId, rs.stringForColumnIndex(7)}}));
        // The row id is collected along with the record so that exactly the rows handed out are
        // marked below, not every file with that checksum.
        rowids.push_back(rs.longLongIntForColumnIndex(8));
      }
      if (rs.hadError()) {
        dedupTrace(fmt("fetchSingleFileWithChecksumsInfo error %@", {db.lastErrorMessage()}));
        rollback = true;
        return;
      }
    }
    // If marking fails the whole lookup is undone. Handing the files out unmarked would let
    // another caller receive them as well.
    if (!markConsideredByRowIds(db, rowids)) rollback = true;
  });
  return committed ? found : result;
}

// Sets CONSIDERED to the opposite of BACKUP_STATUS for files that are not excluded. Files waiting
// for backup get 0, which makes them available to fetchSingleFileWithChecksumsInfo again, and
// files with status 0 get 1, which hides them from it.
bool DataBaseController::updateConsideredInHvfileBasedOnBackupStatusForProfile(const std::string& profile,
                                                                               const std::string& backupType) {
  const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
  bool committed = false;
  const bool done = runPolled([&] {
    committed = transact(sqlq(), "updateConsideredInHvfileBasedOnBackupStatusForProfile", [&](SQLConnection& db,
                                                                                              bool& rollback) {
      // Both statements select by BACKUP_STATUS, which neither of them writes, so their order does
      // not matter and no row is touched twice.
      for (const char* sql : {"UPDATE hvfile SET CONSIDERED = 0 WHERE BKSET_NAME = ? AND EXCLUDED = 0 AND BACKUP_STATUS = 1",
                              "UPDATE hvfile SET CONSIDERED = 1 WHERE BKSET_NAME = ? AND EXCLUDED = 0 AND BACKUP_STATUS = 0"}) {
        if (!db.executeUpdate(sql, {bkset})) {
          if (isBusyLockedOrCantOpen(db.lastErrorCode())) {
            dedupTrace(fmt("updateConsideredBasedOnBackupStatusForProfile 1 error %@ ", {db.lastErrorMessage()}));
          }
          // Half a reset would leave the marks of one status flipped and not the other's.
          rollback = true;
          return;
        }
      }
    });
  });
  // Both parts are needed: done says whether the polled work ran at all, committed whether its
  // transaction went through.
  return done && committed;
}

// ---- checksum table of the legacy upload flow ----

bool DataBaseController::insertChecksumInhvchecksumForProfileName(const std::string& profile,
                                                                  const std::string& backupType) {
  const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
  Strings checksums;
  bool readFailed = false;
  const bool ran = direct(sqlq(), [&](SQLConnection& db) {
    // The checksums are read in a pass of their own, before the write transaction starts. The
    // inner join leaves out files whose folder row is missing.
    SQLResultSet rs = db.executeQuery(
        "SELECT DISTINCT hvfile.HASH_VALUE FROM hvfile INNER JOIN hvfolder ON hvfile.DIRID = hvfolder.DIRID WHERE "
        "hvfile.BKSET_NAME = ? AND hvfile.BACKUP_STATUS = 1",
        {bkset});
    while (rs.next()) {
      // NULL and empty checksums are dropped, so files not yet hashed add no row to hvchecksum.
      auto v = rs.optionalStringForColumnIndex(0);
      if (v && !v->empty()) checksums.push_back(*v);
    }
    if (rs.hadError()) {
      readFailed = true;
      dedupTrace(fmt("insertChecksumInhvchecksumForProfileName error %@", {db.lastErrorMessage()}));
    }
  });
  // A failed read must not look like an empty set. It returns false, while a set that has no
  // checksums to add counts as success.
  if (!ran || readFailed) return false;
  if (checksums.empty()) return true;
  bool committed = false;
  const bool done = runPolled([&] {
    committed = transact(sqlq(), "updateChecksumTableForProfile", [&](SQLConnection& db, bool&) {
      if (shouldStopDBOperation_.load()) return;
      ensureChecksumConsideredColumn(db);
      // One row per checksum; its status and place from the first file of the set carrying it.
      for (const auto& c : checksums) {
        // The list was gathered from files with status 1, but this select looks at all files of
        // the set. If rows 12 and 30 share a checksum, row 12 supplies status and seek id,
        // whatever its status is. Checksums the table already holds are left as they are.
        db.executeUpdate(
            "INSERT OR IGNORE INTO hvchecksum (HASH_VALUE, BACKUP_STATUS, FULLPATHSEEK_ID) SELECT HASH_VALUE, "
            "BACKUP_STATUS, FULLPATHSEEK_ID FROM hvfile WHERE HASH_VALUE = ? AND BKSET_NAME = ? ORDER BY rowid LIMIT 1",
            {c, bkset});
      }
    });
  });
  return done && committed;
}

DataBaseController::Strings DataBaseController::fetchCheckSumWithOffSet(std::uint64_t offset, const std::string&,
                                                                        const std::string&) {
  Strings page;
  Strings found;
  // Reading and marking share one transaction, so a page is returned only if its rows were also
  // marked. The two unnamed parameters have no effect: hvchecksum is read as a whole, not per
  // backup set.
  bool committed = transact(sqlq(), "fetchCheckSumWithOffSet", [&](SQLConnection& db, bool& rollback) {
    if (shouldStopDBOperation_.load()) {
      rollback = true;
      return;
    }
    ensureChecksumConsideredColumn(db);
    {
      // The offset counts only rows still unmarked. Since each committed call marks its page,
      // calling again with offset 0 gives the next 1000. The enclosing braces end the result set
      // before the update below writes to the same table.
      SQLResultSet rs = db.executeQuery(
          "SELECT HASH_VALUE FROM hvchecksum WHERE CONSIDERED = 0 ORDER BY rowid LIMIT 1000 OFFSET ?",
          {static_cast<long long>(offset)});
      while (rs.next()) found.push_back(rs.stringForColumnIndex(0));
      if (rs.hadError()) {
        rollback = true;
        return;
      }
    }
    updateConsideredForChecksums(found, "", db, "", true);
  });
  // Checksums read before a rollback are dropped here, so the caller sees an empty page and the
  // rows stay available for a later call.
  if (committed) page = std::move(found);
  return page;
}

// Works on the connection it is given and opens no transaction, so its changes stand or fall with
// the caller's. A failed chunk does not stop the others, and nothing is reported back to the
// caller.
void DataBaseController::updateConsideredForChecksums(const Strings& checksums, const std::string&, SQLConnection& db,
                                                      const std::string&, bool check) {
  if (checksums.empty()) return;
  ensureChecksumConsideredColumn(db);
  for (const auto& chunk : DBFileUtility::chunks(checksums, DBFileUtility::kListChunk)) {
    // Arguments bind by position: the new flag must come first for the SET, followed by the
    // checksums for the IN list.
    SQLArguments args{check ? 1 : 0};
    for (const auto& c : chunk) args.emplace_back(c);
    if (!db.executeUpdate("UPDATE hvchecksum SET CONSIDERED = ? WHERE HASH_VALUE IN (" +
                              DBFileUtility::placeholders(chunk.size()) + ")",
                          args) &&
        isBusyLockedOrCantOpen(db.lastErrorCode())) {
      dedupTrace(fmt("updateConsideredForChecksums 1 error %@ ", {db.lastErrorMessage()}));
    }
  }
}

// Marks files by path on the caller's connection. The result is that of the last update that ran,
// and true when none ran, for example with an empty list. An update that matches no row still
// counts as a success.
bool DataBaseController::updateConsideredOfFilePaths(const Strings& paths, const std::string& profile,
                                                     SQLConnection& db, const std::string& backupType) {
  const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
  bool last = true;
  for (const auto& path : paths) {
    if (shouldStopDBOperation_.load()) return last;
    if (path.empty()) continue;
    // A file name is unique only within its folder, so the path is split and both parts are
    // compared in their stored, quoted form. For /a/b.txt that means the name b.txt in the folder
    // /a.
    last = db.executeUpdate(
        "UPDATE hvfile SET CONSIDERED = 1 WHERE NAME = ? AND BKSET_NAME = ? AND DIRID IN (SELECT DIRID FROM hvfolder "
        "WHERE NAME = ?)",
        {DBFileUtility::quotedFileName(path), bkset,
         DBFileUtility::quotedFolderName(DBFileUtility::parentFolder(path))});
    if (!last && isBusyLockedOrCantOpen(db.lastErrorCode())) {
      dedupTrace(fmt("updateConsideredOfFilePaths 1 error %d ", {std::to_string(db.lastErrorCode())}));
    }
  }
  return last;
}

// ---- same-file search in the cache database ----

std::optional<Value> DataBaseController::searchIfFileWithSameLMDAndSizeExists(const Array& input,
                                                                              const std::string&,
                                                                              const std::string&) {
  // Without a cache database there is nothing to search. That is reported as no value, which
  // differs from a result in which no file matched.
  if (!sqlq_prev()) return std::nullopt;
  std::optional<Value> result;
  const int kind = userKind();
  bool done = runPolled([&] {
    // Fetched again because the polled work may start later than the check above. The local copy
    // is then used for the whole transaction.
    auto q = sqlq_prev();
    if (!q) return;
    transact(q, "searchIfFileWithSameLMDAndSizeExists", [&](SQLConnection& db, bool&) {
      std::this_thread::sleep_for(50ms);
      // Only the first element of the input is used. It maps each path to a key made of name,
      // folder, size and LMD joined by colons, with name and folder as they are stored. For a
      // 42-byte file the key ends in ":42:03-03-2024 03:03:03".
      const Value& keys = input.empty() ? Value::null() : input.front();
      std::map<std::string, std::string> unmatched;
      // Starts with every requested path; each accepted row removes its own. What is left at the
      // end is reported as not matching, in path order because of the map.
      for (const auto& [path, key] : keys.asDictionary()) unmatched.emplace(path, key.asString());
      Array matching;
      std::size_t rowsRead = 0;
      for (const auto& [path, key] : keys.asDictionary()) {
        // The row is found through its folder and name (indexed); its key is then compared with
        // the file's as exact text.
        SQLResultSet rs = db.executeQuery(
            "SELECT hvfile.NAME||':'||hvfolder.NAME||':'||hvfile.FILE_SIZE||':'||hvfile.FILE_LMD, HASH_VALUE, "
            "EXCLUDED, CONSIDERED, hvfile.SEEK_ID, FULLPATHSEEK_ID, LINK_CONSIDERED, CDP_CONSIDERED, BACKUP_STATUS, "
            "hvfolder.SEEK_ID, hvfile.NAME, hvfolder.NAME, hvfile.FILE_SIZE, hvfile.FILE_LMD FROM hvfile INNER JOIN "
            "hvfolder ON hvfile.DIRID = hvfolder.DIRID WHERE hvfolder.NAME = ? AND hvfile.NAME = ?",
            {DBFileUtility::quotedFolderName(DBFileUtility::parentFolder(path)), DBFileUtility::quotedFileName(path)});
        while (rs.next()) {
          if (++rowsRead % 500 == 0) std::this_thread::sleep_for(50ms);
          auto rowKey = rs.optionalStringForColumnIndex(0);
          // In SQL, joining with a NULL gives NULL, so a row lacking one of the four parts has no
          // key and is skipped. A file whose size or time has changed fails the text comparison
          // and stays unmatched.
          if (!rowKey || *rowKey != key.asString()) continue;
          bool anyNull = false;
          // Covers the columns copied into the record or tested below. Columns 6 and 7, the link
          // and change flags, are left out because the record sets both to "0" regardless.
          for (int c : {1, 2, 3, 4, 5, 8, 9}) anyNull = anyNull || rs.columnIsNull(c);
          if (anyNull) continue;
          const std::string hash = rs.stringForColumnIndex(1);
          const std::string considered = rs.stringForColumnIndex(3);
          const std::string seek = rs.stringForColumnIndex(4);
          const std::string fullSeek = rs.stringForColumnIndex(5);
          const std::string folderSeek = rs.stringForColumnIndex(9);
          const std::int64_t size = rs.longLongIntForColumnIndex(12);
          // For kind 1, a checksum of at most four characters counts as a placeholder. "NA" on a
          // 500-byte file is accepted, on a 2,000,000-byte file it is refused, and above
          // 4294967294 bytes it is accepted again. An empty checksum is refused at any size.
          if (kind == 1 && (hash == "NA" || hash == "na" || hash.size() <= 4)) {
            // A placeholder checksum is trusted only where the engine gives none anyway.
            if (hash.empty() || !(size <= 1048576 || size > 4294967294LL)) continue;
          }
          // Kind 2 needs the checksum, all three seek ids and CONSIDERED equal to "1". A row that
          // falls short leaves its path in the unmatched list.
          if (kind == 2 && (seek.empty() || hash.empty() || folderSeek.empty() || fullSeek.empty() || considered != "1")) {
            continue;
          }
          const std::string backupStatus = rs.stringForColumnIndex(8);
          const std::string rowPath = DBFileUtility::rowPath(rs.stringForColumnIndex(11), rs.stringForColumnIndex(10));
          // The record has all the keys that insertChecksumConsideredAndBackupstatusInHvfile
          // reads, so a match can be written to the main database as it is. A row with status 0 is
          // reported as considered even if its own flag says otherwise.
          matching.push_back(Value::dictionary({{ChecksumFileRecord::kIsFound, true},
                                                {ChecksumFileRecord::kCdpConsidered, "0"},
                                                {ChecksumFileRecord::kFileLMD, rs.stringForColumnIndex(13)},
                                                {ChecksumFileRecord::kFileName, rowPath},
                                                {ChecksumFileRecord::kFileSeekId, seek},
                                                {ChecksumFileRecord::kWriteFileSize, rs.stringForColumnIndex(12)},
                                                {ChecksumFileRecord::kFolderSeekId, folderSeek},
                                                {ChecksumFileRecord::kFullPathSeekId, fullSeek},
                                                {ChecksumFileRecord::kValue, hash},
                                                {ChecksumFileRecord::kConsidered, backupStatus == "0" ? "1" : considered},
                                                {ChecksumFileRecord::kIsExcluded, rs.stringForColumnIndex(2)},
                                                {ChecksumFileRecord::kBackupStatus, backupStatus},
                                                {ChecksumFileRecord::kLinkConsidered, "0"}}));
          // The query does not filter by backup set, so one path can yield several records.
          // Removing it a second time does nothing.
          unmatched.erase(rowPath);
        }
      }
      Value out = Value::dictionary({{SameFileSearchResult::kMatchingRecords, std::move(matching)}});
      // The matching list is always present, even when empty, but the other list is added only if
      // it has entries. Readers must allow for the missing key.
      if (!unmatched.empty()) {
        Array rest;
        for (const auto& [path, key] : unmatched) rest.emplace_back(path);
        out.set(SameFileSearchResult::kNotMatchingRecords, std::move(rest));
      }
      result = std::move(out);
    });
  });
  if (!done) return std::nullopt;
  return result;
}

// ---- checksum writes ----

bool DataBaseController::insertChecksumConsideredAndBackupstatusInHvfile(const Array& records,
                                                                        const std::string& profile,
                                                                        const std::string& backupType,
                                                                        bool newLineType, bool isFromCacheDB) {
  // Read once up front; it is used only in the trace messages below.
  const std::string mainPath = dbPath();
  bool committed = false;
  const bool done = runPolled([&] {
    committed = transact(sqlq(), "updateChecksumConsideredAndBackupstatusInHvfile", [&](SQLConnection& db, bool&) {
      // While a reset is pending for this backup set, no record is written.
      if (isResetPending(profile, backupType)) return;
      if (isFromCacheDB) std::this_thread::sleep_for(50ms);
      const int kind = userKind();
      const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
      // Folder work is done once per distinct folder in a call. As a result, the folder seek id is
      // taken from the first record of each folder, and later records of that folder do not change
      // it.
      FolderCache cache;
      std::size_t count = 0, naCount = 0;
      for (const Value& rec : records) {
        if (shouldStopDBOperation_.load()) return;
        const std::string path = text(rec[ChecksumFileRecord::kFileName]);
        if (path.empty()) continue;
        const std::string folder = DBFileUtility::parentFolder(path);
        const std::string folderSeek = text(rec[ChecksumFileRecord::kFolderSeekId]);
        std::optional<std::int64_t> dirid;
        if (auto it = cache.find(folder); it != cache.end()) {
          dirid = it->second;
        } else {
          // The root has no parent to climb to and is not inserted here. Only its seek id is
          // refreshed, so its row must already exist for the id lookup below to succeed.
          if (folder == "/") {
            if (!folderSeek.empty() &&
                !db.executeUpdate("UPDATE hvfolder SET SEEK_ID = ? WHERE NAME = ?", {folderSeek, "'/'"})) {
              dedupTrace("Failed to root folder update SEEK_ID to HVFOLDER");
            }
          } else {
            bool own = true;
            // Climbs from the file's folder towards the root and adds each missing level. For
            // /a/b/c/x with /a already stored, it inserts /a/b/c and /a/b, then fails on /a and
            // stops. The own flag holds for the first step only, because the record's seek id
            // belongs to the direct folder and not to its parents.
            for (std::string f = folder; !f.empty() && f != "/"; f = DBFileUtility::parentFolder(f), own = false) {
              std::string seekForInsert;
              if (own && !newLineType) {
                if (folderSeek.empty()) {
                  // Still recorded, without a folder seek id: skipping it would drop the file from
                  // the catalogue.
                  dedupTrace(fmt("Incorrect information received with info %@", {DBFileUtility::describe({path})}));
                } else {
                  // The update serves a folder that is already stored, since the insert below
                  // would fail on it. For a new folder the update matches nothing, and the id
                  // travels in seekForInsert instead.
                  if (!db.executeUpdate("UPDATE hvfolder SET SEEK_ID = ? WHERE NAME = ?",
                                        {folderSeek, DBFileUtility::quotedFolderName(f)})) {
                    dedupTrace("Failed to update SEEK_ID to HVFOLDER");
                    if (isBusyLockedOrCantOpen(db.lastErrorCode())) {
                      dedupTrace(fmt("Update HVFOLDER failed. Error -> %d path-%@",
                                     {std::to_string(db.lastErrorCode()), mainPath}));
                    }
                  }
                  seekForInsert = folderSeek;
                }
              }
              auto attrs = DBFileUtility::folderAttributes(f);
              if (!db.executeUpdate("INSERT INTO hvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO,SEEK_ID) VALUES(?,?,?,?,?)",
                                    {DBFileUtility::quotedFolderName(f), attrs.dateText, attrs.size, "0",
                                     seekForInsert})) {
                if (isBusyLockedOrCantOpen(db.lastErrorCode())) {
                  dedupTrace(fmt("insertRecords %d path-%@", {std::to_string(db.lastErrorCode()), mainPath}));
                }
                // A failed insert ends the climb. If the folder was already there, the levels
                // above it are taken as stored too.
                break;
              }
            }
          }
          // The id is looked up rather than taken from the insert, because the folder may have
          // existed before. If it is not found, the record is skipped and the folder is not
          // cached, so the next file in it tries again.
          dirid = fetchDiridForParentFolderName(folder, db);
          if (!dirid) {
            dedupTrace(fmt("Set Checksum: no folder row for path-%@ error %@", {path, db.lastErrorMessage()}));
            continue;
          }
          cache.emplace(folder, *dirid);
        }
        const Value& checksum = rec[ChecksumFileRecord::kValue];
        if (text(checksum) == "NA") ++naCount;
        const std::string name = DBFileUtility::quotedFileName(path);
        const SQLValue lmd = SQLValue::fromValue(rec[ChecksumFileRecord::kFileLMD]);
        // The order follows kInsertChecksumFile. Positions 0, 1 and 8 hold folder id, name and
        // backup set, which together identify the row and are handled separately in the update
        // below.
        SQLArguments values{*dirid,
                            name,
                            lmd,
                            SQLValue::fromValue(rec[ChecksumFileRecord::kWriteFileSize]),
                            "",
                            "NA",
                            "NA",
                            SQLValue::fromValue(rec[ChecksumFileRecord::kBackupStatus]),
                            bkset,
                            SQLValue::fromValue(checksum),
                            DBFileUtility::isSupportedImage(path) ? "1" : "0",
                            SQLValue::fromValue(rec[ChecksumFileRecord::kFileSeekId]),
                            SQLValue::fromValue(rec[ChecksumFileRecord::kFullPathSeekId]),
                            SQLValue::fromValue(rec[ChecksumFileRecord::kIsExcluded]),
                            SQLValue::fromValue(rec[ChecksumFileRecord::kConsidered]),
                            SQLValue::fromValue(rec[ChecksumFileRecord::kCdpConsidered]),
                            SQLValue::fromValue(rec[ChecksumFileRecord::kLinkConsidered])};
        bool ok = db.executeUpdate(kInsertChecksumFile, values);
        int code = ok ? 0 : db.lastErrorCode();
        // A constraint error means the file is already stored, so the same values are written as
        // an update instead.
        if (!ok && code == kConstraint) {
          SQLArguments update(values.begin() + 2, values.end());
          // The copy starts at position 2 of values, so the backup set moves from index 8 to 6.
          // Removing it leaves 14 values for the SET list, and the three key values are then added
          // in the order of the WHERE clause.
          update.erase(update.begin() + 6);  // BKSET_NAME is part of the key
          update.push_back(*dirid);
          update.push_back(name);
          update.push_back(bkset);
          ok = db.executeUpdate(
              "UPDATE hvfile SET FILE_LMD = ?, FILE_SIZE = ?, FILE_OR_FOLDER = ?, BKSET_LMD = ?, SYNC_DATE = ?, "
              "BACKUP_STATUS = ?, HASH_VALUE = ?, THUMB = ?, SEEK_ID = ?, FULLPATHSEEK_ID = ?, EXCLUDED = ?, "
              "CONSIDERED = ?, CDP_CONSIDERED = ?, LINK_CONSIDERED = ? WHERE DIRID = ? AND NAME = ? AND BKSET_NAME = ?",
              update);
          code = ok ? 0 : db.lastErrorCode();
          if (code == kConstraint) dedupTrace(fmt("File update failed with Error code - %d ", {std::to_string(code)}));
          std::optional<std::string> stored;
          {
            SQLResultSet rs = db.executeQuery("SELECT FILE_LMD FROM hvfile WHERE NAME = ? AND BKSET_NAME = ? AND DIRID = ?",
                                              {name, bkset, *dirid});
            while (rs.next()) stored = rs.optionalStringForColumnIndex(0);
          }
          auto newer = DBFileUtility::parseLMD(lmd.text());
          auto older = stored ? DBFileUtility::parseLMD(*stored) : std::nullopt;
          if (newer && older && *newer > *older) {
            ok = db.executeUpdate(
                "UPDATE hvfile SET BACKUP_STATUS = ?,FILE_LMD = ? WHERE NAME = ? AND  BKSET_NAME = ? AND DIRID = ?",
                {1, lmd, name, bkset, *dirid});
            code = ok ? 0 : db.lastErrorCode();
          }
        }
        if (code != 0 && code != kConstraint) {
          dedupTrace(fmt("Set Checksum:  InsertRecords Error code - %d ", {std::to_string(code)}));
          std::vector<std::string> shown;
          for (const auto& v : values) shown.push_back(v.description());
          dedupTrace(fmt("Record values: %@ ", {DBFileUtility::describe(shown)}));
        }
        if (++count % 500 == 0) {
          if (isFromCacheDB) {
            std::this_thread::sleep_for(50ms);
          } else if (services_->isEnumerationInProgressForUser(userName_, profile, backupType)) {
            // The pause comes after every 500 stored records and depends on the load. During an
            // enumeration it is a full second for kind 2, or when the number of "NA" records so
            // far is a multiple of 500, zero included. With 12 of them and another kind it is 100
            // ms.
            std::this_thread::sleep_for(kind == 2 || naCount % 500 == 0 ? std::chrono::milliseconds(1000) : 100ms);
          } else {
            std::this_thread::sleep_for(50ms);
          }
        }
      }
    });
  });
  return done && committed;
}

// Shared body of the three public updates below. Mode 0 writes checksum, seek ids, status and both
// flags; mode 1 does the same without the checksum; mode 2 writes the checksum and sets CONSIDERED
// to 1 but leaves the change and link flags alone. It adds no rows, so a record without a stored
// file changes nothing in hvfile.
bool DataBaseController::updateChecksumRecords(const Array& records, const std::string& profile, int which) {
  // The backup type is fixed to Online here, which is why the public wrappers leave their own type
  // parameter unnamed.
  const std::string bkset = getBackupsetStringWithBackupType("Online", profile);
  bool committed = false;
  const bool done = runPolled([&] {
    committed = transact(sqlq(), "addCheckSumWithFileDetails", [&](SQLConnection& db, bool&) {
      std::size_t count = 0;
      for (const Value& rec : records) {
        if (shouldStopDBOperation_.load()) return;
        const std::string path = text(rec[ChecksumFileRecord::kFileName]);
        if (path.empty()) continue;
        const std::string folderName = DBFileUtility::quotedFolderName(DBFileUtility::parentFolder(path));
        const SQLValue lmd = SQLValue::fromValue(rec[ChecksumFileRecord::kFileLMD]);
        const SQLValue size = SQLValue::fromValue(rec[ChecksumFileRecord::kWriteFileSize]);
        const SQLValue seek = SQLValue::fromValue(rec[ChecksumFileRecord::kFileSeekId]);
        const SQLValue fullSeek = SQLValue::fromValue(rec[ChecksumFileRecord::kFullPathSeekId]);
        const SQLValue status = SQLValue::fromValue(rec[ChecksumFileRecord::kBackupStatus]);
        const SQLValue hash = SQLValue::fromValue(rec[ChecksumFileRecord::kValue]);
        const SQLValue cdp = SQLValue::fromValue(rec[ChecksumFileRecord::kCdpConsidered]);
        const SQLValue link = SQLValue::fromValue(rec[ChecksumFileRecord::kLinkConsidered]);
        // Shared by all three statements, so each argument list must end with name, backup set and
        // folder, in that order.
        const std::string where = " WHERE NAME = ? AND BKSET_NAME = ? AND DIRID IN (SELECT DIRID FROM hvfolder WHERE NAME = ?)";
        const SQLValue name = DBFileUtility::quotedFileName(path);
        bool ok;
        if (which == 0) {
          ok = db.executeUpdate("UPDATE hvfile SET HASH_VALUE = ?, FILE_LMD = ?, FILE_SIZE = ?, SEEK_ID = ?, "
                                "FULLPATHSEEK_ID = ?, BACKUP_STATUS = ?, CDP_CONSIDERED = ?, LINK_CONSIDERED = ?" + where,
                                {hash, lmd, size, seek, fullSeek, status, cdp, link, name, bkset, folderName});
        } else if (which == 1) {
          ok = db.executeUpdate("UPDATE hvfile SET FILE_LMD = ?, FILE_SIZE = ?, SEEK_ID = ?, FULLPATHSEEK_ID = ?, "
                                "BACKUP_STATUS = ?, CDP_CONSIDERED = ?, LINK_CONSIDERED = ?" + where,
                                {lmd, size, seek, fullSeek, status, cdp, link, name, bkset, folderName});
        } else {
          ok = db.executeUpdate("UPDATE hvfile SET HASH_VALUE = ?, FILE_LMD = ?, FILE_SIZE = ?, SEEK_ID = ?, "
                                "FULLPATHSEEK_ID = ?, CONSIDERED = 1, BACKUP_STATUS = ?" + where,
                                {hash, lmd, size, seek, fullSeek, status, name, bkset, folderName});
        }
        // Mode 2 traces every failure, the other modes only a busy, locked or unopenable database.
        // In no mode does a failed statement stop the loop or roll back the records before it.
        if (!ok && (which == 2 || isBusyLockedOrCantOpen(db.lastErrorCode()))) {
          dedupTrace(fmt("addCheckSumWithFileDetails in hvfile  error %@ ", {db.lastErrorMessage()}));
        }
        // Runs for each record, even if its file update failed. Folder rows are matched by name
        // alone, so the last record of a folder decides its seek id.
        if (!db.executeUpdate("UPDATE hvfolder SET SEEK_ID = ? WHERE NAME = ?",
                              {SQLValue::fromValue(rec[ChecksumFileRecord::kFolderSeekId]), folderName}) &&
            (which == 2 || isBusyLockedOrCantOpen(db.lastErrorCode()))) {
          dedupTrace(fmt("addCheckSumWithFileDetails in hvfolder error %@ ", {db.lastErrorMessage()}));
        }
        if (which == 2 && ++count % 500 == 0) std::this_thread::yield();
      }
    });
  });
  return done && committed;
}

bool DataBaseController::updateHvfile(const Array& records, const std::string& profile, const std::string&) {
  return updateChecksumRecords(records, profile, 0);
}

// Refreshes time, size, seek ids and status but keeps the stored checksum, for callers whose
// records do not bring a new one.
bool DataBaseController::updateSeekIDInHvfile(const Array& records, const std::string& profile, const std::string&) {
  return updateChecksumRecords(records, profile, 1);
}

// Besides the new checksum this marks the file as considered, so fetchSingleFileWithChecksumsInfo
// no longer hands it out.
bool DataBaseController::updateChecksumConsideredAndBackupstatusInHvfile(const Array& records,
                                                                        const std::string& profile,
                                                                        const std::string&) {
  return updateChecksumRecords(records, profile, 2);
}

// Copies into hvchecksum those of the given checksums that occur in hvfile; unknown ones are
// dropped without an error. Only HASH_VALUE is filled in. An empty list is a success and does not
// open a transaction.
bool DataBaseController::insertBackupHashValuesIntoCheckSumTable(const Strings& checksums) {
  if (checksums.empty()) return true;
  bool ok = true;
  std::string error;
  bool committed = transact(sqlq(), "insertBackupHashValuesIntoCheckSumTable", [&](SQLConnection& db, bool&) {
    for (const auto& chunk : DBFileUtility::chunks(checksums, DBFileUtility::kListChunk)) {
      SQLArguments args(chunk.begin(), chunk.end());
      if (!db.executeUpdate("INSERT OR IGNORE INTO hvchecksum (HASH_VALUE) SELECT DISTINCT HASH_VALUE FROM hvfile "
                            "WHERE HASH_VALUE IN (" + DBFileUtility::placeholders(chunk.size()) + ")",
                            args)) {
        // A failed chunk is remembered but the others still run and can be committed, so false may
        // mean that part of the list was stored. The message kept is that of the last failure.
        ok = false;
        error = db.lastErrorMessage();
      }
    }
  });
  // When the transaction itself fails, no statement may have left a message, so a general one is
  // used for the trace.
  if (!committed && error.empty()) error = "transaction failed";
  if (!ok || !committed) interactiveTrace(fmt("Insert backup hash value failed with %@ ", {error}));
  return ok && committed;
}
