// Continuous-protection changes: parking them in cdp_temp while a run is active, reading them
// back, merging them into the file table, and the small lookups of the protection flows.
#include "backupset_db/DBFileUtility.h"
#include "backupset_db/DataBaseController.h"
#include "backupset_db/DataBaseControllerInternal.h"

using namespace bsdb;
using platform::Value;

namespace {

// Calls the completion exactly once: with the result, or with false when the work never ran
// (stopped or cancelled before it started).
class CompletionGuard {
 public:
  explicit CompletionGuard(DataBaseController::Completion done) : done_(std::move(done)) {}
  // Covers work that is dropped unrun: when the last owner of the guard goes away, a completion
  // that is still owed is called with false. After an earlier finish this does nothing.
  ~CompletionGuard() { finish(false); }
  // The callback is moved out and the member cleared before the call, so a second finish, the
  // destructor, or a callback that re-enters the guard finds nothing left to call. An empty
  // completion is accepted and skipped.
  void finish(bool ok) {
    if (done_) {
      auto d = std::move(done_);
      done_ = nullptr;
      d(ok);
    }
  }

 private:
  // Non-empty for as long as the completion is still owed.
  DataBaseController::Completion done_;
};

// The match is exact and case-sensitive. An unknown name gives nullopt, which lets the capture
// code refuse the record before it touches the table.
std::optional<int> changeTypeNumber(const std::string& name) {
  if (name == CdpChangeRecord::kCreation) return CdpChangeRecord::Creation;
  if (name == CdpChangeRecord::kRename) return CdpChangeRecord::Rename;
  if (name == CdpChangeRecord::kParentRename) return CdpChangeRecord::ParentRename;
  if (name == CdpChangeRecord::kContentModified) return CdpChangeRecord::ContentModified;
  if (name == CdpChangeRecord::kDelete) return CdpChangeRecord::Delete;
  return std::nullopt;
}

// Builds the key under which a path is parked. With /a/b, a file gives '/a/b' and a folder gives
// '/a/b/', quotes included, so a file and a folder of the same path never share a row. Lookups in
// cdp_temp must use this same form.
std::string parkedForm(const std::string& path, bool folder) { return folder ? "'" + path + "/'" : "'" + path + "'"; }

// Deliberately a plain INSERT: the capture code takes its failure as the sign that the path
// already has a parked row, and then updates that row instead. Turning it into INSERT OR REPLACE
// would make those fallbacks unreachable.
constexpr const char* kInsertParked =
    "INSERT INTO cdp_temp (FILE_PATH, FILE_LMD, FILE_SIZE, BKSET_NAME, THUMB, UPDATED_NAME, UPDATE_TYPE) "
    "VALUES(?,?,?,?,?,?,?)";

// Call it directly after the failing statement, because the message is read from the connection's
// last error. The flag is only ever raised here, so one failure stays visible to the caller even
// when later records succeed; failed may be null.
void noteFailure(SQLConnection& db, bool* failed, const char* what) {
  if (failed) *failed = true;
  dedupTrace(fmt("%@ error %@ path-%@", {what, db.lastErrorMessage(), db.databasePath()}));
}

// A renamed or moved file whose new name already has a row: the old row goes, and the row of
// the new name takes the change's date and size.
bool takeOverExistingRow(SQLConnection& db, const Value& r, const std::string& oldName, std::int64_t oldDirid,
                         const std::string& newName, std::int64_t newDirid, const std::string& bkset, bool dedup) {
  // The old row has to go first. If this delete fails, the row of the new name is left as it was
  // and the caller gets false.
  if (!db.executeUpdate("DELETE FROM hvfile WHERE NAME = ? AND DIRID = ? AND BKSET_NAME = ?", {oldName, oldDirid, bkset})) {
    return false;
  }
  const SQLValue lmd = SQLValue::fromValue(r[CdpChangeRecord::kLMD]);
  const SQLValue size = SQLValue::fromValue(r[CdpChangeRecord::kFileSize]);
  // The dedup form keeps HASH_VALUE and sets CDP_CONSIDERED, while the other form empties
  // HASH_VALUE and leaves CDP_CONSIDERED alone. Both set BACKUP_STATUS to 1.
  return dedup ? db.executeUpdate(
                     "UPDATE hvfile SET BACKUP_STATUS = ?, FILE_LMD = ?, FILE_SIZE = ?, CDP_CONSIDERED = 1 WHERE "
                     "NAME = ? AND DIRID = ? AND BKSET_NAME = ?",
                     {1, lmd, size, newName, newDirid, bkset})
               : db.executeUpdate(
                     "UPDATE hvfile SET HASH_VALUE = ?, BACKUP_STATUS = ?, FILE_LMD = ?, FILE_SIZE = ? WHERE NAME "
                     "= ? AND DIRID = ? AND BKSET_NAME = ?",
                     {"", 1, lmd, size, newName, newDirid, bkset});
}

}  // namespace

// ---- capture ----

