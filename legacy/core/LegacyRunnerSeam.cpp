/*
 * Splits the LegacyRunnerService calls between two held parts. Stopping, cancelling, clean-up and
 * bandwidth changes reach the older-style service first and the job runner second, while control
 * of a scheduled job goes to the runner alone.
 */
#include "legacy/core/LegacyRunnerSeam.h"

namespace legacy {

// A null `olderStyle` is replaced by a plain LegacyRunnerService, so the forwarding calls need no
// null check. `runner` gets no such replacement and must not be null, because the methods
// dereference it.
LegacyRunnerSeam::LegacyRunnerSeam(std::shared_ptr<NuberoJobRunner> runner, std::shared_ptr<LegacyRunnerService> olderStyle,
                                   bool launch)
    : runner_(std::move(runner)), olderStyle_(olderStyle ? std::move(olderStyle) : std::make_shared<LegacyRunnerService>()),
      launch_(launch) {}

void LegacyRunnerSeam::initializeLegacyFields() {
  olderStyle_->initializeLegacyFields();
  if (launch_) runner_->startLauncher();
}

void LegacyRunnerSeam::stopRSyncOperation() {
  olderStyle_->stopRSyncOperation();
  runner_->stopRSyncOperation();
}

void LegacyRunnerSeam::releaseRequiredDictionaryForBackup() {
  olderStyle_->releaseRequiredDictionaryForBackup();
  runner_->releaseRequiredDictionaryForBackup();
}

void LegacyRunnerSeam::deleteProcessFilesForAllAccounts() {
  olderStyle_->deleteProcessFilesForAllAccounts();
  runner_->deleteProcessFilesForAllAccounts();
}

void LegacyRunnerSeam::bandwidthThrottleVaclueChange(const platform::Value& data) {
  olderStyle_->bandwidthThrottleVaclueChange(data);
  runner_->bandwidthThrottleVaclueChange(data);
}

void LegacyRunnerSeam::cancelBackupProcess() {
  olderStyle_->cancelBackupProcess();
  runner_->cancelBackupProcess();
}

bool LegacyRunnerSeam::controlScheduledJob(const platform::Value& request) {
  return runner_->controlScheduledJob(request["userName"].asString(), request["profileName"].asString(),
                                      static_cast<int>(request["actionType"].asInt(-1)));
}

}  // namespace legacy
