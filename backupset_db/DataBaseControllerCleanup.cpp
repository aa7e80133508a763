// The archive-cleanup catalogue: rows of files known to be on the server, the cleanup list files,
// the gone test, removal of cleaned rows and the periodic-cleanup reads and marks.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "backupset_db/DBFileUtility.h"
#include "backupset_db/DataBaseController.h"
#include "backupset_db/DataBaseControllerInternal.h"
#include "foundation/text/HVLocalizedString.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/SafeFile.h"

using namespace bsdb;
using platform::Value;
using namespace std::chrono_literals;

namespace {

constexpr const char* kInsertCleanupColumns =
    " INTO hvfile_cleanup (DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, "
    "BKSET_NAME, HASH_VALUE, THUMB, SEEK_ID, FULLPATHSEEK_ID, EXCLUDED) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

constexpr std::size_t kListBlock = 5000;

// Selection of the cleanup rows under one backup-set root: a root ending with "/" is a folder
// (the folder and everything below it, by exact prefix), any other root one file.
struct RootCondition {
  std::string sql;
  SQLArguments args;
};

RootCondition rootCondition(const std::string& root, const std::string* mpc) {
  RootCondition c;
  if (platform::text::endsWith(root, "/")) {
    const std::string prefix = "'" + root;
    c.sql = " AND hvfolder.NAME >= ? AND hvfolder.NAME < ?";
    c.args = {prefix, DBFileUtility::prefixUpperBound(prefix)};
  } else {
    c.sql = " AND hvfile_cleanup.NAME = ? AND hvfolder.NAME = ?";
    c.args = {DBFileUtility::quotedFileName(root), DBFileUtility::quotedFolderName(DBFileUtility::parentFolder(root))};
  }
  if (mpc) {
    // The computer-folder name is matched whole, without regard to case, in these reads.
    c.sql += " AND hvfolder.MPC_NAME = ? COLLATE NOCASE";
    c.args.emplace_back(*mpc);
  }
  return c;
}

}  // namespace

std::optional<std::int64_t> DataBaseController::fetchDiridProductionUserForParentFolderName(const std::string& folder,
                                                                                          const std::string& mpc,
                                                                                          SQLConnection& db) {
  SQLResultSet rs = db.executeQuery("SELECT DIRID FROM hvfolder WHERE NAME = ? AND MPC_NAME = ?",
                                    {DBFileUtility::quotedFolderName(folder), mpc});
  std::optional<std::int64_t> dirid;
  while (rs.next()) dirid = rs.longLongIntForColumnIndex(0);
  return dirid;
}

void DataBaseController::insertFolderNameInProductionDBWithName(const std::string& folder, const std::string& mpc,
                                                                SQLConnection& db) {
  for (std::string f = DBFileUtility::withoutTrailingSlash(folder); !f.empty() && f != "/";
       f = DBFileUtility::parentFolder(f)) {
    auto attrs = DBFileUtility::folderAttributes(f);
    if (!db.executeUpdate("INSERT INTO hvFolder (NAME, FILE_LMD, FILE_SIZE,LEVEL_NO,SEEK_ID,MPC_NAME) VALUES(?,?,?,?,?,?)",
                          {DBFileUtility::quotedFolderName(f), attrs.dateText, attrs.size, "0", "", mpc})) {
      break;
    }
  }
}

bool DataBaseController::addEntriesToCleanupTableWithFilePaths(const Strings& paths, const std::string& profile,
                                                               SQLConnection& db, const std::string& backupType) {
  const int kind = userKind();
  const std::string mpc = kind == 0 ? mpcName() : std::string();
  const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
  FolderCache cache;
  bool last = true;
  std::size_t handed = 0;
  for (const auto& path : paths) {
    if (path.empty()) continue;
    auto dirid = folderDirid(DBFileUtility::parentFolder(path), db, cache, true, kind == 0 ? &mpc : nullptr);
    if (!dirid) continue;
    last = db.executeUpdate(std::string("INSERT OR IGNORE") + kInsertCleanupColumns,
                            {*dirid, DBFileUtility::quotedFileName(path), "", "", "", kind == 0 ? "" : "NA", "NA", 0,
                             bkset, "", DBFileUtility::isSupportedImage(path) ? "1" : "0", "", "", ""});
    if (kind != 0 && ++handed % 500 == 0) std::this_thread::sleep_for(50ms);
  }
  return last;
}