bool DataBaseController::updateCDPChangesDuringBackupWithDetails(const Value& record, const std::string& profile,
                                                                 SQLConnection& db, const std::string& backupType) {
  // Parks one change as one row per path and backup set: insert first, and if that fails rewrite
  // the row already there. A record that is no dictionary, has no known type or has no path is
  // refused with false before any SQL runs.
  if (!record.isDictionary() || !record.contains(CdpChangeRecord::kType)) return false;
  auto type = changeTypeNumber(record[CdpChangeRecord::kType].asString());
  if (!type) return false;
  const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
  const std::string& filePath = record[CdpChangeRecord::kFilePath].asString();
  if (filePath.empty()) return false;
  const bool isFolder = record[CdpChangeRecord::kIsFolder].toBool();
  // Either may be absent from the record. The creation and modification branches check for both
  // before they bind them.
  const Value& lmd = record[CdpChangeRecord::kLMD];
  const Value& size = record[CdpChangeRecord::kFileSize];

  switch (*type) {
    case CdpChangeRecord::Rename:
    case CdpChangeRecord::ParentRename: {
      const std::string from = parkedForm(filePath, isFolder);
      const std::string to = parkedForm(record[CdpChangeRecord::kNewPath].asString(), isFolder);
      // A rename parks no date or size; the new name goes into UPDATED_NAME in the same quoted
      // form as the key. If the insert succeeds, nothing was parked for this path and the work is
      // done.
      if (db.executeUpdate(kInsertParked, {from, "", "", bkset, 0, to, *type})) return true;
      if (!isFolder) {
        // A file created during the run and renamed before it ended has no row to rename: park
        // it as the creation of its new name, or it would be missing until the next walk.
        std::optional<std::int64_t> parkedType;
        {
          // The inner block closes the result set before the delete and insert below run on the
          // same connection.
          SQLResultSet rs = db.executeQuery("SELECT UPDATE_TYPE FROM cdp_temp WHERE FILE_PATH = ? AND BKSET_NAME = ?",
                                            {from, bkset});
          if (rs.next()) parkedType = rs.longLongIntForColumnIndex(0);
        }
        // Date and size are needed because the row is rewritten as a creation, which cannot be
        // parked without them. If either is missing, the code falls through to the plain update
        // below.
        if (parkedType && *parkedType == CdpChangeRecord::Creation && record.contains(CdpChangeRecord::kLMD) &&
            record.contains(CdpChangeRecord::kFileSize)) {
          // Example: /a/x is parked as Creation and then renamed to /a/y. The row '/a/x' is
          // deleted and '/a/y' is stored as Creation with an empty UPDATED_NAME. OR REPLACE lets
          // it overwrite a row already parked for /a/y, and the insert is not tried if the delete
          // fails.
          return db.executeUpdate("DELETE FROM cdp_temp WHERE FILE_PATH = ? AND BKSET_NAME = ?", {from, bkset}) &&
                 db.executeUpdate(
                     "INSERT OR REPLACE INTO cdp_temp (FILE_PATH, FILE_LMD, FILE_SIZE, BKSET_NAME, THUMB, "
                     "UPDATED_NAME, UPDATE_TYPE) VALUES(?,?,?,?,?,?,?)",
                     {to, SQLValue::fromValue(lmd), SQLValue::fromValue(size), bkset, 0, "", CdpChangeRecord::Creation});
        }
      }
      // Turns the parked row into a rename in place. FILE_PATH stays the old path, which is what
      // the merge looks up, and FILE_SIZE keeps its earlier value. Folders store an empty date.
      return db.executeUpdate(
          "UPDATE cdp_temp SET UPDATE_TYPE = ?, FILE_LMD = ?, UPDATED_NAME = ? WHERE FILE_PATH = ? AND BKSET_NAME = ?",
          {*type, isFolder ? SQLValue("") : SQLValue::fromValue(lmd), to, from, bkset});
    }
    case CdpChangeRecord::Delete: {
      const std::string path = parkedForm(filePath, isFolder);
      if (db.executeUpdate(kInsertParked, {path, "", "", bkset, 0, "", *type})) return true;
      // A delete overrides whatever was parked for the path, so the date and size of the earlier
      // change are blanked.
      return db.executeUpdate(
          "UPDATE cdp_temp SET UPDATE_TYPE = ?, FILE_LMD = ?, FILE_SIZE = ? WHERE FILE_PATH = ? AND BKSET_NAME = ?",
          {*type, "", "", path, bkset});
    }
    default: {  // Creation, Content_Modified
      // A created or modified folder is not parked, since the merges of these two types skip
      // folders. True tells the caller that the record was dealt with.
      if (isFolder) return true;
      if (!record.contains(CdpChangeRecord::kLMD) || !record.contains(CdpChangeRecord::kFileSize)) return false;
      const std::string path = parkedForm(filePath, false);
      if (db.executeUpdate(kInsertParked,
                           {path, SQLValue::fromValue(lmd), SQLValue::fromValue(size), bkset, 0, "", *type})) {
        return true;
      }
      // The path was already parked: the newest type, date and size win, so repeated edits of one
      // file still take a single row.
      return db.executeUpdate(
          "UPDATE cdp_temp SET UPDATE_TYPE = ?, FILE_LMD = ?, FILE_SIZE = ? WHERE FILE_PATH = ? AND BKSET_NAME = ?",
          {*type, SQLValue::fromValue(lmd), SQLValue::fromValue(size), path, bkset});
    }
  }
}

// Parks a batch in one transaction on the queue of the temp database. The result is that of the
// last record handled, so an empty batch, or a stop before the first record, gives false.
bool DataBaseController::updateCDPChangesDuringBackupWithDetails(const Array& records, const std::string& profile,
                                                                 const std::string& backupType) {
  auto q = cdpSqlQ();
  if (!q) return false;
  bool result = false;
  // The rollback flag is left unnamed and untouched: a record that cannot be parked does not ask
  // for the others to be undone.
  bool committed = transact(q, "updateCDPChangesDuringBackupWithDetails", [&](SQLConnection& db, bool&) {
    for (const Value& record : records) {
      // A stop ends the loop without asking for a rollback, so the records parked up to then are
      // still committed.
      if (shouldStopDBOperation_.load()) break;
      result = updateCDPChangesDuringBackupWithDetails(record, profile, db, backupType);
    }
  });
  return committed && result;
}

