// File and folder rows: the root row, the batch insert of enumerated files, the fast reset of the
// file table, path deletion and the upload page.
#include <algorithm>
#include <iterator>
#include <thread>

#include "backupset_db/DBFileUtility.h"
#include "backupset_db/DataBaseController.h"
#include "backupset_db/DataBaseControllerInternal.h"
#include "platform/FileIO.h"

using namespace bsdb;
using platform::Value;

namespace {

constexpr const char* kInsertFile =
    "INSERT INTO hvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, "
    "BKSET_NAME, HASH_VALUE,THUMB,SEEK_ID,FULLPATHSEEK_ID,EXCLUDED) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

std::vector<std::string> describeValues(const SQLArguments& values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(v.description());
  return out;
}

// A machine-name catalogue (UNIQUE(NAME, MPC_NAME)) never refuses a folder row without a
// computer-folder name, so a folder chain written without one stops at the first folder that is
// already there; otherwise every new subfolder would add another row for each of its ancestors
// and the files of one folder would be spread over several DIRIDs.
bool folderRowExists(SQLConnection& db, const std::string& quotedName) {
  SQLResultSet rs = db.executeQuery("SELECT DIRID FROM hvfolder WHERE NAME = ?", {quotedName});
  return rs.next();
}

// The fields of one enumerated record, read in one pass over its dictionary.
struct RecordFields {
  const Value* path = nullptr;
  const Value* lmd = nullptr;
  const Value* size = nullptr;
  const Value* excluded = nullptr;
  explicit RecordFields(const Value& record) {
    for (const auto& [key, value] : record.asDictionary()) {
      const std::string_view k = key;
      if (k == EnumeratedFileRecord::kFilePath) path = &value;
      else if (k == EnumeratedFileRecord::kLMD) lmd = &value;
      else if (k == EnumeratedFileRecord::kFileSize) size = &value;
      else if (k == EnumeratedFileRecord::kIsExcluded) excluded = &value;
    }
  }
  static const Value& orNull(const Value* v) { return v ? *v : Value::null(); }
};

// The per-record values of a file row (DIRID, quoted name, "LMD", "fileSize", image flag,
// "isExcluded"); the other slots stay as the batch set them. Only for the error trace and for a
// batch whose statement could not be prepared.
void fillFileRowValues(SQLArguments& values, std::int64_t dirid, const EnumeratedFileRows::Row& row) {
  values[0] = SQLValue(static_cast<long long>(dirid));
  values[1] = row.name;
  values[2] = row.lmd;
  values[3] = row.size;
  values[10].setText(row.image ? "1" : "0");
  values[13] = row.excluded;
}

// The file-row insert of one batch: the statement kept prepared, the values every row shares bound
// once, and of the per-record values only those that differ from the row before bound again.
// Without a statement (it could not be prepared) each row goes through executeUpdate, which
// reports the same error.
class FileRowInsert {
  // Both NULL, or the same number of the same kind; a text or blob is never the same.
  static bool sameNumber(const SQLValue& a, const SQLValue& b) {
    if (a.isText() || a.isBlob() || b.isText() || b.isBlob()) return false;
    if (a.isNull() || b.isNull()) return a.isNull() && b.isNull();
    if (a.isInteger() != b.isInteger()) return false;
    return a.isInteger() ? a.integer() == b.integer() : a.real() == b.real();
  }

