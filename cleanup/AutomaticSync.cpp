#include "cleanup/AutomaticSync.h"

#include <mutex>

#include "cleanup/CleanupAccount.h"
#include "cleanup/CleanupPaths.h"
#include "cleanup/DeletionSessionLog.h"
#include "cleanup/ServerDeletionRun.h"
#include "foundation/utility/CollectionExtensions.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "index_db/FileIndexFiles.h"
#include "index_db/NBDatabaseWrapper.h"
#include "logging/OnlineLogController.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

using platform::Value;
using platform::text::format;

void daemonTrace(const std::string& line) { platform::trace(platform::TraceKind::Daemon, line, true); }

bool isQarnMarked(const std::string& user) {
  return platform::fileio::exists(
      platform::text::standardizePath(format(HVLocalizedString("QarnUserDetails"), {user})));
}

std::vector<std::string> backupSet(const std::string& home, const std::string& user) {
  std::vector<std::string> out;
  auto list = platform::plist::readFile(format(HVLocalizedString("BackupsetPath"), {home, user}));
  if (list)
    for (const Value& v : list->asArray())
      if (!v.asString().empty()) out.push_back(v.asString());
  CollectionExtensions::filterRemovableMediaFilePaths(out);
  return out;
}

}  // namespace

void AutomaticSync::performAutosync(const std::string& indexUser) {
  if (indexUser.empty()) return;
  std::lock_guard runGuard(ServerDeletionRun::runLock());
  CleanupServices& services = CleanupServices::shared();
  ServerDeletionRun& deletion = ServerDeletionRun::shared();
  deletion.mAutosyncDeleteSet.clear();
  deletion.mDeletedFolders.clear();
  const Value details = services.fileIndexDetails(indexUser);
  const bool qarnAccount = details["Account Type"].toBool();
  const std::string home = services.consoleHome();
  if (home.empty()) {
    // The settings and the backup set live in the console user's home.
    daemonTrace("Automatic sync skipped: no console user with a home folder");
    return;
  }
  const std::string stamp = details["BKPTimestamp"].asString();
  const bool multiplePC = details["ISMultiplePCEnabled"].toBool();
  const std::string machine = details["MultiplePCName"].asString();
  const Value settings = cleanupaccount::userSettings(home, indexUser);
  const long long days = settings["mNumberOfDays"].toInt();
  const long long percent = settings["mPercentageOfFiles"].toInt();
  const std::vector<std::string> entries = backupSet(home, indexUser);
  const std::vector<std::string> mountPoints = services.mountPoints();
  // The files are the console user's: they are examined with that account's rights.
  const std::optional<platform::AccountRights> rights = platform::accountRightsOfHomeOwner(home);
  const bool qarn = isQarnMarked(indexUser);
  cleanuppaths::BackedUpVolumes volumes =
      cleanuppaths::BackedUpVolumes::load(cleanupaccount::rootUserFolder(indexUser) + "/BackedUpVolumes-autosync");

  const std::string folder = platform::text::standardizePath(format(HVLocalizedString("LDBFolder"), {indexUser}));
  NBDatabaseWrapper index;
  std::size_t counted = 0;
  double share = 0;
  std::set<std::string> folderProposals;  // folders gone as a whole (server paths)
  if (!entries.empty() && platform::fileio::exists(folder + "/" + indexUser + ".hv") &&
      index.openDatabaseAtPath(folder, indexUser + ".hv")) {
    index.beginTransaction();
    for (const std::string& entry : entries) {
      // The older rule set examines backed-up folders only.
      if (!qarnAccount && !HVUtility::isDirectory(entry)) continue;
      std::string base = entry;
      while (base.size() > 1 && base.back() == '/') base.pop_back();
      std::string form = cleanuppaths::windowsForm(
          multiplePC ? cleanuppaths::addingMachineFolder(base == "/" ? std::string() : base, machine) : base, qarn);
      while (form.size() > 1 && form.back() == '\\') form.pop_back();
      SQLResultSet rs = index.performQuery(std::string("SELECT FILEPATH, SYNC_DATE FROM FILE_TABLE WHERE BKSET_LMD != ?2 AND ") +
                                               cleanuppaths::kBelowEntrySql + " ORDER BY FILEPATH",
                                           {form, stamp});
      std::vector<std::pair<std::string, std::string>> rows;
      while (rs.next()) rows.emplace_back(rs.stringForColumnIndex(0), rs.stringForColumnIndex(1));
      // First what is there (it tells which file system holds the entry's files), then what is gone.
      std::vector<std::string> locals;
      for (const auto& row : rows) {
        const std::string server = cleanuppaths::macForm(row.first, qarn);
        locals.push_back(multiplePC ? cleanuppaths::removingMachineFolder(server) : server);
      }
      const std::vector<cleanuppaths::LocalState> states = cleanuppaths::localStatesOf(locals, mountPoints, rights);
      for (std::size_t i = 0; i < locals.size(); ++i)
        if (states[i] == cleanuppaths::LocalState::Present) volumes.notePresent(locals[i], base);
      for (std::size_t i = 0; i < rows.size(); ++i) {
        // Named, not bound: clang before 16 refuses a lambda's use of a structured binding.
        const auto& filepath = rows[i].first;
        const auto& sync = rows[i].second;
        const std::string& local = locals[i];
        if (!qarnAccount && platform::text::endsWith(local, ".idxlist")) continue;
        cleanuppaths::LocalState state = states[i];
        if (state == cleanuppaths::LocalState::Missing) state = volumes.confirmMissing(local, base);
        if (state == cleanuppaths::LocalState::Unknown) continue;
        auto set = [&](const std::string& value) {
          index.performUpdate("UPDATE FILE_TABLE SET SYNC_DATE = ? WHERE FILEPATH = ?", {value, filepath});
        };
        if (state == cleanuppaths::LocalState::Present) {
          if (sync != "NA") set("NA");
          continue;
        }
        auto since = cleanuppaths::wholeDaysSince(sync);
        if (sync == "NA" || sync.empty() || !since) {
          set(cleanuppaths::dateDescription());
          continue;
        }
        if (*since < days) continue;
        std::string proposal = local;
        std::string missingFolder;
        // A folder gone as a whole is deleted on the server as a whole.
        if (!qarnAccount && NSStringHalvernExtension::isSuperStringOf(local, base) &&
            NSStringHalvernExtension::isAnyNonExistentDirectoryInPath(local, base, &missingFolder) &&
            !missingFolder.empty() && missingFolder != local &&
            cleanuppaths::localStateOf(missingFolder, mountPoints, rights) == cleanuppaths::LocalState::Missing &&
            volumes.confirmMissing(missingFolder, base) == cleanuppaths::LocalState::Missing) {
          proposal = missingFolder;
        }
        const std::string target = multiplePC ? cleanuppaths::addingMachineFolder(proposal, machine) : proposal;
        deletion.mAutosyncDeleteSet.insert(target);
        if (proposal != local) folderProposals.insert(target);
        ++counted;
      }
    }
    index.commitTransaction();
    volumes.save();
    if (counted) {
      const int total = index.intForQuery("SELECT count(*) FROM FILE_TABLE");
      share = total > 0 ? static_cast<double>(counted) * 100.0 / total : 100.0;
      daemonTrace(format("Percentage details : %ld: %ld: %f:",
                         {std::to_string(counted), std::to_string(total), std::to_string(share)}));
    }
    index.closeDatabase();
  }
  if (deletion.mAutosyncDeleteSet.empty()) return;

  DeletionSessionLog log(home);
  log.startSession(entries, indexUser, qarnAccount);
  OnlineLogController& shared = OnlineLogController::SharedOnlineLogController();
  shared.setOperationStatus("Success");
  shared.setOperationStartTime(HVUtility::getSessionLogTime());
  shared.setOperationSessionFile("");
  shared.setSessionPath(cleanupaccount::rootUserFolder(indexUser) + "/SessionUpload/Sch");
  ServerDeletionRun::EngineAccount account = cleanupaccount::engineAccount(indexUser, std::string(), home);
  if (share <= static_cast<double>(percent)) {
    std::vector<std::string> list(deletion.mAutosyncDeleteSet.begin(), deletion.mAutosyncDeleteSet.end());
    HVUtility::filterUndeletableFiles(list);
    const std::vector<std::string> paths = ServerDeletionRun::deleteList(list);
    const std::string listFile = cleanupaccount::rootUserFolder(indexUser) + "/DeleteFiles.txt";
    platform::fileio::createDirectories(cleanupaccount::rootUserFolder(indexUser), 0700);
    platform::fileio::atomicWrite(listFile, platform::text::join(paths, "\n"), 0600);
    if (qarnAccount) {
      deletion.runEngine(account, listFile, false, log);
    } else {
      deletion.runScript(ServerDeletionRun::scriptRequests(
          details["User Name"].asString(), CleanupServices::shared().accountPassword(indexUser),
          details["WebDAVServer"].asString(), paths, false));
    }
    bool refused = false;
    deleteFilesFromLDB(indexUser, details, log, folderProposals, &refused);
    NBDatabaseWrapper().cleanupDatabaseAtPath(format(HVLocalizedString("LDBFolder"), {indexUser}) + "/", indexUser);
  } else {
    log.write(format("Note : Periodic cleanup will skip deletion if files to be deleted are greater than %ld %% of the "
                     "total content as a precautionary measure. You will have to sync below files manually.\n",
                     {std::to_string(percent)}),
              false, false);
    for (const std::string& p : deletion.mAutosyncDeleteSet) log.write(p, false, false);
    log.flush();
    shared.setOperationStatus("Failure");
  }
  log.upload(cleanupaccount::uploadAccount(account, multiplePC ? machine : std::string(),
                                            cleanupaccount::UploadFlow::kAutomaticSync),
             deletion.mAutosyncDeleteSet.size(), false);
  deletion.mAutosyncDeleteSet.clear();
}