// Reads the parked rows of one type back as dictionaries, undoing the quoting of parkedForm.
// Ordering by rowid gives a stable sequence, and a row that was rewritten by UPDATE keeps its
// place in it.
DataBaseController::Array DataBaseController::cdpRowsOfType(int updateType, const std::string& bkset, SQLConnection& db) {
  Array out;
  SQLResultSet rs = db.executeQuery(
      "SELECT FILE_PATH, FILE_LMD, FILE_SIZE, THUMB, UPDATED_NAME FROM cdp_temp WHERE UPDATE_TYPE = ? AND "
      "BKSET_NAME = ? ORDER BY rowid",
      {updateType, bkset});
  while (rs.next()) {
    // Renames and deletes are parked with an empty date. Where no date can be read, Date{0} is
    // used, so the entry carries a kLMD value in either case.
    auto date = DBFileUtility::lmdDate(rs.stringForColumnIndex(1));
    const std::string updated = rs.stringForColumnIndex(4);
    // Only the quotes come off: '/a/b/' becomes /a/b/, so a folder can still be told from a file
    // by its trailing slash.
    out.push_back(Value::dictionary(
        {{CdpTempEntry::kPath, DBFileUtility::trimFirstLastCharacters(rs.stringForColumnIndex(0))},
         {CdpTempEntry::kLMD, date ? *date : platform::Date{0}},
         {CdpTempEntry::kSize, static_cast<long long>(rs.longLongIntForColumnIndex(2))},
         {CdpTempEntry::kThumb, rs.intForColumnIndex(3)},
         {CdpTempEntry::kUpdatedName, updated.empty() ? std::string() : DBFileUtility::trimFirstLastCharacters(updated)}}));
  }
  // Rows read before the error are still returned; the error itself shows only in the trace.
  if (rs.hadError()) dedupTrace(fmt("fetchCdp_tempDataForUpdateType error %@", {db.lastErrorMessage()}));
  return out;
}

// Reads without a transaction on the temp database's queue. An empty array can mean that nothing
// is parked or that the read failed.
DataBaseController::Array DataBaseController::fetchCdp_tempDataForUpdateType(int updateType, const std::string& profile,
                                                                const std::string& backupType) {
  Array out;
  direct(cdpSqlQ(), [&](SQLConnection& db) {
    out = cdpRowsOfType(updateType, getBackupsetStringWithBackupType(backupType, profile), db);
  });
  return out;
}

// ---- merge bodies ----

bool DataBaseController::mergeCdpCreationChangesforFileDetails(const Array& records, const std::string& profile,
                                                               SQLConnection& db, const std::string& backupType,
                                                               bool*) {
  bool last = false;
  for (const Value& r : records) {
    if (shouldStopDBOperation_.load()) break;
    // Only files have rows in hvfile, so a created folder leaves nothing to insert.
    if (r[CdpChangeRecord::kIsFolder].toBool()) continue;
    // Rewrites the change under the keys of an enumerated record, so that a captured creation goes
    // through the same insert as files found by a walk.
    Value enumerated = Value::dictionary({{EnumeratedFileRecord::kFilePath, r[CdpChangeRecord::kFilePath]},
                                          {EnumeratedFileRecord::kLMD, r[CdpChangeRecord::kLMD]},
                                          {EnumeratedFileRecord::kFileSize, r[CdpChangeRecord::kFileSize]}});
    // Copied only when present, so the insert can tell "not stated" from an explicit false.
    if (r.contains(CdpChangeRecord::kIsExcluded)) {
      enumerated.set(EnumeratedFileRecord::kIsExcluded, r[CdpChangeRecord::kIsExcluded]);
    }
    // Passing one record per call lets the stop flag be checked between files.
    last = insertRecordsToMainDataBaseWithFilePathDetails(Array{enumerated}, profile, db, backupType);
  }
  return last;
}

// Marks existing rows as changed. The empty HASH_VALUE drops the checksum of the old content, so
// checkIfFileWithSameDataExists no longer matches the row against a real checksum. A failed update
// raises the flag, and the loop goes on with the next record.
bool DataBaseController::mergeCdpContentModifiedChangesforFileDetails(const Array& records, const std::string& profile,
                                                                      SQLConnection& db, const std::string& backupType,
                                                                      bool* failed) {
  const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
  FolderCache cache;
  bool last = false;
  for (const Value& r : records) {
    if (shouldStopDBOperation_.load()) break;
    if (r[CdpChangeRecord::kIsFolder].toBool()) continue;
    const std::string& path = r[CdpChangeRecord::kFilePath].asString();
    auto dirid = folderDirid(DBFileUtility::parentFolder(path), db, cache, true);
    // Without a DIRID the file's row cannot be addressed; the record is passed over and does not
    // count as a failure.
    if (!dirid) continue;
    last = db.executeUpdate(
        "UPDATE hvfile SET HASH_VALUE = ?, BACKUP_STATUS = ?, FILE_LMD = ?, FILE_SIZE = ? WHERE NAME = ? AND DIRID = ? "
        "AND BKSET_NAME = ?",
        {"", 1, SQLValue::fromValue(r[CdpChangeRecord::kLMD]), SQLValue::fromValue(r[CdpChangeRecord::kFileSize]),
         DBFileUtility::quotedFileName(path), *dirid, bkset});
    if (!last) noteFailure(db, failed, "mergeCdpContentModifiedChanges");
  }
  return last;
}

// Moves the files that sit directly in one folder to another DIRID. The setClause is pasted into
// the statement, so it must be fixed SQL text without placeholders; the bound values are the
// target, the source and the backup set, in that order.
bool DataBaseController::moveFolderRows(SQLConnection& db, std::int64_t from, std::int64_t to, const std::string& bkset,
                                        const std::string& setClause) {
  // Nothing has to move when both paths lead to the same folder row. The setClause is not applied
  // in this case either.
  if (from == to) return true;
  // Rows already in the target folder under a moved name are stale: the moved rows replace them.
  return db.executeUpdate("UPDATE OR REPLACE hvfile SET " + setClause + ", DIRID = ? WHERE DIRID = ? AND BKSET_NAME = ?",
                          {to, from, bkset});
}