void DataBaseController::updateCleanupTableWithFilePaths(const Strings& paths, const std::string& profile,
                                                         const std::string& backupType) {
  auto q = cleanupSqlQ();
  transact(q, "updateCleanupTableWithFilePaths", [&](SQLConnection& db, bool&) {
    addEntriesToCleanupTableWithFilePaths(paths, profile, db, backupType);
  });
  direct(q, [](SQLConnection& db) { db.ShrinkMemory(); });
}

void DataBaseController::updateCleanupTableForSyncFilePaths(const Strings& paths, const std::string& profile,
                                                            const std::string& backupType) {
  runNotWaited(Work::Cleanup, [this, paths, profile, backupType] {
    auto q = cleanupSqlQ();
    transact(q, "updateCleanupTableForSyncFilePaths", [&](SQLConnection& db, bool&) {
      addEntriesToCleanupTableWithFilePaths(paths, profile, db, backupType);
      if (db.lastErrorCode() != 0 && db.lastErrorCode() != kConstraint) {
        dedupTrace(fmt("UpdateCleanupTableForSyncFilePaths  error %@ for path %@", {db.lastErrorMessage(), q->path()}));
      }
    });
    direct(q, [](SQLConnection& db) { db.ShrinkMemory(); });
  });
}

bool DataBaseController::insertRecordsToProductionCleanupTableWithFilePathDetails(const Strings& paths,
                                                                                  const std::string& profile,
                                                                                  const std::string& backupType) {
  runNotWaited(Work::Cleanup, [this, paths, profile, backupType] {
    const int kind = userKind();
    const std::string mpc = mpcName();
    const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
    const std::string mainPath = dbPath();
    transact(cleanupSqlQ(), "insertRecordsToProductionCleanupTableWithFilePathDetails", [&](SQLConnection& db, bool&) {
      for (const auto& path : paths) {
        if (path.empty()) continue;
        const std::string folder = DBFileUtility::parentFolder(path);
        insertFolderChain(db, folder, &mpc, mainPath);
        auto dirid = fetchDiridProductionUserForParentFolderName(folder, mpc, db);
        if (!dirid) continue;
        const std::string mark = kind == 0 ? "" : "NA";
        SQLArguments values{*dirid, DBFileUtility::quotedFileName(path), "", "", "", mark, mark, 1, bkset, "",
                            DBFileUtility::isSupportedImage(path) ? "1" : "0", "", "", "0"};
        if (!db.executeUpdate(std::string("INSERT") + kInsertCleanupColumns, values) &&
            db.lastErrorCode() != kConstraint) {
          dedupTrace(fmt("Cleanup DB InsertRecords Error code - %d ", {std::to_string(db.lastErrorCode())}));
          std::vector<std::string> shown;
          for (const auto& v : values) shown.push_back(v.description());
          dedupTrace(fmt("Record values: %@ ", {DBFileUtility::describe(shown)}));
        }
      }
    });
  });
  return true;
}

