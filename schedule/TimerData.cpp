/*
 * Keeps backup timer records in the account registry and answers whether a profile's timer is
 * valid. The service installs a factory that makes the registry's records of this type, which is
 * why the casts on looked-up records work. Requests then reuse, replace or refresh a profile's
 * record.
 */
#include "schedule/TimerData.h"

#include "daemon/NuberoDaemonController.h"
#include "foundation/accounts/UserDS.h"

TimerData::~TimerData() {
  std::shared_ptr<platform::Timer> timer = startBackupTimer();
  if (timer && timer->isValid()) timer->cancel();
}

void TimerData::InvalidateTimerData() {
  std::shared_ptr<platform::Timer> timer = startBackupTimer();
  if (!timer || !timer->isValid()) return;
  // The timer lives on the main queue: it is ended there.
  platform::mainQueue().async([timer] { timer->cancel(); });
  // The lock was free since the timer was fetched, so another thread may have stored a new one;
  // the slot is cleared only if it still holds the old timer. The queued block keeps its own
  // reference until the cancel has run.
  std::lock_guard lock(mutex_);
  if (startBackupTimer_ == timer) startBackupTimer_.reset();
}

std::shared_ptr<platform::Timer> TimerData::startBackupTimer() const {
  // The copy handed out keeps the timer alive even if the slot is cleared right after.
  std::lock_guard lock(mutex_);
  return startBackupTimer_;
}

void TimerData::setStartBackupTimer(std::shared_ptr<platform::Timer> timer) {
  std::lock_guard lock(mutex_);
  startBackupTimer_ = std::move(timer);
}

std::string TimerData::username() const {
  std::lock_guard lock(mutex_);
  return username_;
}

void TimerData::setUsername(std::string v) {
  std::lock_guard lock(mutex_);
  username_ = std::move(v);
}

BackupTimers::BackupTimers(UserDS* registry) : registry_(registry ? *registry : UserDS::userDsObject()) {
  registry_.updateFactories([](UserDSFactories& f) {
    // Captures nothing, so the factory does not depend on this object's lifetime.
    f.backupTimer = [](const std::string& user) {
      auto record = std::make_shared<TimerData>();
      record->setUsername(user);
      return record;
    };
  });
}

void BackupTimers::initiateBackupTimer(const platform::Value& request) {
  const platform::Value& profile = request["profileName"];
  const platform::Value& user = request["userName"];
  if (!profile.isString() || !user.isString()) return;
  if (!registry_.isDedupServerForUserName(user.asString())) return;
  std::shared_ptr<TimerData> record =
      std::dynamic_pointer_cast<TimerData>(registry_.GetTimerDataForProfileName(profile.asString()));
  // A record left by another user is not reused: if the profile's record names "a" and the request
  // names "b", it is removed and a new one made.
  if (!record || record->username() != user.asString()) {
    registry_.RemoveTimerDataForProfile(profile.asString());
    record = std::dynamic_pointer_cast<TimerData>(registry_.createTimerDataWithDetailsAndAdd(request));
    if (!record) return;
    record->setMainController(NuberoDaemonController::sharedController());
  }
  // Set on reused records too, so the latest request decides.
  record->setIsCDPEvent(request["isCDP"].toBool());
  // The record's own start step has nothing to do.
  record->initiateBackupTimer(request);
}

bool BackupTimers::validateBackupTimer(const std::string& profile) {
  std::shared_ptr<TimerData> record = std::dynamic_pointer_cast<TimerData>(registry_.GetTimerDataForProfileName(profile));
  if (!record) return false;
  std::shared_ptr<platform::Timer> timer = record->startBackupTimer();
  return timer && timer->isValid();
}