int AutomaticSync::deleteFilesFromLDB(const std::string& indexUser, const Value& details, DeletionSessionLog& log,
                                      const std::set<std::string>& folders, bool* refused) {
  ServerDeletionRun& deletion = ServerDeletionRun::shared();
  const bool qarnAccount = details["Account Type"].toBool();
  const bool multiplePC = details["ISMultiplePCEnabled"].toBool();
  const std::string machine = details["MultiplePCName"].asString();
  const bool qarn = isQarnMarked(indexUser);
  const std::string folder = platform::text::standardizePath(format(HVLocalizedString("LDBFolder"), {indexUser}));
  int recorded = 0;
  NBDatabaseWrapper journal;
  const bool open = journal.initializeDatabaseAtPath(folder, indexUser, false);
  if (open) journal.beginTransaction();
  for (const std::string& line : platform::text::split(deletion.mDeletedFolders, "\n")) {
    if (line.empty()) continue;
    std::string path;
    if (qarnAccount) {
      path = line;
      log.deleted(path);
    } else if (platform::text::startsWith(line, "unlink")) {
      path = line.size() > 7 ? line.substr(7) : std::string();
      const std::size_t slashes = path.find("//");
      if (slashes != std::string::npos) path = path.substr(slashes);
      log.logger().logDaemonSession(format("Deleted the1 file : %@", {path}), false);
      if (!log.sessionFile().empty()) log.logger().writeSessionLog(format("Deleted the file: %@", {path}), log.sessionFile(), false);
    } else {
      if (platform::text::trim(line) == "Invalid path.") {
        log.write(line, false, false);
        OnlineLogController::SharedOnlineLogController().setOperationStatus("Failure");
        if (refused) *refused = true;
      }
      continue;
    }
    std::string local = multiplePC ? cleanuppaths::removingMachineFolder(path) : path;
    if (!qarnAccount) {
      while (platform::text::startsWith(local, "//")) local.erase(0, 1);
    }
    const std::string server = multiplePC ? cleanuppaths::addingMachineFolder(local, machine) : local;
    std::string row = cleanuppaths::windowsForm(server, qarn, false);
    if (folders.count(server)) row += "\\";  // the folder and everything in it
    if (open && journal.deleteRecord(row, false, false)) ++recorded;
  }
  deletion.mDeletedFolders.clear();
  if (open) {
    journal.commitTransaction();
    journal.unInitializeDatabase();
  }
  log.flush();
  return recorded;
}