// Moves the files of every folder below oldFolder to the matching folder below newFolder. The
// hvfile rows get the new DIRID, while the old hvfolder rows are left in place. Both paths must
// come without a trailing slash. With no subfolders the result is true.
bool DataBaseController::moveSubfolders(SQLConnection& db, const std::string& oldFolder, const std::string& newFolder,
                                        const std::string& bkset, const std::string& setClause, FolderCache& cache,
                                        bool* failed) {
  // Every folder below the old one (not the folder itself), by exact prefix.
  const std::string prefix = "'" + oldFolder + "/";
  // The list is complete and the result set closed before the first row moves, so folder rows that
  // change during the moves cannot alter what is visited.
  std::vector<std::pair<std::int64_t, std::string>> below;
  {
    // For /a the prefix is '/a/ with its opening quote. '/a/x' falls in the range and '/ab' does
    // not, because the slash is part of the prefix. The last condition leaves out '/a/', whose
    // files the caller moves itself.
    SQLResultSet rs = db.executeQuery("SELECT DIRID, NAME FROM hvfolder WHERE NAME >= ? AND NAME < ? AND NAME != ?",
                                      {prefix, DBFileUtility::prefixUpperBound(prefix), prefix + "'"});
    while (rs.next()) below.emplace_back(rs.longLongIntForColumnIndex(0), rs.stringForColumnIndex(1));
    if (rs.hadError()) noteFailure(db, failed, "mergeCdp subfolders");
  }
  bool last = true;
  for (const auto& [dirid, name] : below) {
    if (shouldStopDBOperation_.load()) return false;
    // Only the leading old folder is replaced: /a/x/a under /a -> /b/x/a.
    const std::string oldPath = DBFileUtility::trimFirstLastCharacters(name);
    // The cut is made by length: with /data/old (9 characters) renamed to /data/new, /data/old/x
    // leaves /x and becomes /data/new/x. A trailing slash on oldFolder would shift the cut by one.
    const std::string newPath = DBFileUtility::withoutTrailingSlash(newFolder + oldPath.substr(oldFolder.size()));
    auto target = folderDirid(newPath, db, cache, true);
    if (!target) continue;
    last = moveFolderRows(db, dirid, *target, bkset, setClause);
    // The result reflects the last folder only; the failed flag is what carries an earlier error
    // to the transaction.
    if (!last) noteFailure(db, failed, "mergeCdp subfolder move");
  }
  return last;
}

// Applies renames inside the same parent folder, for both the plain and the dedup merge. In dedup
// mode HASH_VALUE is kept and CDP_CONSIDERED is set, which is what checkCDPChangesAvailablity
// counts; in plain mode HASH_VALUE is emptied instead.
bool DataBaseController::renameMerge(const Array& records, const std::string& profile, SQLConnection& db, bool dedup,
                                     bool* failed) {
  // The backup set is fixed to the Online type here, as it is in parentRenameMerge and
  // deleteMerge. The type handed to the merge wrappers does not reach this point.
  const std::string bkset = getBackupsetStringWithBackupType("Online", profile);
  FolderCache cache;
  bool last = false;
  const std::string folderClause =
      dedup ? "CONSIDERED = 0, BACKUP_STATUS = 1, CDP_CONSIDERED = 1" : "HASH_VALUE = '', CONSIDERED = 0, BACKUP_STATUS = 1";
  for (const Value& r : records) {
    if (shouldStopDBOperation_.load()) break;
    // Parked folder paths end in a slash. Removing it gives one form for folder lookups and for
    // the prefix work in moveSubfolders.
    const std::string oldPath = DBFileUtility::withoutTrailingSlash(r[CdpChangeRecord::kFilePath].asString());
    const std::string newPath = DBFileUtility::withoutTrailingSlash(r[CdpChangeRecord::kNewPath].asString());
    if (oldPath.empty() || newPath.empty()) continue;
    if (r[CdpChangeRecord::kIsFolder].toBool()) {
      auto from = folderDirid(oldPath, db, cache, true);
      if (!from) continue;
      auto to = folderDirid(newPath, db, cache, true);
      if (!to) continue;
      // The folder's own files move first, then those of its subfolders, because moveSubfolders
      // leaves out the folder itself.
      last = moveFolderRows(db, *from, *to, bkset, folderClause);
      if (!last) noteFailure(db, failed, "mergeCdpRenamingChanges folder");
      // moveSubfolders stands on the left of && so that it runs even when the folder's own rows
      // failed; swapping the operands would skip it.
      last = moveSubfolders(db, oldPath, newPath, bkset, folderClause, cache, failed) && last;
      continue;
    }
    // The parent of the old path serves both names, since this kind of change leaves the file in
    // its folder.
    auto dirid = folderDirid(DBFileUtility::parentFolder(oldPath), db, cache, true);
    if (!dirid) continue;
    const std::string oldName = DBFileUtility::quotedFileName(oldPath);
    const std::string newName = DBFileUtility::quotedFileName(newPath);
    // If the change says nothing about exclusion and this binds as NULL, COALESCE keeps the value
    // already in the row.
    const SQLValue excluded = SQLValue::fromValue(r[CdpChangeRecord::kIsExcluded]);
    last = dedup ? db.executeUpdate(
                       "UPDATE hvfile SET BACKUP_STATUS = ?, NAME = ?, EXCLUDED = COALESCE(?, EXCLUDED), CDP_CONSIDERED "
                       "= 1 WHERE NAME = ? AND DIRID = ? AND BKSET_NAME = ?",
                       {1, newName, excluded, oldName, *dirid, bkset})
                 : db.executeUpdate(
                       "UPDATE hvfile SET HASH_VALUE = ?, BACKUP_STATUS = ?, NAME = ?, EXCLUDED = COALESCE(?, EXCLUDED) "
                       "WHERE NAME = ? AND DIRID = ? AND BKSET_NAME = ?",
                       {"", 1, newName, excluded, oldName, *dirid, bkset});
    // Only a constraint error means that the new name is taken. The code must be read before
    // another statement runs on this connection; other errors go straight to noteFailure.
    if (!last && db.lastErrorCode() == kConstraint) {
      // The folder already has a row of the new name: that row now stands for the file.
      last = takeOverExistingRow(db, r, oldName, *dirid, newName, *dirid, bkset, dedup);
    }
    if (!last) noteFailure(db, failed, "mergeCdpRenamingChanges file");
  }
  return last;
}

