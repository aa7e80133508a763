#include "cleanup/PeriodicCleanup.h"

#include <mutex>
#include <thread>

#include "backupset_db/BackupSetRecords.h"
#include "backupset_db/DataBaseController.h"
#include "cleanup/CleanupAccount.h"
#include "cleanup/CleanupPaths.h"
#include "cleanup/DeletionSessionLog.h"
#include "cleanup/ServerDeletionRun.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "index_db/NBDatabaseWrapper.h"
#include "logging/OnlineLogController.h"
#include "logging/SharedFileAccess.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

using platform::Value;
using platform::text::format;

void daemonTrace(const std::string& line, bool flush = true) { platform::trace(platform::TraceKind::Daemon, line, flush); }
void dedupTrace(const std::string& line, bool flush = true) { platform::trace(platform::TraceKind::Dedup, line, flush); }

std::string machineFolderFor(const std::string& user) {
  auto state = platform::plist::readFile(HVLocalizedString("MultiplePCStateFilePath"));
  if (state) {
    const std::string name = (*state)[user]["MultipleMacFolderName"].asString();
    if (!name.empty()) return name;
  }
  return HVUtility::machineName();
}

bool isQarnMarked(const std::string& user) {
  return platform::fileio::exists(
      platform::text::standardizePath(format(HVLocalizedString("QarnUserDetails"), {user})));
}

}  // namespace

struct PeriodicCleanup::Run {
  std::string user, profile, home, mpc;
  std::optional<platform::AccountRights> rights;  // the profile account's: its files are examined with them
  long kind = 0;
  std::vector<std::string> entries;
  std::shared_ptr<DataBaseController> db;
  ServerDeletionRun& deletion = ServerDeletionRun::shared();
  ServerDeletionRun::EngineAccount account;
  std::unique_ptr<DeletionSessionLog> log;
  std::size_t proposed = 0;  // what passed the undeletable filter
  std::string listFolder;
};

PeriodicCleanup& PeriodicCleanup::shared() {
  static PeriodicCleanup* p = new PeriodicCleanup;
  return *p;
}

bool PeriodicCleanup::isPeriodicCleanupEnabledForUser(const std::string& user, const std::string& home) {
  return cleanupaccount::userSettings(home, user)["AutomaticSync"].toBool();
}

std::vector<std::string> PeriodicCleanup::backupSetForPeriodicCleanup(const std::string& user, const std::string& home,
                                                                      const std::vector<std::string>& mountPoints) {
  std::vector<std::string> entries;
  auto sizes = platform::plist::readFile(format(HVLocalizedString("DedupBackupsetSize"), {home, user}));
  std::vector<std::string> keys;
  if (sizes) {
    for (const auto& [key, value] : sizes->asDictionary()) {
      keys.push_back(key);
      std::string entry = key;
      if (value["IsFile"].asString() == "0" && entry != "/" && !platform::text::endsWith(entry, "/")) entry += "/";
      entries.push_back(entry);
    }
  }
  dedupTrace(format("Modifying backupset for periodic cleanup. Backupset before modification %@",
                    {platform::text::join(keys, ", ")}),
             false);
  entries = cleanuppaths::entriesOnMountedVolumes(entries, mountPoints);
  dedupTrace(format("Backupset after Modification : %@", {platform::text::join(entries, ", ")}));
  return entries;
}

std::vector<std::vector<std::string>> PeriodicCleanup::numberedLists(std::vector<std::string> paths) {
  std::vector<std::vector<std::string>> lists;
  std::size_t at = 0;
  if (paths.size() > 5000) {
    while (paths.size() - at > 5000) {
      lists.emplace_back(paths.begin() + static_cast<long>(at), paths.begin() + static_cast<long>(at + 4999));
      at += 4999;
    }
  }
  lists.emplace_back(paths.begin() + static_cast<long>(at), paths.end());
  return lists;
}

void PeriodicCleanup::performPeriodicCleanupOperation() {
  if (isPeriodicCleanupRunning_.exchange(true)) return;
  daemonTrace("Periodic cleanup start");
  for (const auto& [profile, home] : CleanupServices::shared().profiles()) {
    auto details = cleanupaccount::lastLoginDetails(home);
    if (!details) continue;
    const std::string user = (*details)["Username"].asString();
    if (user.empty()) continue;
    if (!isPeriodicCleanupEnabledForUser(user, home)) continue;
    if (details->contains("isQarn") && !(*details)["isQarn"].toBool()) continue;
    daemonTrace(format("Start  of periodic cleanup for user: %@ profile: %@", {user, profile}));
    startPeriodicCleanup(user, profile, home);
    daemonTrace(format("End  of periodic cleanup for user: %@ profile: %@", {user, profile}));
  }
  isPeriodicCleanupRunning_ = false;
}