bool DataBaseController::updateCleanupTableForProfile(const std::string& profile, const std::string& backupType) {
  runNotWaited(Work::Cleanup, [this, profile, backupType] {
    auto q = cleanupSqlQ();
    transact(q, "updateCleanupTableForProfile", [&](SQLConnection& db, bool&) {
      const char* columns =
          "DIRID, NAME, FILE_LMD, FILE_SIZE, FILE_OR_FOLDER, BKSET_LMD, SYNC_DATE, BACKUP_STATUS, BKSET_NAME, "
          "HASH_VALUE, THUMB, EXCLUDED, CONSIDERED, SEEK_ID, FULLPATHSEEK_ID";
      if (!db.executeUpdate(std::string("INSERT OR IGNORE INTO hvfile_cleanup (") + columns + ") SELECT " + columns +
                                " FROM hvfile WHERE BACKUP_STATUS = 0 AND BKSET_NAME = ?",
                            {getBackupsetStringWithBackupType(backupType, profile)})) {
        dedupTrace(fmt("updateCleanupTableForProfile  error %@ for path %@", {db.lastErrorMessage(), q->path()}));
      }
    });
  });
  return false;  // not waited
}

// ---- list files ----

std::string DataBaseController::cleanupListPath(const char* key) const {
  auto home = platform::hostpaths::homeForUser(profileName_);
  if (!home || home->empty()) return "";
  return platform::text::standardizePath(fmt(HVLocalizedString(key), {*home, userName_}));
}

bool DataBaseController::writeListBlock(const std::string& path, const Strings& entries) {
  if (entries.empty()) return true;
  if (path.empty()) return false;
  std::string block = platform::text::join(entries, "\n") + "\n";
  const std::string folder = DBFileUtility::parentFolder(path);
  if (!platform::fileio::isDirectory(folder) && !platform::fileio::createDirectories(folder, 0770)) return false;
  if (!DBFileUtility::fileExists(path)) {
    // A new list is written whole, in one atomic step.
    bool ok = platform::fileio::atomicWrite(path, block, 0660);
    if (ok) DBFileUtility::protectFile(path);
    return ok;
  }
  // Appends never follow a link, nor wait on a FIFO, put in the list's place.
  return platform::safefile::append(path, block, 0660, false);
}

bool DataBaseController::writeToCleanupFile(const Strings& paths) {
  if (paths.empty()) return true;
  return writeListBlock(cleanupListPath("ArchiveCleanupFileList"), paths);
}

void DataBaseController::writeToDeletedCleanupFile(const Strings& paths) {
  if (paths.empty()) return;
  if (!writeListBlock(cleanupListPath("ArchiveCleanupNewDBDeletedFileList"), paths)) {
    dedupTrace(fmt("writeToDeletedCleanupFile failed path-%@", {cleanupListPath("ArchiveCleanupNewDBDeletedFileList")}));
  }
}

void DataBaseController::getThumbnailFilesIfSupported(const std::string& path) {
  const bool image = DBFileUtility::isSupportedImageFile(path, false);
  const bool video = DBFileUtility::isSupportedImageFile(path, true);
  if (!image && !video) return;
  Strings names{path + "_THINT", path + "_THSML", path + "_THTIN"};
  if (video) names.push_back(path + "_THVID");
  writeListBlock(cleanupListPath("ArchiveCleanupNewDbThumbnailList"), names);
}

std::optional<std::string> DataBaseController::getFileToDelete(const std::string& listed, const std::string& mpc) {
  std::string p = platform::text::startsWith(listed, "/") ? listed : "/" + listed;
  if (!mpc.empty() && p.size() >= mpc.size() && ::strncasecmp(p.c_str(), mpc.c_str(), mpc.size()) == 0) {
    p = p.substr(mpc.size());
    if (!platform::text::startsWith(p, "/")) p = "/" + p;
  }
  // Gone only when its folder is there and readable and the file itself is not: a file on an
  // unmounted or unreadable place is unknown, and an unknown file never feeds server deletion.
  const std::string parent = DBFileUtility::parentFolder(p);
  if (parent.empty() || !platform::fileio::isDirectory(parent) || ::access(parent.c_str(), R_OK | X_OK) != 0) {
    return std::nullopt;
  }
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  std::string toClean;
  if (userKind() == 0) {
    toClean = p;
  } else {
    if (mpc.empty()) return std::nullopt;
    toClean = mpc + p;  // the computer folder joined with the path (which begins with "/")
  }
  if (toClean.empty()) return std::nullopt;
  getThumbnailFilesIfSupported(toClean);
  return toClean;
}