 public:
  // `values`: the fourteen values with the shared slots set; the per-record slots are filled
  // only when a row is traced or the statement could not be prepared.
  FileRowInsert(SQLConnection& db, SQLArguments& values) : db_(db), values_(values) {
    statement_ = db.prepareStatement(kInsertFile);
    ready_ = statement_.isValid() && statement_.bindAll(values_);
  }
  // The row's texts are bound in place: the row stays unchanged until the next run or the end.
  bool run(std::int64_t dirid, const EnumeratedFileRows::Row& row) {
    if (!ready_) {
      fillFileRowValues(values_, dirid, row);
      return db_.executeUpdate(kInsertFile, values_);
    }
    // Texts are bound again for every row (each row has its own); numbers and NULL only when
    // they changed; the image flag is bound from texts that never change.
    if (!statement_.bind(1, row.name) || !statement_.bind(2, row.lmd)) return false;
    if (!boundOnce_ || dirid != lastDirid_) {
      if (!statement_.bind(0, SQLValue(static_cast<long long>(dirid)))) return false;
      lastDirid_ = dirid;
    }
    if (!bindNumber(3, row.size, lastSize_) || !bindNumber(13, row.excluded, lastExcluded_)) return false;
    if (!boundOnce_ || row.image != lastImage_) {
      static const SQLValue kImage("1");
      static const SQLValue kNotImage("0");
      if (!statement_.bind(10, row.image ? kImage : kNotImage)) return false;
      lastImage_ = row.image;
    }
    boundOnce_ = true;
    return statement_.execute();
  }
  // The fourteen values of a row, for its trace line.
  const SQLArguments& valuesOf(std::int64_t dirid, const EnumeratedFileRows::Row& row) {
    fillFileRowValues(values_, dirid, row);
    return values_;
  }

 private:
  bool bindNumber(int slot, const SQLValue& v, SQLValue& last) {
    if (boundOnce_ && sameNumber(v, last)) return true;
    if (!statement_.bind(slot, v)) return false;
    last = v;
    return true;
  }

  SQLConnection& db_;
  SQLArguments& values_;
  SQLStatement statement_;
  bool ready_ = false;
  bool boundOnce_ = false;
  std::int64_t lastDirid_ = 0;
  SQLValue lastSize_;
  SQLValue lastExcluded_;
  bool lastImage_ = false;
};

}  // namespace

void EnumeratedFileRows::add(std::string path, SQLValue lmd, SQLValue size, SQLValue excluded) {
  Row& row = rows_.emplace_back();
  DBFileUtility::assignQuotedFileName(row.name.textBuffer(), path);
  row.image = DBFileUtility::isSupportedImage(path);
  row.path = std::move(path);
  row.lmd = std::move(lmd);
  row.size = std::move(size);
  row.excluded = std::move(excluded);
}

EnumeratedFileRows EnumeratedFileRows::fromRecords(const platform::Array& records) {
  EnumeratedFileRows rows;
  rows.reserve(records.size());
  for (const Value& record : records) {
    const RecordFields fields(record);
    rows.add(RecordFields::orNull(fields.path).asString(), SQLValue::fromValue(RecordFields::orNull(fields.lmd)),
             SQLValue::fromValue(RecordFields::orNull(fields.size)),
             SQLValue::fromValue(RecordFields::orNull(fields.excluded)));
  }
  return rows;
}

std::optional<std::int64_t> DataBaseController::fetchDiridForParentFolderName(const std::string& folder,
                                                                             SQLConnection& db) {
  SQLResultSet rs = db.executeQuery("SELECT DIRID FROM hvfolder WHERE NAME = ?", {DBFileUtility::quotedFolderName(folder)});
  std::optional<std::int64_t> dirid;
  while (rs.next()) dirid = rs.longLongIntForColumnIndex(0);  // the last row read wins
  return dirid;
}

void DataBaseController::insertFolderNameInDBWithName(const std::string& folder, SQLConnection& db) {
  std::string f = DBFileUtility::withoutTrailingSlash(folder);
  while (!f.empty() && f != "/") {
    const std::string quoted = DBFileUtility::quotedFolderName(f);
    if (folderRowExists(db, quoted)) break;
    auto attrs = DBFileUtility::folderAttributes(f);
    if (!db.executeUpdate("INSERT INTO hvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO) VALUES(?,?,?,?)",
                          {quoted, attrs.dateText, attrs.size, "0"})) {
      break;  // the folder is there, and so are its parents
    }
    f = DBFileUtility::parentFolder(f);
  }
}