// Applies moves to another parent folder, where the name may change as well. It has the same two
// modes as renameMerge, and each record needs the folder ids of both the old and the new place.
bool DataBaseController::parentRenameMerge(const Array& records, const std::string& profile, SQLConnection& db,
                                           bool dedup, bool* failed) {
  const std::string bkset = getBackupsetStringWithBackupType("Online", profile);
  FolderCache cache;
  bool last = false;
  for (const Value& r : records) {
    if (shouldStopDBOperation_.load()) break;
    const bool isFolder = r[CdpChangeRecord::kIsFolder].toBool();
    const std::string oldPath = DBFileUtility::withoutTrailingSlash(r[CdpChangeRecord::kFilePath].asString());
    const std::string newPath = DBFileUtility::withoutTrailingSlash(r[CdpChangeRecord::kNewPath].asString());
    if (oldPath.empty() || newPath.empty()) continue;
    // For a folder these are the paths themselves, for a file the folders holding it. Moving the
    // file /a/x.txt to /b/y.txt looks up /a and /b, and the names x.txt and y.txt are used further
    // down.
    const std::string oldFolder = isFolder ? oldPath : DBFileUtility::parentFolder(oldPath);
    const std::string newFolder = isFolder ? newPath : DBFileUtility::parentFolder(newPath);
    auto from = folderDirid(oldFolder, db, cache, true);
    if (!from) continue;
    auto to = folderDirid(newFolder, db, cache, true);
    if (!to) continue;
    if (isFolder) {
      // The folder's own files move with it whether or not its name changed (they would
      // otherwise stay behind under a folder that no longer exists).
      last = moveFolderRows(db, *from, *to, bkset, dedup ? "BACKUP_STATUS = 1, CDP_CONSIDERED = 1" : "HASH_VALUE = '', BACKUP_STATUS = 1");
      if (!last) noteFailure(db, failed, "mergeCdpParentRenamingChanges folder");
      // As in renameMerge, the subfolder move is the left operand so that it is not skipped after
      // a failure above.
      last = moveSubfolders(db, oldPath, newPath, bkset,
                            dedup ? "CONSIDERED = 0, BACKUP_STATUS = 1, CDP_CONSIDERED = 1"
                                  : "HASH_VALUE = '', CONSIDERED = 0, BACKUP_STATUS = 1",
                            cache, failed) &&
             last;
      continue;
    }
    // A moved file keeps its row, under its new name when that changed too.
    const std::string oldName = DBFileUtility::quotedFileName(oldPath);
    const std::string newName = DBFileUtility::quotedFileName(newPath);
    const SQLValue excluded = SQLValue::fromValue(r[CdpChangeRecord::kIsExcluded]);
    // Folder and name change in one statement, so the row is never seen under a half-changed path.
    // The WHERE part still uses the old name and the old folder.
    last = dedup ? db.executeUpdate(
                       "UPDATE hvfile SET CONSIDERED = 0, BACKUP_STATUS = ?, DIRID = ?, NAME = ?, EXCLUDED = COALESCE(?, "
                       "EXCLUDED), CDP_CONSIDERED = 1 WHERE NAME = ? AND DIRID = ? AND BKSET_NAME = ?",
                       {1, *to, newName, excluded, oldName, *from, bkset})
                 : db.executeUpdate(
                       "UPDATE hvfile SET HASH_VALUE = ?, CONSIDERED = 0, BACKUP_STATUS = ?, DIRID = ?, NAME = ?, "
                       "EXCLUDED = COALESCE(?, EXCLUDED) WHERE NAME = ? AND DIRID = ? AND BKSET_NAME = ?",
                       {"", 1, *to, newName, excluded, oldName, *from, bkset});
    // Here the clash is with a row in the target folder, so the old and the new DIRID are both
    // passed on.
    if (!last && db.lastErrorCode() == kConstraint) {
      last = takeOverExistingRow(db, r, oldName, *from, newName, *to, bkset, dedup);
    }
    if (!last) noteFailure(db, failed, "mergeCdpParentRenamingChanges file");
  }
  return last;
}

// Removes file rows and leaves hvfolder untouched. Dedup and plain merges share it, as a deleted
// row has no hash or flag left to treat differently.
bool DataBaseController::deleteMerge(const Array& records, const std::string& profile, SQLConnection& db,
                                     bool* failed) {
  const std::string bkset = getBackupsetStringWithBackupType("Online", profile);
  FolderCache cache;
  bool last = false;
  for (const Value& r : records) {
    if (shouldStopDBOperation_.load()) break;
    const std::string path = DBFileUtility::withoutTrailingSlash(r[CdpChangeRecord::kFilePath].asString());
    if (path.empty()) continue;
    if (r[CdpChangeRecord::kIsFolder].toBool()) {
      // The root needs its own case: adding a slash to / would give '// and match no folder.
      // Unlike moveSubfolders, the range keeps the folder's own entry '/a/', so its direct files
      // go along with those below it.
      const std::string prefix = path == "/" ? "'/" : "'" + path + "/";
      last = db.executeUpdate(
          "DELETE FROM hvfile WHERE BKSET_NAME = ? AND DIRID IN (SELECT DIRID FROM hvfolder WHERE NAME >= ? AND NAME < ?)",
          {bkset, prefix, DBFileUtility::prefixUpperBound(prefix)});
    } else {
      auto dirid = folderDirid(DBFileUtility::parentFolder(path), db, cache, false);
      if (!dirid) continue;  // no folder row, so no file row either
      // Deleting a row that is already gone is no error in SQL, so repeating a delete is harmless.
      last = db.executeUpdate("DELETE FROM hvfile WHERE NAME = ? AND DIRID = ? AND BKSET_NAME = ?",
                              {DBFileUtility::quotedFileName(path), *dirid, bkset});
    }
    if (!last) noteFailure(db, failed, "mergeCdpDeleteChanges");
  }
  return last;
}