bool DataBaseController::isRootPresent(const std::string& root) {
  // Roots on media volumes count only while their volume is mounted, readable and writable.
  auto volumePresent = [&](const std::string& volume) {
    return services_->isVolume(volume) && ::access(volume.c_str(), R_OK | W_OK) == 0;
  };
  if (platform::text::startsWith(root, "/Volumes/")) {
    auto parts = platform::text::split(root, "/");
    if (parts.size() < 3 || parts[2].empty()) return false;
    return volumePresent("/Volumes/" + parts[2] + "/");
  }
  for (const auto& media : platform::hostpaths::mediaRoots()) {
    const std::string base = DBFileUtility::withoutTrailingSlash(media);
    if (base.empty() || !platform::text::startsWith(root, base + "/")) continue;
    // Some folder between the media root and the item must be a mounted volume.
    for (std::string f = DBFileUtility::withoutTrailingSlash(root); f.size() > base.size();
         f = DBFileUtility::parentFolder(f)) {
      if (platform::fileio::isDirectory(f) && volumePresent(f)) return true;
    }
    return false;
  }
  return true;
}

bool DataBaseController::fetchAndWriteCleanup(const std::string& profile, const Strings& backupSet, bool production) {
  for (const char* key : {"ArchiveCleanupNewDBDeletedFileList", "ArchiveCleanupFileList", "ArchiveCleanupNewDbThumbnailList"}) {
    const std::string p = cleanupListPath(key);
    if (!p.empty()) platform::safefile::removeFile(p);
  }
  bool result = false;
  bool ran = runWaited(Work::Cleanup, [&] {
    const std::string mpc = mpcName();
    const int kind = userKind();
    const std::string bkset = getBackupsetStringWithBackupType("Online", profile);
    bool wrote = true;
    bool read = direct(cleanupSqlQ(), [&](SQLConnection& db) {
      Strings candidates, gone;
      bool failed = false;
      for (const auto& root : backupSet) {
        if (root.empty() || !isRootPresent(root)) continue;
        RootCondition cond = rootCondition(root, production ? &mpc : nullptr);
        SQLArguments args{bkset};
        args.insert(args.end(), cond.args.begin(), cond.args.end());
        SQLResultSet rs = db.executeQuery(
            "SELECT hvfolder.NAME, hvfile_cleanup.NAME FROM hvfile_cleanup INNER JOIN hvfolder ON hvfile_cleanup.DIRID "
            "= hvfolder.DIRID WHERE hvfile_cleanup.BKSET_NAME = ?" + cond.sql + " ORDER BY hvfile_cleanup.rowid",
            args);
        while (rs.next()) {
          const std::string listed = DBFileUtility::rowPath(rs.stringForColumnIndex(0), rs.stringForColumnIndex(1));
          if (listed.find('\n') != std::string::npos) {
            // One path per line: such a name cannot be listed, so it is neither listed nor cleaned.
            dedupTrace(fmt("fetchAndWriteFilesForCleanup skipped a name with a line feed: %@", {listed}));
            continue;
          }
          candidates.push_back(listed);
          if (getFileToDelete(listed, mpc)) gone.push_back(listed);
          if (candidates.size() == kListBlock) {
            wrote = writeToCleanupFile(candidates);
            candidates.clear();
          }
          if (gone.size() == kListBlock) {
            writeToDeletedCleanupFile(gone);
            gone.clear();
          }
        }
        if (rs.hadError()) failed = true;
      }
      if (!candidates.empty()) wrote = writeToCleanupFile(candidates);
      if (!gone.empty()) writeToDeletedCleanupFile(gone);
      if (kind != 0 && !production) dedupTrace("fetchAndWriteFilesForCleanup Completed");
      if (failed || db.lastErrorCode() != 0) {
        dedupTrace(fmt(production ? "fetchAndWriteFilesForProductionCleanupForProfile  error %@ for path %@"
                                  : "fetchAndWriteFilesForCleanupForProfile  error %@ for path %@",
                       {db.lastErrorMessage(), db.databasePath()}));
        wrote = false;
      }
    });
    result = read && wrote;
  });
  return ran && result;
}

