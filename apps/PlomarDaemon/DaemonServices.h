#pragma once
// The daemon's composition root: every subsystem that is built registers its real services
// here, in a function of its own (one file per subsystem), which main() calls before start-up.
// Each function notes what it registered; the daemon trace names it once start-up has made the
// log folder ("Registered: ..."). A service nobody
// registers keeps its seam default, and that default names itself in the daemon trace
// ("... is not available in this build").
//
// A new subsystem adds its function here, its file beside this one (and to CMakeLists.txt),
// and one call in main().

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon/DaemonSeams.h"

class UserDS;
class NuberoDaemonController;

namespace daemonservices {

// What a registration function made; main thread only, before start-up.
void noteRegistered(const std::string& what);
// One "Registered: ..." daemon trace line per noted registration.
void traceRegistered();
// The daemon's user table turned round: profile -> home folder (the controller keeps home folder
// -> profile), the form the services' environments ask for. Empty before the controller exists.
std::map<std::string, std::string> homesByProfile();
// Tests: every call that reaches a seam default is appended to the file, one
// "<Service>.<operation>" a line; false when the file cannot be opened.
bool recordSeamCalls(const std::string& path);

// Backup-set databases: the registry's database factory, the account services the databases
// ask (account kind from the account files, computer-folder name, walk state), the cache copy.
void registerBackupSetDatabases(UserDS& registry, DaemonSeams& seams);

// The in-daemon job runner (its launcher takes due schedule items when the key table's
// "InDaemonJobRunner" is YES) and the scripting entry; called after registerControllerServices
// (the older-style requests it hands on to are that service's).
void registerLegacyRunner(UserDS& registry, DaemonSeams& seams);

// Schedules: the schedule runner over the schedule store, and the backup timers.
void registerSchedules(UserDS& registry, DaemonSeams& seams);

// Backup-set enumeration (walks into the backup-set databases, checksum listings) and the
// backup-set size calculators.
void registerEnumeration(UserDS& registry, DaemonSeams& seams);

// Index databases: the server index mirrors and their updaters, the destination-index queues,
// the common destination merge handler; the account-mirror deletions of archive cleanup. Called
// after registerBackupSetDatabases (it gives the backup-set databases those deletions).
void registerIndexDatabases(UserDS& registry, DaemonSeams& seams);

// Media: the thumbnail queue of each account (made by the registry on first request).
void registerMedia(UserDS& registry, DaemonSeams& seams);
// One-shot engine uploads: the engine upload the session-log uploaders run.
void registerOneShotUploads();

// Operations: the coordinator of backups and restores and the daemon's operation entry.
void registerOperations(UserDS& registry, DaemonSeams& seams);

// Live-walk backups: the manager of backups to local disks, network drives and Wi-Fi disks, and of
// online backups that walk the set.
void registerLiveWalkBackup();

// Backup-set size checks: the flag-file requests that start and stop the background size runs.
void registerSizeChecks(DaemonSeams& seams);

// File watching: continuous protection (the CDP owner and its watcher) and the uninstall
// watcher. Called after the subsystems whose coordinator and operation entry it asks, and after
// registerEnumeration, whose size calculators it keeps.
void registerFileWatching(UserDS& registry, DaemonSeams& seams);

// Backup managers: the database-fed online backup. Called after registerEnumeration, whose walks
// it restarts.
void registerBackupManagers(UserDS& registry, DaemonSeams& seams);
// Restores: the restore manager and the destination-index lookup of local restores.
void registerRestores(UserDS& registry);
// Rsync-protocol backups: the manager of their kind, with its TLS tunnel.
void registerRsyncBackup();
// The daemon controller's own services: the older-style jobs and the account helpers; the
// periodic check; the server index downloads. Called after registerOperations.
void registerControllerServices(UserDS& registry, DaemonSeams& seams);
// The "IntBackup" front controller of the older-style jobs.
void registerInteractiveBackup();
// Remote management: the dashboard sessions of the signed-in profiles (polling flow).
void registerRemoteManagement(UserDS& registry, DaemonSeams& seams);
// The remote settings store's daemon side (called by registerRemoteManagement).
void registerRemoteSettingsStore(UserDS& registry);
// Cleanup: the deletion flows' access to the daemon's profiles and console user; the periodic
// cleanup and the cleanup-database rebuild that the index databases' service runs. Called after
// registerIndexDatabases.
void registerCleanup(UserDS& registry, DaemonSeams& seams);
void performPeriodicCleanup();
void removeCleanupEntriesAfterRestoreDelete(const std::string& user, const std::string& profile);
// The "ArchiveCleanup" message's fetch (a selection: a selective one) and completion.
void performArchiveCleanup(UserDS& registry, const std::string& user, const std::string& profile,
                           const std::optional<platform::Value>& selection);
void completeArchiveCleanup(UserDS& registry, const std::string& user, const std::string& profile,
                            const std::optional<std::string>& deletedList);
std::shared_ptr<ArchiveCleanupDBRecreate> startCleanupDBRecreation(const platform::Value& data,
                                                                   NuberoDaemonController& controller);

}  // namespace daemonservices