// The plain form of the rename merge, where HASH_VALUE is cleared. The backup type is accepted to
// match the other merge bodies but not used.
bool DataBaseController::mergeCdpRenamingChangesforFileDetails(const Array& records, const std::string& profile,
                                                               SQLConnection& db, const std::string&, bool* failed) {
  return renameMerge(records, profile, db, false, failed);
}

// The plain form of the move merge, with the backup type unused in the same way.
bool DataBaseController::mergeCdpParentRenamingChangesforFileDetails(const Array& records, const std::string& profile,
                                                                     SQLConnection& db, const std::string&,
                                                                     bool* failed) {
  return parentRenameMerge(records, profile, db, false, failed);
}

bool DataBaseController::mergeCdpDeleteChangesforFileDetails(const Array& records, const std::string& profile,
                                                             SQLConnection& db, const std::string&, bool* failed) {
  return deleteMerge(records, profile, db, failed);
}

// ---- merge requests ----

void DataBaseController::mergeCdpChangesIntoDbWithUpdateType(int updateType, const Array& records,
                                                             const std::string& profile, const std::string& backupType,
                                                             Completion done) {
  // Shared ownership lets copies of the work item hold the same guard. If the item is thrown away
  // unrun, releasing the last copy reports false.
  auto guard = std::make_shared<CompletionGuard>(std::move(done));
  // Everything is captured by value because this call returns before the work runs, when the
  // caller's references may no longer be valid.
  runNotWaited(Work::Main, [this, updateType, records, profile, backupType, guard] {
    bool failed = false;
    bool committed = transact(sqlq(), "mergeCdpChangesIntoDbWithUpdateType", [&](SQLConnection& db, bool& rollback) {
      // The numbers are those stored in UPDATE_TYPE: the same updateType later selects the parked
      // rows to drop, so both uses must stay in step.
      switch (updateType) {
        case 0: mergeCdpCreationChangesforFileDetails(records, profile, db, backupType, &failed); break;
        case 1: mergeCdpRenamingChangesforFileDetails(records, profile, db, backupType, &failed); break;
        case 2: mergeCdpParentRenamingChangesforFileDetails(records, profile, db, backupType, &failed); break;
        case 3: mergeCdpContentModifiedChangesforFileDetails(records, profile, db, backupType, &failed); break;
        case 4: mergeCdpDeleteChangesforFileDetails(records, profile, db, backupType, &failed); break;
        default: break;
      }
      // A single noted failure undoes the whole batch, including records that had already
      // succeeded.
      rollback = failed;
    });
    if (!committed || failed) {
      // Nothing of the merge is kept, and neither are the parked changes dropped: the next
      // merge tries them again.
      dedupTrace(fmt("mergeCdpChangesIntoDbWithUpdateType type %d failed, parked changes kept path-%@",
                     {std::to_string(updateType), dbPath()}));
      guard->finish(false);
      return;
    }
    // The parked rows go only after the file table is committed. The two steps are separate
    // transactions on separate queues; in the reverse order, a failed merge would lose the
    // changes. If the removal fails, the completion gets false although the merge itself is kept.
    guard->finish(removeCdpTempRecordsForUpdateType(updateType, profile, backupType));
  });
}

// Merges a mixed list, where each entry pairs a type number with its change, in list order and in
// one transaction. Order matters: a file created and then renamed must have its row before the
// rename looks for it. Parked rows in cdp_temp are not touched here.
void DataBaseController::mergeCdpChangesIntoMainDbForFileDetails(const Array& entries, const std::string& profile,
                                                                 const std::string& backupType, Completion done) {
  auto guard = std::make_shared<CompletionGuard>(std::move(done));
  runNotWaited(Work::Main, [this, entries, profile, backupType, guard] {
    bool failed = false;
    bool committed = transact(sqlq(), "mergeCdpChangesIntoMainDbForFileDetails", [&](SQLConnection& db, bool& rollback) {
      for (const Value& entry : entries) {
        if (shouldStopDBOperation_.load()) break;
        const Value& t = entry[CdpChangeRecord::kEntryType];
        // An entry without a numeric type is skipped and does not spoil the rest of the batch.
        if (!t.isNumber()) continue;
        // The merge bodies take arrays, so each change is wrapped as an array of one.
        const Array one{entry[CdpChangeRecord::kEntryData]};
        switch (t.asInt()) {
          case 0: mergeCdpCreationChangesforFileDetails(one, profile, db, backupType, &failed); break;
          case 1: mergeCdpRenamingChangesforFileDetails(one, profile, db, backupType, &failed); break;
          case 2: mergeCdpParentRenamingChangesforFileDetails(one, profile, db, backupType, &failed); break;
          case 3: mergeCdpContentModifiedChangesforFileDetails(one, profile, db, backupType, &failed); break;
          case 4: mergeCdpDeleteChangesforFileDetails(one, profile, db, backupType, &failed); break;
          default: break;  // not a change type
        }
      }
      rollback = failed;
    });
    if (!committed || failed) {
      dedupTrace(fmt("mergeCdpChangesIntoMainDbForFileDetails failed path-%@", {dbPath()}));
      guard->finish(false);
      return;
    }
    // True means that the transaction was committed and no failure was noted. It does not say that
    // rows were changed; an empty list also ends here.
    guard->finish(true);
  });
}