void PeriodicCleanup::startPeriodicCleanup(const std::string& user, const std::string& profile,
                                           const std::string& home) {
  if (user.empty()) return;
  std::lock_guard runGuard(ServerDeletionRun::runLock());
  CleanupServices& services = CleanupServices::shared();
  Run run;
  run.user = user;
  run.profile = profile;
  run.rights = platform::accountRightsOf(profile);
  run.home = home;
  run.mpc = mpcName_ = machineFolderFor(user);
  run.kind = services.typeOfUser(user);
  run.db = services.dataBase(user, profile);
  run.deletion.mAutosyncDeleteSet.clear();
  run.deletion.mDeletedFolders.clear();

  const std::vector<std::string> mountPoints = services.mountPoints();
  if (mountPoints.empty()) {
    // Without the volume list a file on an unmounted volume would look gone.
    daemonTrace("Periodic cleanup skipped: the disk partition list is empty or cannot be read");
    return;
  }
  if (!platform::text::isSafePathComponent(profile)) {
    daemonTrace("Periodic cleanup skipped: the profile name is not one plain path component");
    return;
  }
  cleanuppaths::BackedUpVolumes volumes =
      cleanuppaths::BackedUpVolumes::load(cleanupaccount::rootUserFolder(user) + "/BackedUpVolumes-periodic-" + profile);
  const std::string stamp = cleanuppaths::dateDescription();
  run.entries = backupSetForPeriodicCleanup(user, home, mountPoints);
  daemonTrace(format("added temp logs for crash in periodic cleanup 2 %lu", {std::to_string(run.entries.size())}));
  const Value settings = cleanupaccount::userSettings(home, user);
  const long long days = settings["mNumberOfDays"].toInt();
  const long long percent = settings["mPercentageOfFiles"].toInt();

  std::set<std::string> examined;
  std::set<std::string>& proposals = run.deletion.mAutosyncDeleteSet;
  std::size_t count = 0;
  if (!run.entries.empty() && run.db) {
    platform::Array marks;
    const platform::Array rows =
        run.db->fetchFilesForPeriodicCleanupFromDBWithBackupset(run.entries, profile, "Online", stamp);
    // First what is there (it tells which file system holds each entry's files), then what is gone.
    std::vector<std::string> paths(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) paths[i] = rows[i][PeriodicCleanupRecord::kFilePath].asString();
    // Examined as the profile's account sees them (an empty path stays Unknown).
    const std::vector<cleanuppaths::LocalState> states = cleanuppaths::localStatesOf(paths, mountPoints, run.rights);
    std::vector<std::string> entryOf(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if ((i + 1) % 1000 == 0) std::this_thread::yield();
      const std::string& path = paths[i];
      if (path.empty()) continue;
      entryOf[i] = cleanuppaths::BackedUpVolumes::entryHolding(path, run.entries);
      if (states[i] == cleanuppaths::LocalState::Present) volumes.notePresent(path, entryOf[i]);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if ((i + 1) % 1000 == 0) std::this_thread::yield();
      const Value& row = rows[i];
      const std::string path = row[PeriodicCleanupRecord::kFilePath].asString();
      if (path.empty()) continue;
      examined.insert(path);
      const std::string sync = row[PeriodicCleanupRecord::kSyncDate].asString();
      cleanuppaths::LocalState state = states[i];
      if (state == cleanuppaths::LocalState::Missing) state = volumes.confirmMissing(path, entryOf[i]);
      if (state == cleanuppaths::LocalState::Unknown) continue;
      auto mark = [&](const std::string& value) {
        marks.push_back(Value::dictionary({{SyncDateUpdateRecord::kSyncStatus, value}, {SyncDateUpdateRecord::kFileName, path}}));
      };
      if (sync.empty() || sync == "NA") {
        if (state == cleanuppaths::LocalState::Present) {
          if (sync != "NA") mark("NA");
        } else {
          mark(cleanuppaths::dateDescription());
        }
        continue;
      }
      if (state == cleanuppaths::LocalState::Present) {
        mark("NA");
        continue;
      }
      auto since = cleanuppaths::wholeDaysSince(sync);
      if (!since) {
        mark(cleanuppaths::dateDescription());  // an unreadable mark starts the count anew
        continue;
      }
      if (*since >= days) {
        // Server paths begin with the computer's folder.
        proposals.insert(cleanuppaths::addingMachineFolder(path, run.mpc));
        ++count;
      }
    }
    if (!marks.empty()) {
      if (run.kind == 0) run.db->updateSyncDateInProductionHvfilescleanupForFiles(marks, profile, "Online");
      else run.db->updateSyncDateInHvfilescleanupForFiles(marks, profile, "Online");
    }
  }
  if (run.kind == 0) {
    oldIndexPass(run, days, examined, volumes);
    daemonTrace(format("Total files to delete from old DB : %ld", {std::to_string(proposals.size())}));
    count = proposals.size();
  }
  volumes.save();
  double share = 0;
  if (count >= 1) {
    const std::size_t total = examined.size();
    daemonTrace(format("Total files for Periodic Cleanup %ld", {std::to_string(total)}));
    share = total ? static_cast<double>(count) * 100.0 / static_cast<double>(total) : 100.0;
    // The share goes in as text: the formatter takes no floating-point conversion.
    daemonTrace(format("Percentage details : %ld: %ld: %@:",
                       {std::to_string(count), std::to_string(total), std::to_string(share)}));
  }
  if (!proposals.empty()) {
    run.log = std::make_unique<DeletionSessionLog>(home);
    run.log->startSession(run.entries, user, true);
    OnlineLogController& shared = OnlineLogController::SharedOnlineLogController();
    shared.setOperationStartTime(HVUtility::getSessionLogTime());
    shared.setOperationSessionFile("");
    shared.setSessionPath(cleanupaccount::rootUserFolder(user) + "/SessionUpload/Sch");
    run.account = cleanupaccount::engineAccount(user, profile, home);
    if (share <= static_cast<double>(percent)) {
      std::vector<std::string> list(proposals.begin(), proposals.end());
      HVUtility::filterUndeletableFiles(list);
      run.proposed = list.size();
      deleteFilesForPeriodicCleanup(run, list);
    } else {
      const std::string note = format(
          "Periodic cleanup skipped deletion due to files to be deleted are greater than %ld %% of the total content. "
          "Please perform Archive Cleanup.\n",
          {std::to_string(percent)});
      run.log->write(note, true, true);
      shared.setOperationStatus("Failure");
      run.log->upload(cleanupaccount::uploadAccount(run.account, run.mpc, cleanupaccount::UploadFlow::kPeriodicCleanup), proposals.size(), true);
    }
  }
  proposals.clear();
}

