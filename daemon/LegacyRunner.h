#pragma once
// The daemon controller's older-style job requests ("BackupRestore"): starts, stops, pauses,
// resumes and bandwidth changes of interactive backups and restores run by their own front
// controllers, outside the coordinator; their entries in the current-jobs file; their end; the
// index-update request; the dashboard progress items; and the replay of pause and retry states
// to an application that connects while such a job runs. Also the small duties of the older
// in-daemon runner that start-up and the housekeeping ask for (its cancel file, its process
// files).
//
// Threads: requests arrive on the main queue; the front controllers report their end and the
// progress items from their own threads. The current-jobs file is changed under its lock file,
// shared with the coordinator's writer.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/DaemonSeams.h"
#include "daemon/OlderStyleJob.h"
#include "platform/Value.h"

class UserDS;

class LegacyRunner : public LegacyRunnerService {
 public:
  struct LegacyJobState {
    bool mISScheduleBackup = false;
    bool isPause = false;
    bool isRetry = false;
    bool progressStarted = false;
    bool isCDPBackupRunning = false;
    bool isLessThan3MBBackupStartedSchB = false;
    bool isRestore = false;
    bool mIsBackupCancel = false;
    long mFailureCount = 0;
    std::string ScheduleOpType;
    std::string CurrentSchedulerUser;
    platform::Value scPausestatedata = platform::Value::dictionary();
  };

  struct Environment {
    OlderStyleJobMaker makeJob;  // none: the job cannot start (a trace line says so)
    std::function<std::map<std::string, std::string>()> homeDirProfile;
    // To the profile's application of the user; to every application of the user.
    std::function<void(const platform::Value&, long tag, const std::string& profile, const std::string& user)>
        sendToApplication;
    std::function<void(const platform::Value&, long tag, const std::string& user)> sendToUser;
    // The signed-in account (the shared account record) of the daemon.
    std::function<std::string()> signedInAccount;
    std::function<LegacyJobState()> legacyState;
    // The scheduled job's progress is to be sent again (an application of its user connected).
    std::function<void()> resendScheduleProgress;
    // Checksum creation before an online backup of a deduplicating account, when the online set
    // has files without a checksum and the enumeration is not creating them already.
    std::function<void(const std::string& user, const std::string& profile)> startChecksumBeforeBackup;
    // The online enumeration's pending continuous-protection work, after an online backup.
    std::function<void(const std::string& user, const std::string& profile)> performCDPWorkAfterBackup;
    // Dashboard progress channels of the profile's remote session: queue one item (emptying the
    // queue first when asked); false without a session.
    std::function<bool(const std::string& profile, const std::string& item, bool emptyFirst)> queueProgressItem;
    std::function<void(const std::string& name, const platform::Value&)> postNotification;
    // The file-index commit of an older-style backup: its start, each finished file's
    // FileIndexRecord with its engine (1 on), the flush (no record) at the end of an engine run
    // and at the job's end, then the end.
    std::function<void(const OlderStyleJobSetup& job)> fileIndexJobStarted;
    std::function<void(const OlderStyleJobSetup& job, const std::optional<platform::Value>& record, int engine,
                       bool flush)>
        commitFileIndexRecord;
    std::function<void(const OlderStyleJobSetup& job)> fileIndexJobEnded;
    std::function<void(const std::string&)> daemonTrace, dedupTrace;
  };

  LegacyRunner(UserDS& registry, Environment env);
  ~LegacyRunner() override;

  // LegacyRunnerService
  void initializeLegacyFields() override;
  void setUserData(const platform::Value&) override {}
  void stopRSyncOperation() override;
  void releaseRequiredDictionaryForBackup() override;
  void deleteProcessFilesForAllAccounts() override;
  void bandwidthThrottleVaclueChange(const platform::Value& data) override;
  void checkForBackup(const platform::Value& request) override;
  void UserpauseState(const std::string& user) override;
  void UserRetryState(const std::string& user) override;
  void cancelBackupProcess() override;
  void showProgress() override {}

  void writeDaemonJobforUser(const std::string& user, const std::string& jobType, const std::string& profile);
  void OperationFinishedForUser(const std::string& user, const std::string& jobType, const std::string& profile);
  void stopProgressChannel(const std::string& opType, const std::string& progressType, const std::string& profile,
                           const std::string& user);
  // The 5-second timer of a job still listing its files (user info "profileName", "opType",
  // "userName", "pType"): queues the preparing item on the profile's progress channels. False
  // once the job's list is complete, which ends the timer.
  bool interactivePreparingList(const platform::Value& userInfo, bool filesEnumerationDone);
  // A record (none with flush at an engine's or the job's end) of the job's engine.
  void addFileIndexRecord(const OlderStyleJobSetup& job, const std::optional<platform::Value>& record, int engine,
                          bool flush);
  // The FileIndexRecord of a finished file's progress record: its path, size and version (under
  // the path, "1" without one), the job's computer name and the checksum when there is one.
  static platform::Value fileIndexRecord(const platform::Value& progress, const std::string& mpcName);

  // The one-line dashboard items.
  static std::string stopItem(const std::string& opType, const std::string& user, const std::string& progressType);
  static std::string preparingItem(const std::string& opType, const std::string& user, const std::string& progressType);
  static std::string updateProgressInPresistance(const platform::Value& progress, const std::string& opType,
                                                 const std::string& progressType, const std::string& user);

  bool backupWillRestart() const { return backupWillRestart_; }
  void setBackupWillRestart(bool v) { backupWillRestart_ = v; }
  void setIsVerifyNowButtonPressed(bool v) { isVerifyNowButtonPressed_ = v; }
  void setIsExcludeSettingsModified(bool v) { isExcludeSettingsModified_ = v; }
  bool mIsDiskEjectedWhileBackupIsInprogress() const { return mIsDiskEjectedWhileBackupIsInprogress_; }

 private:
  void startRestore(const platform::Value& r, const std::string& jobType, bool version);
  void startBackup(const platform::Value& r, const std::string& jobType);
  void controlJob(const platform::Value& r, const std::string& jobType);
  std::shared_ptr<OlderStyleJob> job(const std::string& jobType, const std::string& user) const;
  bool registerAndStart(const std::shared_ptr<OlderStyleJob>& job, const OlderStyleJobSetup& setup,
                        std::unique_lock<std::recursive_mutex>& lifecycle);
  std::optional<std::string> homeOf(const std::string& profile) const;
  void dedupTrace(const std::string& line) const;
  void daemonTrace(const std::string& line) const;

  UserDS& registry_;
  Environment env_;
  std::atomic<bool> backupWillRestart_{false};
  std::atomic<bool> isVerifyNowButtonPressed_{false};
  std::atomic<bool> isExcludeSettingsModified_{false};
  std::atomic<bool> isBackupSetModified_{false};
  std::atomic<bool> mIsDiskEjectedWhileBackupIsInprogress_{false};
  std::mutex dictionariesMutex_;
  // A job's end (its record and registration gone) and a new start of its kind happen one at a time.
  std::recursive_mutex lifecycleMutex_;
  platform::Value requiredDictionaries_ = platform::Value::dictionary();
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};
