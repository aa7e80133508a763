#pragma once
// The daemon's LegacyRunnerService: the in-daemon job runner's entries (cancel, show progress,
// cancel flag, bandwidth value, process files, a monitor's control of the scheduled job) go to
// NuberoJobRunner; the desktop application's older-style requests go on to the service that
// holds them. Safe from any thread (both parts are).

#include <memory>

#include "daemon/DaemonSeams.h"
#include "legacy/core/NuberoJobRunner.h"

namespace legacy {

class LegacyRunnerSeam : public LegacyRunnerService {
 public:
  // `launch`: this runner's launcher takes the due items of the schedule stores.
  LegacyRunnerSeam(std::shared_ptr<NuberoJobRunner> runner, std::shared_ptr<LegacyRunnerService> olderStyle,
                   bool launch);

  void initializeLegacyFields() override;
  void setUserData(const platform::Value& details) override { olderStyle_->setUserData(details); }
  void stopRSyncOperation() override;
  void releaseRequiredDictionaryForBackup() override;
  void deleteProcessFilesForAllAccounts() override;
  void bandwidthThrottleVaclueChange(const platform::Value& data) override;
  void checkForBackup(const platform::Value& request) override { olderStyle_->checkForBackup(request); }
  void UserpauseState(const std::string& user) override { olderStyle_->UserpauseState(user); }
  void UserRetryState(const std::string& user) override { olderStyle_->UserRetryState(user); }
  void cancelBackupProcess() override;
  void showProgress() override { runner_->showProgress(); }
  bool controlScheduledJob(const platform::Value& request) override;

  NuberoJobRunner& runner() { return *runner_; }

 private:
  std::shared_ptr<NuberoJobRunner> runner_;
  std::shared_ptr<LegacyRunnerService> olderStyle_;
  bool launch_;
};

}  // namespace legacy