std::optional<std::int64_t> DataBaseController::folderDirid(const std::string& folder, SQLConnection& db,
                                                            FolderCache& cache, bool insertMissing,
                                                            const std::string* mpc) {
  auto it = cache.find(folder);
  if (it != cache.end()) return it->second;
  auto fetch = [&] {
    return mpc ? fetchDiridProductionUserForParentFolderName(folder, *mpc, db) : fetchDiridForParentFolderName(folder, db);
  };
  auto dirid = fetch();
  if (!dirid && insertMissing) {
    if (mpc) insertFolderNameInProductionDBWithName(folder, *mpc, db);
    else insertFolderNameInDBWithName(folder, db);
    dirid = fetch();
  }
  if (dirid) cache.emplace(folder, *dirid);
  return dirid;
}

void DataBaseController::insertFolderChain(SQLConnection& db, const std::string& folder, const std::string* mpc,
                                           const std::string& tracePath) {
  for (std::string f = folder; !f.empty() && f != "/"; f = DBFileUtility::parentFolder(f)) {
    // The folder itself was just looked up by the caller.
    if (!mpc && f != folder && folderRowExists(db, DBFileUtility::quotedFolderName(f))) break;
    auto attrs = DBFileUtility::folderAttributes(f);
    const bool inserted =
        mpc ? db.executeUpdate(
                  "INSERT INTO hvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO,SEEK_ID,MPC_NAME) VALUES(?,?,?,?,?,?)",
                  {DBFileUtility::quotedFolderName(f), attrs.dateText, attrs.size, "0", "", *mpc})
            : db.executeUpdate("INSERT INTO hvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO,SEEK_ID) VALUES(?,?,?,?,?)",
                               {DBFileUtility::quotedFolderName(f), attrs.dateText, attrs.size, "0", ""});
    if (!inserted) {
      if (isBusyLockedOrCantOpen(db.lastErrorCode())) {
        dedupTrace(fmt("insertRecords   %d path-%@", {std::to_string(db.lastErrorCode()), tracePath}));
      }
      break;
    }
  }
}

std::optional<std::int64_t> DataBaseController::enumeratedFileDirid(const std::string& path, const std::string* mpc,
                                                                    SQLConnection& db, FolderCache& cache,
                                                                    const std::string& tracePath) {
  const std::string_view folderView = DBFileUtility::parentFolderView(path);
  if (auto it = cache.find(folderView); it != cache.end()) return it->second;
  const std::string folder(folderView);
  auto fetch = [&] {
    return mpc ? fetchDiridProductionUserForParentFolderName(folder, *mpc, db) : fetchDiridForParentFolderName(folder, db);
  };
  auto dirid = fetch();
  if (!dirid) {
    insertFolderChain(db, folder, mpc, tracePath);
    dirid = fetch();
  }
  if (!dirid) {
    dedupTrace(fmt("insertRecords no folder row for path-%@ error %@", {path, db.lastErrorMessage()}));
    return std::nullopt;
  }
  cache.emplace(folder, *dirid);
  return dirid;
}

void DataBaseController::addRootToQarnUserFolderforProfileName(const std::string&, const std::string&) {
  const std::string mpc = mpcName();
  auto step = [&](SQLConnection& db, bool&) {
    SQLResultSet rs = db.executeQuery("SELECT DIRID FROM hvfolder WHERE NAME = ? AND MPC_NAME = ?", {"'/'", mpc});
    bool found = rs.next();
    rs.close();
    if (!found) {
      auto attrs = DBFileUtility::folderAttributes("/");
      // Refused by UNIQUE(NAME) in dedup databases, whose root row has no computer-folder name.
      db.executeUpdate("INSERT INTO hvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO,SEEK_ID,MPC_NAME) VALUES(?,?,?,?,?,?)",
                       {"'/'", attrs.dateText, attrs.size, "0", "", mpc});
    }
    db.ShrinkMemory();
  };
  runWaited(Work::Main, [&] { transact(sqlq(), "addRootToQarnUserFolderforProfileName", step); });
  transact(cleanupSqlQ(), "addRootToQarnUserFolderforProfileName", step);
}

