#pragma once
// The backup timer of one profile (accounts on a deduplicating server), kept in the registry, and
// the daemon's backup-timer service that creates and refreshes it. The record holds the timer
// slot and its settings; its start step performs no action, so no timer ever runs and the
// running-timer question answers NO.
//
// TimerData: safe from any thread (each field is guarded). BackupTimers: any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "daemon/DaemonSeams.h"
#include "foundation/accounts/UserDSSeams.h"
#include "platform/Dispatch.h"
#include "platform/Value.h"

class NuberoDaemonController;
class UserDS;

class TimerData : public BackupTimer {
 public:
  TimerData() = default;
  // A valid timer is invalidated first.
  ~TimerData() override;

  // On the main queue: a valid timer is invalidated and dropped.
  void InvalidateTimerData() override;
  void initiateBackupTimer(const platform::Value&) {}
  void checkForTimerCount(const platform::Value&) {}

  std::shared_ptr<platform::Timer> startBackupTimer() const;
  void setStartBackupTimer(std::shared_ptr<platform::Timer> timer);
  std::int64_t timerCount() const { return timerCount_; }
  void setTimerCount(std::int64_t v) { timerCount_ = v; }
  bool isTimerEnabled() const { return isTimerEnabled_; }
  void setIsTimerEnabled(bool v) { isTimerEnabled_ = v; }
  std::string username() const;
  void setUsername(std::string v);
  NuberoDaemonController* mainController() const { return mainController_; }
  void setMainController(NuberoDaemonController* c) { mainController_ = c; }
  bool isCDPEvent() const { return isCDPEvent_; }
  void setIsCDPEvent(bool v) { isCDPEvent_ = v; }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<platform::Timer> startBackupTimer_;
  std::string username_;
  std::atomic<std::int64_t> timerCount_{0};
  std::atomic<bool> isTimerEnabled_{false};
  std::atomic<NuberoDaemonController*> mainController_{nullptr};
  std::atomic<bool> isCDPEvent_{false};
};

class BackupTimers : public BackupTimerService {
 public:
  // `registry` none: the daemon-wide registry. Registers the registry's timer factory.
  explicit BackupTimers(UserDS* registry = nullptr);

  // {"profileName", "userName", "isCDP"}: creates or refreshes the profile's record.
  void initiateBackupTimer(const platform::Value& request) override;
  bool validateBackupTimer(const std::string& profile) override;

 private:
  UserDS& registry_;
};