void PeriodicCleanup::oldIndexPass(Run& run, long long days, std::set<std::string>& examined,
                                   cleanuppaths::BackedUpVolumes& volumes) {
  const std::string folder = platform::text::standardizePath(format(HVLocalizedString("LDBFolder"), {run.user}));
  if (!platform::fileio::exists(folder + "/" + run.user + ".hv")) return;
  NBDatabaseWrapper index;
  if (!index.openDatabaseAtPath(folder, run.user + ".hv")) return;
  const bool qarn = isQarnMarked(run.user);
  const std::vector<std::string> mountPoints = CleanupServices::shared().mountPoints();
  index.beginTransaction();
  for (const std::string& entry : run.entries) {
    const std::string form = cleanuppaths::windowsForm(
        cleanuppaths::addingMachineFolder(entry == "/" ? std::string() : entry, run.mpc), qarn);
    std::string prefix = form;
    while (prefix.size() > 1 && prefix.back() == '\\') prefix.pop_back();
    SQLResultSet rs = index.performQuery(std::string("SELECT FILEPATH, SYNC_DATE FROM FILE_TABLE WHERE ") +
                                             cleanuppaths::kBelowEntrySql + " ORDER BY FILEPATH",
                                         {prefix});
    std::vector<std::pair<std::string, std::string>> rows;
    while (rs.next()) rows.emplace_back(rs.stringForColumnIndex(0), rs.stringForColumnIndex(1));
    std::vector<std::string> locals;
    for (const auto& row : rows) locals.push_back(cleanuppaths::removingMachineFolder(cleanuppaths::macForm(row.first, qarn)));
    const std::vector<cleanuppaths::LocalState> states = cleanuppaths::localStatesOf(locals, mountPoints, run.rights);
    for (std::size_t i = 0; i < locals.size(); ++i)
      if (states[i] == cleanuppaths::LocalState::Present) volumes.notePresent(locals[i], entry);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto& [filepath, sync] = rows[i];
      const std::string& local = locals[i];
      examined.insert(local);
      cleanuppaths::LocalState state = states[i];
      if (state == cleanuppaths::LocalState::Missing) state = volumes.confirmMissing(local, entry);
      if (state == cleanuppaths::LocalState::Unknown) continue;
      if (state == cleanuppaths::LocalState::Present) {
        if (sync != "NA") index.performUpdate("UPDATE FILE_TABLE SET SYNC_DATE = ? WHERE FILEPATH = ?", {"NA", filepath});
        continue;
      }
      if (sync == "NA" || sync.empty()) {
        index.performUpdate("UPDATE FILE_TABLE SET SYNC_DATE = ? WHERE FILEPATH = ?",
                            {cleanuppaths::dateDescription(), filepath});
        continue;
      }
      auto since = cleanuppaths::wholeDaysSince(sync);
      if (since && *since >= days) run.deletion.mAutosyncDeleteSet.insert(cleanuppaths::addingMachineFolder(local, run.mpc));
    }
  }
  index.commitTransaction();
  daemonTrace(format("Verified old DB: %lu", {std::to_string(run.deletion.mAutosyncDeleteSet.size())}));
  index.closeDatabase();
}