bool DataBaseController::fetchAndWriteFilesForCleanupForProfile(const std::string& profile, const std::string&,
                                                                const Strings& backupSet) {
  return fetchAndWriteCleanup(profile, backupSet, false);
}

bool DataBaseController::fetchAndWriteFilesForProductionCleanupForProfile(const std::string& profile,
                                                                          const std::string&,
                                                                          const Strings& backupSet) {
  return fetchAndWriteCleanup(profile, backupSet, true);
}

void DataBaseController::removeCleanupRows(const Strings& paths, const std::string& profile,
                                           const std::string& backupType, const std::string& mpc, bool production) {
  runNotWaited(Work::Cleanup, [this, paths, profile, backupType, mpc, production] {
    const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
    bool committed = transact(cleanupSqlQ(), "removeDeletedFilesFromHvfile_cleanup", [&](SQLConnection& db, bool&) {
      for (const auto& path : paths) {
        if (path.empty()) continue;
        bool ok;
        if (platform::text::endsWith(path, "/")) {
          const std::string prefix = "'" + path;
          SQLArguments args{bkset, prefix, DBFileUtility::prefixUpperBound(prefix)};
          if (production) args.emplace_back(mpc);
          ok = db.executeUpdate(std::string("DELETE FROM hvfile_cleanup WHERE BKSET_NAME = ? AND DIRID IN (SELECT DIRID "
                                            "FROM hvfolder WHERE NAME >= ? AND NAME < ?") +
                                    (production ? " AND MPC_NAME = ?)" : ")"),
                                args);
        } else {
          SQLArguments args{DBFileUtility::quotedFileName(path), bkset,
                            DBFileUtility::quotedFolderName(DBFileUtility::parentFolder(path))};
          if (production) args.emplace_back(mpc);
          ok = db.executeUpdate(std::string("DELETE FROM hvfile_cleanup WHERE NAME = ? AND BKSET_NAME = ? AND DIRID IN "
                                            "(SELECT DIRID FROM hvfolder WHERE NAME = ?") +
                                    (production ? " AND MPC_NAME = ?)" : ")"),
                                args);
        }
        if (!ok) dedupTrace(fmt("deleteFilesFromFileTableWithFilePaths 1 error %@ ", {db.lastErrorMessage()}));
      }
      if (production) {
        dedupTrace(fmt("removeDeletedFilesFromProductionHvfile_cleanup for file count: %lu", {std::to_string(paths.size())}));
      }
    });
    // The account index follows the local catalogue, never the other way round.
    if (!committed) return;
    if (production) {
      services_->removeDeletedFilesFromProductionAccountDBHvfile_cleanup(userName_, profile, paths, backupType, mpc);
    } else {
      services_->removeDeletedFilesFromAccountDBHvfile_cleanup(userName_, profile, paths, "Online");
    }
  });
}

void DataBaseController::removeDeletedFilesFromHvfile_cleanup(const Strings& paths, const std::string& profile,
                                                              const std::string& backupType) {
  removeCleanupRows(paths, profile, backupType, "", false);
}

void DataBaseController::removeDeletedFilesFromProductionHvfile_cleanup(const Strings& paths,
                                                                        const std::string& profile,
                                                                        const std::string& backupType,
                                                                        const std::string& mpc) {
  removeCleanupRows(paths, profile, backupType, mpc, true);
}

