#pragma once
// The continuous-protection owner of the console's service user and profile: it keeps the
// CDP watcher (CDPController) of the backup set, collects the changed paths it reports, and on
// every tick of its timer asks the operation entry for a CDP backup of them.
//
// Files: the state file (key "CDPFilePath": "Enabled", "Frequency" in minutes, 1 meaning 30 s),
// the temporary file (key "CDPTempFile": pending paths parked while a backup runs, "\n"-joined),
// and the backup-set file (key "BackupsetPath" in the profile's home).
//
// Pending paths leave the set only once the operation entry has accepted the request, and come
// back when the run it starts fails or is refused (cdpBackupDidEnd), so neither loses a path.
// Backup-set membership compares whole path components; the user's exclusion rules (the walk's
// NuberoOperationFileExcludeController) keep excluded items out. Changes in the system's own
// write folders (logs, session logs, the account's state) are never collected.
//
// The temporary file is bounded (Environment::parkedBytesLimit): past the bound its paths are
// replaced by their folders, one level at a time but never above a backup-set entry, so that the
// next run walks those folders in place of naming each file. A name the "\n"-joined file cannot
// hold is parked as its folder in the same way. A file too large to read is replaced by the whole
// backup set, never dropped.
//
// Thread safety: the public members may be called from any thread. The pending set has its own
// lock; ticks run on the timer's serial queue; records arrive on the watcher's "eventQueue".

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "walk/NuberoOperationFileExcludeController.h"
#include "daemon/DaemonSeams.h"
#include "platform/Dispatch.h"
#include "watch/CDPController.h"

namespace watch {

class NuberoQarnCDPBackupController : public CDPBackupController {
 public:
  // What the owner asks of the rest of the daemon; the daemon fills it from its seams.
  struct Environment {
    std::function<long(const std::string& user)> typeOfUser = [](const std::string&) { return 0L; };
    std::function<std::optional<std::string>(const std::string& profile)> homeForProfile;
    std::function<bool(const std::string& user, const std::string& profile)> onlineBackupRunning =
        [](const std::string&, const std::string&) { return false; };
    // True when the request was accepted.
    std::function<bool(const platform::Value& request)> startCDPBackupOperationWithDetails;
    std::function<bool()> checkAnyScheduleJobNow;  // unset: the schedule store is read
    std::function<void(const platform::Value& record)> enumerationUpdateCDP;  // dedup kinds 1 and 2
    // Whether the profile's online walk leaves a path out (dedup kinds 1 and 2); unset: nothing is.
    std::function<bool(const std::string& user, const std::string& profile, const std::string& path)>
        excludedFromEnumeration;
    std::chrono::milliseconds timerStartDelay{std::chrono::seconds(5)};
    std::chrono::milliseconds watcherStartDelay{std::chrono::seconds(2)};
    std::size_t parkedBytesLimit = 1u << 20;
  };

  explicit NuberoQarnCDPBackupController(Environment env);
  ~NuberoQarnCDPBackupController() override;

  // CDPBackupController
  void initializeCDPControllerForUser(const std::string& user, const std::string& profile) override;
  void setDaemonController(NuberoDaemonController&) override {}
  std::string userName() const override;
  std::string profileName() const override;
  bool isCDPRunning() const override { return isCDPRunning_.load(); }
  bool hasRunningWatcher() const override;
  void stopCDPController() override;
  void receivedCDPUpdateMessageWithDetails(const platform::Value& details) override;
  void changeBackupSetArray() override;
  void excludeChanged() override;
  std::vector<std::string> backupSetArray() const override;
  void timerCallForInitilazeCDP(const platform::Value& details) override;
  // The watches die with an unmounted file system and miss a newly mounted one: a volume that
  // holds backup-set items resets the watcher.
  void volumeChanged(const std::string& volume) override;
  void cdpBackupDidEnd(const platform::Value& request, bool succeeded) override;

  // One tick of the timer (public for the tests, which drive ticks themselves).
  void checkCDP();
  void updateCDP(const platform::Value& record);
  bool startCDPBackup(const std::vector<std::string>& paths);
  std::vector<std::string> filterBackupSetForCDP(const std::vector<std::string>& paths) const;
  bool shouldConsiderForBackup(const std::string& path) const;
  bool doesExistInBackupSet(const std::string& path) const;
  bool checkAnyScheduleJobNow() const;
  std::vector<std::string> cdpChanges() const;
  // The state file's interval in seconds ("Frequency" 1 is 30 s), 0 when none.
  static int intervalForFrequency(std::int64_t frequency);
  std::string CDPStateFilePathForUser(const std::string& user) const;
  std::string cdpTempFilePath() const;
  // The folders the system writes in for this account and profile; they never feed protection.
  std::vector<std::string> ownWriteFolders() const;
  // `paths` in the form the temporary file holds within `limit` bytes (see above).
  std::vector<std::string> parkedForm(std::vector<std::string> paths, std::size_t limit) const;
  FSMonitor::Reader reader() const;

 private:
  struct State {
    std::int64_t enabled = 0;
    std::int64_t frequency = 0;
  };
  State readState() const;
  std::vector<std::string> readBackupSet() const;
  std::string backupSetFilePath() const;
  void initializeCDP();
  void startWatcher();
  void removePreviousCDP();
  void startCDPTimerWithInterval(int seconds);
  void invalidateCDPTimer();
  void resetFileFatcher();
  void writeCDPFilesToTempFileList();
  void cdpFilesFromTempFileList();
  void addPending(const std::string& path);
  void loadExcludeRules();

  Environment env_;
  mutable std::mutex mLock;  // user, profile, watcher, backup set, timer
  std::string userName_;
  std::string profileName_;
  long kind_ = 0;
  std::vector<std::string> backupSetArray_;
  std::string lmdOfBackupSetFile_;
  std::shared_ptr<CDPController> cdpController_;
  std::shared_ptr<platform::Timer> cdpTimer_;
  std::atomic<bool> isCDPRunning_{false};
  std::atomic<bool> isResettingWatcher_{false};
  std::atomic<std::int64_t> currentSelectionStatus_{0};
  // Replaced whole on reload, so a test in progress keeps the rules it started with.
  std::shared_ptr<const NuberoOperationFileExcludeController> excludeController_;  // guarded by mLock

  mutable std::mutex mPendingLock;
  std::vector<std::string> cdpChanges_;
  std::unordered_set<std::string> cdpChangesSet_;

  platform::SerialQueue timerQueue_{"cdpTimer"};
};

}  // namespace watch