bool DataBaseController::addFilestoDBWithFilePathDetails(const Array& records, const std::string& profile,
                                                         const std::string& backupType) {
  return addFilestoDBWithFilePathDetails(EnumeratedFileRows::fromRecords(records), profile, backupType);
}

bool DataBaseController::addFilestoDBWithFilePathDetails(const EnumeratedFileRows& rows, const std::string& profile,
                                                         const std::string& backupType) {
  const int kind = userKind();
  const std::string mpc = kind == 0 ? mpcName() : std::string();
  bool result = false;
  bool ran = runWaited(Work::Main, [&] {
    bool worker = false;
    auto q = sqlq();
    bool committed = transact(q, "addFilestoDBWithFilePathDetails", [&](SQLConnection& db, bool&) {
      worker = kind == 0 ? insertRecordsToProductionMainDataBaseWithFilePathDetails(rows, profile, db, backupType, mpc)
                         : insertRecordsToMainDataBaseWithFilePathDetails(rows, profile, db, backupType);
    });
    if (q) q->inDatabase([](SQLConnection& db) { db.ShrinkMemory(); });
    // A batch that could not be committed (locked file, full disk) is reported, never taken
    // for written.
    result = committed && worker;
  });
  return ran && result;
}

bool DataBaseController::insertRecordsToMainDataBaseWithFilePathDetails(const Array& records, const std::string& profile,
                                                                        SQLConnection& db,
                                                                        const std::string& backupType) {
  return insertRecordsToMainDataBaseWithFilePathDetails(EnumeratedFileRows::fromRecords(records), profile, db,
                                                        backupType);
}

bool DataBaseController::insertRecordsToMainDataBaseWithFilePathDetails(const EnumeratedFileRows& rows,
                                                                        const std::string& profile, SQLConnection& db,
                                                                        const std::string& backupType) {
  if (isResetPending(profile, backupType)) return true;
  const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
  if (rows.empty()) return true;
  const bool dedupKind = userKind() != 0;
  const std::string mainPath = dbPath();
  FolderCache cache;
  std::size_t count = 0;
  // One list of values for the whole batch; the per-record slots are filled only to trace a row.
  SQLArguments values{0, "", SQLValue(), SQLValue(), "", dedupKind ? "NA" : "", dedupKind ? "NA" : "", 1, bkset, "",
                      "0", "", "", SQLValue()};
  FileRowInsert insert(db, values);
  for (const EnumeratedFileRows::Row& row : rows.rows()) {
    if (shouldStopDBOperation_.load()) return true;
    if (row.path.empty()) continue;
    auto dirid = enumeratedFileDirid(row.path, nullptr, db, cache, mainPath);
    if (!dirid) continue;
    bool ok = insert.run(*dirid, row);
    int code = ok ? 0 : db.lastErrorCode();
    if (!ok && code == kConstraint) {
      // Already recorded in this folder and set: only a later modification time marks it again.
      const std::string& name = row.name.text();
      std::optional<std::string> stored;
      {
        SQLResultSet rs = db.executeQuery("SELECT FILE_LMD FROM hvfile WHERE NAME = ? AND BKSET_NAME = ? AND DIRID = ?",
                                          {name, bkset, *dirid});
        while (rs.next()) stored = rs.optionalStringForColumnIndex(0);
      }
      auto newer = DBFileUtility::parseLMD(row.lmd.text());
      auto older = stored ? DBFileUtility::parseLMD(*stored) : std::nullopt;
      if (newer && older && *newer > *older) {
        ok = db.executeUpdate("UPDATE hvfile SET BACKUP_STATUS = ?,FILE_LMD = ? WHERE NAME = ? AND  BKSET_NAME = ? AND DIRID = ?",
                              {1, row.lmd.text(), name, bkset, *dirid});
        code = ok ? 0 : db.lastErrorCode();
      }
    }
    if (code != 0 && code != kConstraint) {
      dedupTrace(fmt("Main DB InsertRecords Error code - %d ", {std::to_string(code)}));
      dedupTrace(fmt("Record values: %@", {DBFileUtility::describe(describeValues(insert.valuesOf(*dirid, row)))}));
    }
    if (++count % 500 == 0) std::this_thread::yield();
  }
  return true;
}