void PeriodicCleanup::deleteFilesForPeriodicCleanup(Run& run, const std::vector<std::string>& paths) {
  OnlineLogController::SharedOnlineLogController().setOperationStatus("Success");
  const std::vector<std::vector<std::string>> lists = numberedLists(ServerDeletionRun::deleteList(paths));
  run.listFolder = cleanupaccount::rootUserFolder(run.user) + "/Operation/ArchiveCleanup";
  platform::fileio::removeAll(run.listFolder);
  platform::fileio::createDirectories(run.listFolder, 0700);
  const std::string prefix = run.listFolder + "/file_";
  for (std::size_t n = 0; n < lists.size(); ++n)
    platform::fileio::atomicWrite(prefix + std::to_string(n) + ".txt", platform::text::join(lists[n], "\n"), 0600);
  for (std::int64_t pending = static_cast<std::int64_t>(lists.size()) - 1; pending >= 0; --pending) {
    const std::string listFile = prefix + std::to_string(pending) + ".txt";
    if (!platform::fileio::exists(listFile)) break;
    daemonTrace(format("Periodic cleanup started for file path %@", {listFile}));
    const bool ok = run.deletion.runEngine(run.account, listFile, true, *run.log);
    daemonTrace(format(ok ? "Periodic cleanup succesfully for file path %@" : "Periodic cleanup failed for file path %@",
                       {listFile}));
    deleteFilesFromCleanupTables(run, ok, pending - 1);
    if (!ok) break;
    if (pending > 0) daemonTrace("Restarting cleanup for next file path");
  }
  daemonTrace("Periodic cleanup finished");
  platform::fileio::removeAll(run.listFolder);
}

void PeriodicCleanup::deleteFilesFromCleanupTables(Run& run, bool succeeded, std::int64_t pending) {
  std::vector<std::string> serverPaths;
  for (const std::string& line : platform::text::split(run.deletion.mDeletedFolders, "\n"))
    if (!line.empty()) serverPaths.push_back(line);
  run.deletion.mDeletedFolders.clear();

  if (run.kind == 0 || run.kind == 3) {
    const std::string folder = platform::text::standardizePath(format(HVLocalizedString("LDBFolder"), {run.user}));
    if (!serverPaths.empty() && platform::fileio::exists(folder + "/" + run.user + ".hv")) {
      const bool qarn = isQarnMarked(run.user);
      NBDatabaseWrapper journal;
      if (journal.initializeDatabaseAtPath(folder, run.user, false)) {
        journal.beginTransaction();
        for (const std::string& p : serverPaths)
          journal.deleteRecord(cleanuppaths::windowsForm(cleanuppaths::addingMachineFolder(
                                                             cleanuppaths::removingMachineFolder(p), run.mpc),
                                                         qarn, false),
                               false, false);
        journal.commitTransaction();
        journal.unInitializeDatabase();
      }
      NBDatabaseWrapper().cleanupDatabaseAtPath(folder + "/", run.user);
    }
  }
  std::vector<std::string> local;
  for (const std::string& p : serverPaths) local.push_back(cleanuppaths::removingMachineFolder(p));
  if (run.db && !local.empty()) {
    if (run.kind == 0) run.db->removeDeletedFilesFromProductionHvfile_cleanup(local, run.profile, "Online", run.mpc);
    else run.db->removeDeletedFilesFromHvfile_cleanup(local, run.profile, "Online");
  }
  for (const std::string& p : local) run.log->deleted(p);
  run.log->flush();
  // One upload per run: after the last list, or after the list that failed.
  if (!succeeded || pending < 0)
    run.log->upload(cleanupaccount::uploadAccount(run.account, run.mpc, cleanupaccount::UploadFlow::kPeriodicCleanup), run.proposed, true);
}