DataBaseController::Array DataBaseController::fetchFilesForPeriodicCleanupFromDBWithBackupset(const Strings& backupSet,
                                                                                const std::string& profile,
                                                                                const std::string& backupType,
                                                                                const std::string& timeStamp) {
  Array out;
  const bool production = userKind() == 0;
  const std::string mpc = production ? mpcName() : std::string();
  const std::string bkset = getBackupsetStringWithBackupType(backupType, profile);
  direct(cleanupSqlQ(), [&](SQLConnection& db) {
    for (const auto& root : backupSet) {
      if (root.empty() || !isRootPresent(root)) continue;
      RootCondition cond = rootCondition(root, production ? &mpc : nullptr);
      SQLArguments args{timeStamp, bkset};
      args.insert(args.end(), cond.args.begin(), cond.args.end());
      SQLResultSet rs = db.executeQuery(
          "SELECT hvfolder.NAME, hvfile_cleanup.NAME, hvfile_cleanup.SYNC_DATE, hvfile_cleanup.BKSET_LMD FROM "
          "hvfile_cleanup INNER JOIN hvfolder ON hvfile_cleanup.DIRID = hvfolder.DIRID WHERE hvfile_cleanup.BKSET_LMD "
          "!= ? AND hvfile_cleanup.BKSET_NAME = ?" + cond.sql + " ORDER BY hvfolder.NAME",
          args);
      while (rs.next()) {
        Value record = Value::dictionary(
            {{PeriodicCleanupRecord::kFilePath, DBFileUtility::rowPath(rs.stringForColumnIndex(0), rs.stringForColumnIndex(1))}});
        if (auto sync = rs.optionalStringForColumnIndex(2)) {
          record.set(PeriodicCleanupRecord::kSyncDate, *sync);
          record.set(PeriodicCleanupRecord::kBksetLMD, rs.stringForColumnIndex(3));
        }
        out.push_back(std::move(record));
      }
      if (rs.hadError()) dedupTrace(fmt("fetchFilesForPeriodicCleanupFromDBWithBackupset error %@", {db.lastErrorMessage()}));
    }
  });
  return out;
}

void DataBaseController::updateSyncDates(const Array& records, const std::string& profile, bool production) {
  runNotWaited(Work::Cleanup, [this, records, profile, production] {
    const std::string mpc = production ? mpcName() : std::string();
    const std::string bkset = getBackupsetStringWithBackupType("Online", profile);
    transact(cleanupSqlQ(), "updateSyncDateInHvfilescleanupForFiles", [&](SQLConnection& db, bool&) {
      FolderCache cache;
      for (const Value& rec : records) {
        const std::string& path = rec[SyncDateUpdateRecord::kFileName].asString();
        if (path.empty()) continue;
        auto dirid = folderDirid(DBFileUtility::parentFolder(path), db, cache, true, production ? &mpc : nullptr);
        if (!dirid) continue;
        if (!db.executeUpdate("UPDATE hvfile_cleanup SET SYNC_DATE = ? WHERE NAME = ? AND BKSET_NAME = ? AND DIRID = ?",
                              {SQLValue::fromValue(rec[SyncDateUpdateRecord::kSyncStatus]),
                               DBFileUtility::quotedFileName(path), bkset, *dirid})) {
          dedupTrace(fmt("deleteFilesFromFileTableWithFilePaths 1 error %@ ", {db.lastErrorMessage()}));
        }
      }
    });
  });
}

void DataBaseController::updateSyncDateInHvfilescleanupForFiles(const Array& records, const std::string& profile,
                                                                 const std::string&) {
  updateSyncDates(records, profile, false);
}

void DataBaseController::updateSyncDateInProductionHvfilescleanupForFiles(const Array& records,
                                                                          const std::string& profile,
                                                                          const std::string&) {
  updateSyncDates(records, profile, true);
}
