#pragma once
// Periodic cleanup: once a day (and once shortly after start) for every profile whose service
// account has automatic sync on, the backed-up files of the archive-cleanup table that have been
// gone from this computer for N days are deleted on the server, unless they are more than P
// percent of what was examined. Deletion runs through the engine in numbered lists of at most
// 5,000 paths, run from the highest number down and stopped at the first failure; after each list
// the cleanup table (and, for accounts without dedup, the online file index) drops what the
// server reported deleted.
//
// A file counts as gone only when that is known (cleanuppaths::localStateOf and BackedUpVolumes):
// a file on a volume that is not mounted (wherever it was mounted), on another file system than
// the one its entry's files were seen on, in a folder that cannot be read, or below a folder that
// cannot be read is neither marked nor proposed. Without a partition list nothing is examined.
//
// performPeriodicCleanupOperation may be called from any thread; one pass runs at a time (a
// second caller returns at once), and a pass holds ServerDeletionRun::runLock() for each run.

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/Value.h"

class DeletionSessionLog;
namespace cleanuppaths {
class BackedUpVolumes;
}

class PeriodicCleanup {
 public:
  static PeriodicCleanup& shared();

  void performPeriodicCleanupOperation();
  // One run for a user and profile (the pass calls it for every profile that runs).
  void startPeriodicCleanup(const std::string& user, const std::string& profile, const std::string& home);

  static bool isPeriodicCleanupEnabledForUser(const std::string& user, const std::string& home);
  // The backed-up entries ("/" after folders) that lie on mounted volumes.
  static std::vector<std::string> backupSetForPeriodicCleanup(const std::string& user, const std::string& home,
                                                              const std::vector<std::string>& mountPoints);
  // The numbered lists of one delete list: 4,999 paths each while more than 5,000 remain, then
  // the rest; list 0 first.
  static std::vector<std::vector<std::string>> numberedLists(std::vector<std::string> paths);

  // Machine folder of the current run (its server paths begin with it).
  const std::string& periodicCleanupMpcName() const { return mpcName_; }

 private:
  struct Run;
  void deleteFilesForPeriodicCleanup(Run& run, const std::vector<std::string>& paths);
  void deleteFilesFromCleanupTables(Run& run, bool succeeded, std::int64_t pending);
  void oldIndexPass(Run& run, long long days, std::set<std::string>& examined, cleanuppaths::BackedUpVolumes& volumes);

  std::atomic<bool> isPeriodicCleanupRunning_{false};
  std::string mpcName_;
};
