#pragma once
// When the online backup set of a deduplicating account is verified (walked again): the scheduled
// check of the 30-second periodic pass against each profile's verification settings, enumerate-now
// after a settings change, re-enumeration of every profile signed in with an account, and the
// decision whether the next walk may skip the cache-database check after the set was edited.
//
// The verification settings file (account name to {EnumerationFrequency, VerifySelection,
// EnumerationTime, LastEnumeratedTime}) lives in the profile's home; it is rewritten whole, without
// following links. Any thread may call; the operations keep no state of their own beyond one flag.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon/DaemonSeams.h"

class UserDS;

class EnumerationControl {
 public:
  struct Environment {
    std::function<std::map<std::string, std::string>()> homeDirProfile;  // profile to home folder
    std::function<bool(const std::string& user, const std::string& profile)> isAnyBackupRunning;
    std::function<bool(const std::string& user, const std::string& profile)> isOnlineScheduleBackupRunning;
    std::function<void(const platform::Value&)> startEnumeration;
    std::function<void(const platform::Value&)> stopBackupAndRestartEnumerationAndBackupWithDetails;
    std::function<void(const std::string& user, const std::string& profile)> copyMainDBToCacheDB;
    std::function<std::shared_ptr<CDPBackupController>()> qarnCDPBackupController;
    // The daemon controller's flag: a deduplication-state message came since the last restart.
    std::function<bool()> isDedupStateChanged;
    std::function<void(const std::string&)> daemonTrace;
    std::function<void(const std::string&)> scheduleTrace;
    std::function<platform::Date()> now = platform::Date::now;
  };

  EnumerationControl(UserDS& registry, Environment env) : registry_(registry), env_(std::move(env)) {}

  void checkForEnumeration();
  void enumerationNowFromSetting(const std::string& user, const std::string& profile);
  void reStartEnumerationForUser(const std::string& user);
  void updateCacheDBSkip(const std::string& user, const std::string& profile);

  bool isVerifyNowButtonPressed() const { return isVerifyNowButtonPressed_.load(); }
  void setIsVerifyNowButtonPressed(bool v) { isVerifyNowButtonPressed_.store(v); }

  // Whether a verification last due at `last` is due at `now` (nullopt: the unit is unknown).
  static std::optional<bool> isDue(const platform::Value& settings, const platform::Date& now);
  // The checksum state of the profile's online enumeration controller (0 without one).
  int checksumState(const std::string& user, const std::string& profile) const;

 private:
  std::string signedInUser(const std::string& home) const;
  std::string settingsFile(const std::string& home, const std::string& signedIn) const;
  void stampLastEnumeratedTime(const std::string& path, platform::Value settings, const std::string& user);
  void checkProfile(const std::string& profile, const std::string& home);

  UserDS& registry_;
  Environment env_;
  std::atomic<bool> isVerifyNowButtonPressed_{false};
};