bool DataBaseController::insertRecordsToProductionMainDataBaseWithFilePathDetails(
    const Array& records, const std::string& profile, SQLConnection& db, const std::string& backupType,
    const std::string& mpc) {
  return insertRecordsToProductionMainDataBaseWithFilePathDetails(EnumeratedFileRows::fromRecords(records), profile, db,
                                                                  backupType, mpc);
}

bool DataBaseController::insertRecordsToProductionMainDataBaseWithFilePathDetails(
    const EnumeratedFileRows& rows, const std::string& profile, SQLConnection& db, const std::string& backupType,
    const std::string& mpc) {
  if (isResetPending(profile, backupType)) return true;
  const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
  if (rows.empty()) return true;
  const std::string mainPath = dbPath();
  FolderCache cache;
  std::size_t count = 0;
  SQLArguments values{0, "", SQLValue(), SQLValue(), "", "", "", 1, bkset, "", "0", "", "", SQLValue()};
  FileRowInsert insert(db, values);
  for (const EnumeratedFileRows::Row& row : rows.rows()) {
    if (shouldStopDBOperation_.load()) return true;
    if (row.path.empty()) continue;
    auto dirid = enumeratedFileDirid(row.path, &mpc, db, cache, mainPath);
    if (!dirid) continue;
    // An existing row of this account kind is left as it is.
    if (!insert.run(*dirid, row) && db.lastErrorCode() != kConstraint) {
      dedupTrace(fmt("Main_DB insertRecords Error code - %d ", {std::to_string(db.lastErrorCode())}));
      dedupTrace(fmt("Record values: %@", {DBFileUtility::describe(describeValues(insert.valuesOf(*dirid, row)))}));
    }
    if (++count % 500 == 0) std::this_thread::yield();
  }
  return true;
}

bool DataBaseController::deleteAllRecordsforProfileName(const std::string& profile, const std::string& backupType) {
  {
    std::lock_guard lock(registryMutex_);
    toDeleteProfileBackupSetType_[profile].push_back(backupType);
  }
  bool result = false;
  const std::string mainPath = dbPath();
  runWaited(
      Work::Main,
      [&] {
        bool committed = transact(sqlq(), "deleteAllRecordsforProfileName", [&](SQLConnection& db, bool&) {
          // A renamed table of an earlier controller may still carry the next suffix: take the
          // first free one, or the rename would fail and keep every row.
          std::int32_t index = oldtableCount_.load();
          while (db.tableExists("hvfile_old" + std::to_string(index))) ++index;
          oldtableCount_.store(index + 1);
          dedupTrace(fmt("Alter file table starts profile name %@ with newIndex %d", {profile, std::to_string(index)}),
                     false);
          result = db.executeUpdate("ALTER TABLE hvfile RENAME TO hvfile_old" + std::to_string(index));
          dedupTrace("Alter file table stops", false);
          if (db.lastErrorCode() != 0) {
            dedupTrace(fmt("deleteAllRecordsforProfileName  error %@ for path %@", {db.lastErrorMessage(), mainPath}),
                       false);
          }
          std::string message;
          if (db.tableExists("hvfolder") && !db.tableExists("hvfile")) {
            dedupTrace("kCreateHvfileQuery starts", false);
            result = db.executeUpdate(kCreateHvfile);
            message = "kCreateHvfileQuery stops";
          } else {
            message = "New file table create unsuccessful";
          }
          dedupTrace(message, true);
        });
        if (!committed) result = false;
      },
      false);
  {
    std::lock_guard lock(registryMutex_);
    auto it = toDeleteProfileBackupSetType_.find(profile);
    if (it != toDeleteProfileBackupSetType_.end()) {
      auto& types = it->second;
      auto pos = std::find(types.begin(), types.end(), backupType);
      if (pos != types.end()) types.erase(pos);
      if (types.empty()) toDeleteProfileBackupSetType_.erase(it);
    }
  }
  return result;
}