// Common path of the three dedup merges. It waits for the work, which is why the lambda can
// capture locals by reference. The default case handles deletes, for which the caller passes 4.
bool DataBaseController::dedupMerge(int which, const Array& records, const std::string& profile,
                                    const std::string& backupType) {
  bool last = false;
  bool failed = false;
  bool committed = false;
  bool ran = runWaited(Work::Main, [&] {
    committed = transact(sqlq(), "mergeDedupCDPChanges", [&](SQLConnection& db, bool& rollback) {
      switch (which) {
        case 1: last = renameMerge(records, profile, db, true, &failed); break;
        case 2: last = parentRenameMerge(records, profile, db, true, &failed); break;
        default: last = mergeCdpDeleteChangesforFileDetails(records, profile, db, backupType, &failed); break;
      }
      rollback = failed;
    });
  });
  // All four must hold. Since last starts as false, a list in which no record could be applied
  // gives false even though the transaction went through.
  return ran && committed && !failed && last;
}

bool DataBaseController::mergeDedupCDPRenamingChangesforFileDetails(const Array& records, const std::string& profile,
                                                                    const std::string& backupType) {
  return dedupMerge(1, records, profile, backupType);
}

bool DataBaseController::mergeDedupCdpParentRenamingChangesforFileDetails(const Array& records,
                                                                          const std::string& profile,
                                                                          const std::string& backupType) {
  return dedupMerge(2, records, profile, backupType);
}

bool DataBaseController::mergeDedupCDPDeleteChangesforFileDetails(const Array& records, const std::string& profile,
                                                                  const std::string& backupType) {
  return dedupMerge(4, records, profile, backupType);
}

// ---- removal ----

bool DataBaseController::removeCdpTempRecordsForUpdateType(int updateType, const std::string& profile,
                                                           const std::string& backupType) {
  // Takes the temp database's own queue, separate from the one that holds hvfile, so this cannot
  // share a transaction with a merge.
  auto q = cdpSqlQ();
  if (!q) return false;
  bool ok = false;
  bool committed = transact(q, "removeCdpTempRecordsForUpdateType", [&](SQLConnection& db, bool&) {
    ok = db.executeUpdate("DELETE FROM cdp_temp WHERE UPDATE_TYPE = ? AND BKSET_NAME = ?",
                          {updateType, getBackupsetStringWithBackupType(backupType, profile)});
  });
  return committed && ok;
}

// Empties the table by dropping and recreating it. Neither argument is used, so the parked changes
// of all profiles and backup types go together.
bool DataBaseController::removeCdpAllTempRecordsForProfileName(const std::string&, const std::string&) {
  auto q = cdpSqlQ();
  if (!q) return false;
  bool result = false;
  bool committed = transact(q, "removeCdpAllTempRecordsForProfileName", [&](SQLConnection& db, bool&) {
    dedupTrace("kDropTableCdp_tempQuery starts");
    result = db.executeStatements("DROP TABLE cdp_temp");
    dedupTrace("kDropTableCdp_tempQuery stop");
    // If the drop failed and the table is still there, result stays false. If the table was
    // missing to begin with, the drop fails but the creation below sets the result, so the call
    // still leaves a usable table.
    if (!db.tableExists("cdp_temp")) {
      dedupTrace("kCreateCdpTempQuery starts");
      result = db.executeUpdate(kCreateCdpTemp);
      dedupTrace("kCreateCdpTempQuery stops");
    }
    if (db.lastErrorCode() != 0) {
      dedupTrace(fmt("removeCdpAllTempRecordsForProfileName  error %@ ", {db.lastErrorMessage()}));
    }
  });
  return committed && result;
}

// ---- lookups and flags (background, waited) ----

Value DataBaseController::fetchFilesFromDBForCDPExclude(std::int64_t afterRowId, const std::string& profile,
                                                        const std::string& backupType, const std::string& folder,
                                                        std::int64_t& lastRowId) {
  // Returns one page that maps each path to its EXCLUDED value, for files in the folder and
  // everything below it. To continue, the caller passes the returned lastRowId as the next
  // afterRowId; an empty page leaves lastRowId unchanged and marks the end.
  Value page = Value::dictionary();
  const std::string f = DBFileUtility::withoutTrailingSlash(folder);
  // The root is handled apart, as in deleteMerge, because a doubled slash would match nothing.
  const std::string prefix = f == "/" ? "'/" : "'" + f + "/";
  runWaited(Work::Main, [&] {
    direct(sqlq(), [&](SQLConnection& db) {
      // Paging goes by rowid and not by offset, so rows deleted between two calls do not shift the
      // next page. Example: if the 5000th row has rowid 7312, the next call starts with the first
      // match above 7312.
      SQLResultSet rs = db.executeQuery(
          "SELECT hvfolder.NAME, hvfile.NAME, hvfile.EXCLUDED, hvfile.rowid FROM hvfile INNER JOIN hvfolder ON "
          "hvfile.DIRID = hvfolder.DIRID WHERE hvfile.BKSET_NAME = ? AND hvfolder.NAME >= ? AND hvfolder.NAME < ? "
          "AND hvfile.rowid > ? ORDER BY hvfile.rowid LIMIT ?",
          {getBackupsetStringWithBackupType(backupType, profile), prefix, DBFileUtility::prefixUpperBound(prefix),
           static_cast<long long>(afterRowId), 5000});
      while (rs.next()) {
        page.set(DBFileUtility::rowPath(rs.stringForColumnIndex(0), rs.stringForColumnIndex(1)),
                 rs.intForColumnIndex(2));
        // Rows arrive in ascending rowid, so the last assignment leaves the highest one of the
        // page.
        lastRowId = rs.longLongIntForColumnIndex(3);
      }
      if (rs.hadError()) dedupTrace(fmt("fetchFilesFromDBForCDPExclude error %@", {db.lastErrorMessage()}));
    });
  });
  return page;
}

