#include "index_db/DestinationIndexRows.h"

#include "backupset_db/DBFileUtility.h"
#include "index_db/IndexFileSupport.h"

using platform::Value;

namespace destindex {

namespace {

const char* kFileTableHead =
    "CREATE table if not exists hvfile (FILEID integer primary key autoincrement, DIRID integer not null, NAME "
    "char(1024) not null,FILE_LMD char(256),FILE_SIZE __int64,FILE_OR_FOLDER integer DEFAULT 0,BKSET_LMD char(50), "
    "SYNC_DATE char(50),BACKUP_STATUS integer DEFAULT 0,BKSET_NAME char(50),";
const char* kFileTableTail =
    ",THUMB integer DEFAULT 0, FOLDER_ID char(1024),MPC char(50),ENC_NAME char(1024),foreign key (DIRID) "
    "references hvfolder (DIRID),UNIQUE(dirid, name))";

std::string insertSql(bool dedup) {
  return std::string("INSERT INTO hvFile (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, "
                     "BACKUP_STATUS, BKSET_NAME, ") +
         (dedup ? "CHECKSUM" : "HASH_VALUE") + ",THUMB,FOLDER_ID,MPC,ENC_NAME) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
}

bool failed(SQLConnection& db, const WriteRules& rules, bool* stop) {
  if (rules.stopOnBusy && isBusyCode(db.lastErrorCode())) {
    *stop = true;
    return true;
  }
  if (rules.logFailure) rules.logFailure(db.lastErrorMessage());
  return true;
}

void step(const WriteRules& rules) {
  if (rules.step) rules.step();
}

}  // namespace

bool isBusyCode(int code) { return code == 5 || code == 6 || code == 14; }

void createSchema(SQLConnection& db, bool dedup) {
  const std::string statements[] = {
      "CREATE table if not exists hvfolder (DIRID integer primary key autoincrement, NAME char(1024) not null,"
      "FILE_LMD char(256),FILE_SIZE __int64,LEVEL_NO integer DEFAULT 0,UNIQUE(NAME))",
      "CREATE index hvfolder_indx ON hvfolder (NAME)",
      std::string(kFileTableHead) + (dedup ? "CHECKSUM char(256)" : "HASH_VALUE __int64") + kFileTableTail,
      "CREATE index hvfile_indx ON hvfile (NAME)"};
  for (const auto& s : statements)
    if (!db.executeUpdate(s)) break;
  db.executeUpdate("INSERT INTO hvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO) VALUES(?,?,?,?)", {"'/'", "", "1024", "0"});
}

std::int64_t folderId(SQLConnection& db, const std::string& folder) {
  std::int64_t id = -1;
  SQLResultSet rs = db.executeQuery("SELECT DIRID FROM hvFolder WHERE NAME = ?", {DBFileUtility::quotedFolderName(folder)});
  while (rs.next()) id = rs.longLongIntForColumnIndex(0);
  return id;
}

void folderChain(SQLConnection& db, const std::string& path, const WriteRules& rules, bool* stop) {
  for (std::string f = DBFileUtility::parentFolder(path); f != "/" && !f.empty(); f = DBFileUtility::parentFolder(f)) {
    const bool ok = db.executeUpdate("INSERT INTO hvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO) VALUES(?,?,?,?)",
                                     {DBFileUtility::quotedFolderName(f), "", "1024", "0"});
    step(rules);
    if (!ok) {
      if (db.lastErrorCode() != 19 || !rules.chainStopsAtExisting) failed(db, rules, stop);
      if (*stop || rules.chainStopsAtExisting) return;
    }
  }
}

bool writeFiles(SQLConnection& db, const std::vector<FileRow>& rows, bool dedup, const WriteRules& rules) {
  bool stop = false;
  std::string lastParent;
  std::int64_t parent = -1;
  const std::string insert = insertSql(dedup);
  for (const FileRow& r : rows) {
    const std::string folder = DBFileUtility::parentFolder(r.path);
    if (folder.empty()) continue;
    if (folder != lastParent || parent < 0) {
      folderChain(db, r.path, rules, &stop);
      if (stop) return false;
      parent = folderId(db, folder);
      lastParent = folder;
    }
    if (parent < 0) continue;
    const std::string name = DBFileUtility::quotedFileName(r.path);
    const std::string thumb = DBFileUtility::isSupportedImage(r.path) ? "1" : "0";
    bool inserted = false;
    if (r.checksumGiven) {
      inserted = db.executeUpdate(insert, {parent, name, r.modified, static_cast<long long>(r.size),
                                           static_cast<long long>(r.version), "NA", "NA", "1", "Default Backupset",
                                           dedup && !r.checksum.empty() ? r.checksum : "1234566", thumb, r.folderId,
                                           r.mpc, r.encName});
      step(rules);
      if (!inserted && db.lastErrorCode() != 19) {
        failed(db, rules, &stop);
        if (stop) return false;
        continue;
      }
    }
    if (inserted) continue;
    // The file is there already: refresh it; a version of 1 keeps the stored version.
    const bool ok =
        r.version == 1
            ? db.executeUpdate("UPDATE hvfile SET FILE_LMD=?,FILE_SIZE=?,BKSET_LMD=?,SYNC_DATE=?,BACKUP_STATUS=?,"
                               "BKSET_NAME=?,THUMB=?,FOLDER_ID=?,MPC=?,ENC_NAME=? WHERE NAME = ? AND DIRID=?",
                               {r.modified, static_cast<long long>(r.size), "NA", "NA", "1", "Default Backupset", thumb,
                                r.folderId, r.mpc, r.encName, name, parent})
            : db.executeUpdate("UPDATE hvfile SET FILE_LMD=?,FILE_SIZE=?,FILE_OR_FOLDER=?,BKSET_LMD=?,SYNC_DATE=?,"
                               "BACKUP_STATUS=?,BKSET_NAME=?,THUMB=?,FOLDER_ID=?,MPC=?,ENC_NAME=? WHERE NAME = ? AND "
                               "DIRID=?",
                               {r.modified, static_cast<long long>(r.size), static_cast<long long>(r.version), "NA",
                                "NA", "1", "Default Backupset", thumb, r.folderId, r.mpc, r.encName, name, parent});
    if (!r.checksumGiven) step(rules);
    if (!ok) {
      failed(db, rules, &stop);
      if (stop) return false;
    }
  }
  return true;
}

bool deletePaths(SQLConnection& db, const std::vector<std::string>& paths, const WriteRules& rules) {
  bool stop = false;
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    bool ok;
    if (p.back() == '/') {
      const std::string prefix = "'" + p;
      const SQLArguments range{prefix, indexdb::prefixUpperBound(prefix)};
      ok = db.executeUpdate("DELETE FROM hvfile WHERE DIRID IN (select hvfolder.dirid from hvfolder where "
                            "hvfolder.name >= ? AND hvfolder.name < ?)",
                            range) &&
           db.executeUpdate("DELETE FROM hvfolder WHERE NAME >= ? AND NAME < ?", range);
    } else {
      ok = db.executeUpdate(
          "DELETE FROM hvfile WHERE NAME = ? AND DIRID=(select DIRID  from hvfolder where NAME = ?)",
          {DBFileUtility::quotedFileName(p), DBFileUtility::quotedFolderName(DBFileUtility::parentFolder(p))});
    }
    step(rules);
    if (!ok) {
      failed(db, rules, &stop);
      if (stop) return false;
    }
  }
  return true;
}

std::vector<FileRow> rowsFromBatch(const platform::Array& records, bool dedup) {
  std::vector<FileRow> rows;
  rows.reserve(records.size());
  for (const Value& rec : records) {
    const auto& a = rec.asArray();
    if (a.size() < (dedup ? 13u : 12u)) continue;
    FileRow r;
    r.path = a[0].toString();
    const std::size_t o = dedup ? 1 : 0;  // the dedup layout has the checksum second
    if (dedup) {
      r.checksum = a[1].toString();
      r.checksumGiven = !r.checksum.empty();
    }
    r.modified = a[1 + o].toString();
    r.size = a[2 + o].toInt();
    r.version = a[8 + o].toInt();
    r.folderId = a[9 + o].toString();
    r.mpc = a[10 + o].toString();
    r.encName = a[11 + o].toString();
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace destindex