void DataBaseController::deleteOldTables() {
  runNotWaited(Work::Main, [this] {
    transact(sqlq(), "deleteOldTables", [&](SQLConnection& db, bool&) {
      std::vector<std::string> names;
      {
        SQLResultSet rs = db.executeQuery("SELECT name FROM sqlite_master where type='table'");
        while (rs.next()) {
          std::string n = rs.stringForColumnIndex(0);
          if (n.find("hvfile_old") != std::string::npos) names.push_back(n);
        }
      }
      for (const auto& n : names) {
        if (!db.executeStatements("DROP TABLE \"" + n + "\"")) {
          dedupTrace(fmt("deleteOldTables error %@ table %@", {db.lastErrorMessage(), n}));
        }
      }
      // The name index went with the renamed table; the new file table gets it back.
      if (!names.empty() && db.tableExists("hvfile")) db.executeStatements("CREATE INDEX IF NOT EXISTS hvfile_indx ON hvfile (NAME)");
    });
  });
}

bool DataBaseController::restoreLastOldFileTable() {
  bool restored = false;
  runWaited(
      Work::Main,
      [&] {
        bool committed = transact(sqlq(), "restoreLastOldFileTable", [&](SQLConnection& db, bool& rollback) {
          // The highest suffix is the last rename, even beside tables an earlier process left.
          long best = -1;
          {
            SQLResultSet rs = db.executeQuery("SELECT name FROM sqlite_master where type='table'");
            while (rs.next()) {
              const std::string n = rs.stringForColumnIndex(0);
              if (n.rfind("hvfile_old", 0) != 0 || n.size() == 10 || n.size() > 19) continue;
              if (n.find_first_not_of("0123456789", 10) != std::string::npos) continue;
              best = std::max(best, std::stol(n.substr(10)));
            }
          }
          if (best < 0) return;
          const std::string old = "hvfile_old" + std::to_string(best);
          if (!db.executeStatements("DROP TABLE IF EXISTS hvfile") ||
              !db.executeStatements("ALTER TABLE \"" + old + "\" RENAME TO hvfile") ||
              !db.executeStatements("CREATE INDEX IF NOT EXISTS hvfile_indx ON hvfile (NAME)")) {
            dedupTrace(fmt("restoreLastOldFileTable error %@ table %@", {db.lastErrorMessage(), old}));
            rollback = true;
            return;
          }
          restored = true;
        });
        if (!committed) restored = false;
      },
      false);
  return restored;
}

bool DataBaseController::deleteRecordswithFilePaths(const Strings& paths, const std::string& profile,
                                                    const std::string& backupType) {
  if (paths.empty()) return false;
  bool result = false;
  bool ran = runWaited(Work::Main, [&] {
    bool committed = transact(sqlq(), "deleteRecordswithFilePaths", [&](SQLConnection& db, bool&) {
      result = deleteFilesFromFileTableWithFilePaths(paths, profile, db, backupType);
    });
    if (!committed) result = false;
  });
  return ran && result;
}