// Looks up the folder first and then the name within it. False covers an empty path, an unknown
// folder, a missing row and a failed query alike; the last of these is traced.
bool DataBaseController::checkIfFileExistsByName(const std::string& path, const std::string& profile,
                                                 const std::string& backupType) {
  if (path.empty()) return false;
  bool found = false;
  runWaited(Work::Main, [&] {
    direct(sqlq(), [&](SQLConnection& db) {
      auto dirid = fetchDiridForParentFolderName(DBFileUtility::parentFolder(path), db);
      if (!dirid) return;
      SQLResultSet rs = db.executeQuery("SELECT COUNT(*) FROM hvfile WHERE DIRID = ? AND NAME = ? AND BKSET_NAME = ?",
                                        {*dirid, DBFileUtility::quotedFileName(path),
                                         getBackupsetStringWithBackupType(backupType, profile)});
      if (rs.next()) found = rs.longLongIntForColumnIndex(0) > 0;
      if (rs.hadError()) dedupTrace(fmt("checkIfFileExists error %@ for %@", {db.lastErrorMessage(), path}));
    });
  });
  return found;
}

bool DataBaseController::checkIfFileExists(const Value& record, const std::string& profile,
                                           const std::string& backupType) {
  return checkIfFileExistsByName(record[ChecksumFileRecord::kFileName].asString(), profile, backupType);
}

// Tells whether the file table already holds this file with the same checksum and seek ids. As in
// checkIfFileExistsByName, a missing folder or a query error gives false.
bool DataBaseController::checkIfFileWithSameDataExists(const Value& record, const std::string& profile,
                                                       const std::string& backupType) {
  const std::string& path = record[ChecksumFileRecord::kFileName].asString();
  if (path.empty()) return false;
  bool same = false;
  runWaited(Work::Main, [&] {
    direct(sqlq(), [&](SQLConnection& db) {
      auto dirid = fetchDiridForParentFolderName(DBFileUtility::parentFolder(path), db);
      if (!dirid) return;
      const std::int64_t size = record[ChecksumFileRecord::kWriteFileSize].toInt();
      // The order must follow the placeholders of the statement below; the two optional values for
      // small files are appended at the end.
      SQLArguments args{*dirid,
                        DBFileUtility::quotedFileName(path),
                        SQLValue::fromValue(record[ChecksumFileRecord::kValue]),
                        getBackupsetStringWithBackupType(backupType, profile),
                        SQLValue::fromValue(record[ChecksumFileRecord::kFileSeekId]),
                        SQLValue::fromValue(record[ChecksumFileRecord::kFullPathSeekId])};
      std::string sql =
          "SELECT COUNT(*) FROM hvfile WHERE DIRID = ? AND NAME = ? AND HASH_VALUE = ? AND BKSET_NAME = ? AND SEEK_ID "
          "= ? AND FULLPATHSEEK_ID = ?";
      // Small files are also compared by time and size; large ones by checksum and seek ids.
      if (size <= 1048576) {
        // The limit is inclusive: a file of 1048576 bytes is matched on eight values, one of
        // 1048577 bytes on six. The checksum and the seek ids are compared in both cases.
        sql += " AND FILE_LMD = ? AND FILE_SIZE = ?";
        args.push_back(SQLValue::fromValue(record[ChecksumFileRecord::kFileLMD]));
        args.push_back(static_cast<long long>(size));
      }
      SQLResultSet rs = db.executeQuery(sql, args);
      if (rs.next()) same = rs.longLongIntForColumnIndex(0) > 0;
      if (rs.hadError()) dedupTrace(fmt("checkIfFileWithSameDataExists error %@ for %@", {db.lastErrorMessage(), path}));
    });
  });
  return same;
}

// Counts rows flagged by the dedup merges that are not excluded. The plain merges in this code do
// not set CDP_CONSIDERED, so their changes do not show up through this check on their own.
bool DataBaseController::checkCDPChangesAvailablity(const std::string& profile, const std::string& backupType) {
  bool available = false;
  runWaited(Work::Main, [&] {
    direct(sqlq(), [&](SQLConnection& db) {
      SQLResultSet rs = db.executeQuery(
          "SELECT COUNT(*) FROM hvfile WHERE BKSET_NAME = ? AND CDP_CONSIDERED = 1 AND EXCLUDED = 0",
          {getBackupsetStringWithBackupType(backupType, profile)});
      if (rs.next()) available = rs.longLongIntForColumnIndex(0) > 0;
      if (rs.hadError()) dedupTrace(fmt("checkCDPChangesAvailablity error %@", {db.lastErrorMessage()}));
    });
  });
  return available;
}

// Clears the flag only on rows with BACKUP_STATUS 0 or an empty hash. A file renamed by a dedup
// merge has status 1 and keeps its hash, so if that hash is not empty the row stays flagged until
// its status becomes 0.
bool DataBaseController::resetCDPConsideredState(const std::string& profile, const std::string& backupType) {
  bool ok = false;
  bool ran = runWaited(Work::Main, [&] {
    bool committed = transact(sqlq(), "resetCDPConsideredState", [&](SQLConnection& db, bool&) {
      ok = db.executeUpdate(
          "UPDATE hvfile SET CDP_CONSIDERED = 0 WHERE BKSET_NAME = ? AND CDP_CONSIDERED = 1 AND (BACKUP_STATUS = 0 OR "
          "HASH_VALUE = ?)",
          {getBackupsetStringWithBackupType(backupType, profile), ""});
      if (!ok) dedupTrace(fmt("resetCDPConsideredState error %@", {db.lastErrorMessage()}));
    });
    // A successful update counts only if the transaction was also committed.
    ok = ok && committed;
  });
  return ran && ok;
}