bool DataBaseController::deleteFilesFromFileTableWithFilePaths(const Strings& paths, const std::string& profile,
                                                               SQLConnection& db, const std::string& backupType) {
  const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
  bool any = false;
  for (const auto& raw : paths) {
    if (shouldStopDBOperation_.load()) return any;
    if (raw.empty()) continue;
    const std::string path = DBFileUtility::withoutTrailingSlash(raw);
    bool ok;
    if (platform::fileio::isDirectory(path)) {
      // The folder and every folder below it: an exact byte-range prefix, so "_" and "%" in the
      // path match only themselves and /a/bc is not under /a/b.
      const std::string prefix = path == "/" ? "'/" : "'" + path + "/";
      ok = db.executeUpdate(
          "DELETE FROM hvfile WHERE BKSET_NAME = ? AND DIRID IN (SELECT DIRID FROM hvfolder WHERE NAME >= ? AND NAME < ?)",
          {bkset, prefix, DBFileUtility::prefixUpperBound(prefix)});
      if (!ok) dedupTrace(fmt("deleteFilesFromFileTableWithFilePaths 0 error %@ ", {db.lastErrorMessage()}));
    } else {
      ok = db.executeUpdate(
          "DELETE FROM hvfile WHERE NAME = ? AND BKSET_NAME = ? AND DIRID IN (SELECT DIRID FROM hvfolder WHERE NAME = ?)",
          {DBFileUtility::quotedFileName(path), bkset,
           DBFileUtility::quotedFolderName(DBFileUtility::parentFolder(path))});
      if (!ok) dedupTrace(fmt("deleteFilesFromFileTableWithFilePaths 1 error %@ ", {db.lastErrorMessage()}));
    }
    any = any || ok;
  }
  return any;
}

Value DataBaseController::fetchFilesFromDBwithOffSet(std::uint64_t offset, const std::string& profile,
                                                     const std::string& backupType) {
  // Rows carry the "Default Backupset_" name whatever the type; only the page size differs.
  const int pageSize = backupType == "Online" ? 4000 : 5000;
  const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
  Value result = Value::dictionary();
  std::uint64_t total = 0;
  std::optional<std::int64_t> last;
  bool failed = false;
  bool ran = direct(sqlq(), [&](SQLConnection& db) {
    SQLResultSet rs = db.executeQuery(
        "SELECT hvfile.NAME ,hvfolder.NAME ,hvfile.FILE_LMD, hvfile.FILE_SIZE, HASH_VALUE,hvfile.SEEK_ID,"
        "hvfolder.SEEK_ID,hvfile.FULLPATHSEEK_ID ,hvfile.rowid FROM hvfile INNER JOIN hvfolder ON hvfile.DIRID = "
        "hvfolder.DIRID AND hvfile.BKSET_NAME = ? AND hvfile.HASH_VALUE != ? AND hvfile.EXCLUDED = 0 AND "
        "hvfile.BACKUP_STATUS = 1  AND hvfile.rowid > ? ORDER BY hvfile.rowid LIMIT ?",
        {bkset, "", static_cast<long long>(offset), pageSize});
    while (rs.next()) {
      const std::string path = DBFileUtility::rowPath(rs.stringForColumnIndex(1), rs.stringForColumnIndex(0));
      const std::int64_t size = rs.longLongIntForColumnIndex(3);
      Value record = Value::dictionary({{ChecksumFileRecord::kFilePath, path},
                                        {ChecksumFileRecord::kFileLMD, rs.stringForColumnIndex(2)},
                                        {ChecksumFileRecord::kFileSize, size},
                                        {ChecksumFileRecord::kValue, rs.stringForColumnIndex(4)},
                                        {ChecksumFileRecord::kFileSeekId, rs.stringForColumnIndex(5)},
                                        {ChecksumFileRecord::kFolderSeekId, rs.stringForColumnIndex(6)},
                                        {ChecksumFileRecord::kFullPathSeekId, rs.stringForColumnIndex(7)}});
      result.set(path, std::move(record));
      total += static_cast<std::uint64_t>(size);
      last = rs.longLongIntForColumnIndex(8);
    }
    if (rs.hadError()) {
      failed = true;
      dedupTrace(fmt("fetchFilesFromDBwithOffSet error %@ path-%@", {db.lastErrorMessage(), db.databasePath()}));
    }
  });
  if (!ran || failed) return Value::dictionary();
  if (last) result.set(PageRecord::kRowId, static_cast<unsigned long long>(*last));
  if (total) result.set(PageRecord::kTotalFileSize, static_cast<unsigned long long>(total));
  return result;
}
