#pragma once
// What the dashboard's command handlers need of the daemon beyond their session: the local link
// to the profile's applications, the settings and schedule stores, the restore-location rule, the
// account's sign-out and the software update's road. The daemon fills it (apps/PlomarDaemon); the
// defaults here do nothing and say so, so a handler's answer never claims work that did not run.
// Every member may be called from any thread.

#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace remote {

class DashboardCommandServices {
 public:
  virtual ~DashboardCommandServices() = default;

  // A "RemoteManage" message to the desktop application of the profile, only while that profile
  // is signed in as `user`.
  virtual void sendToApplication(const platform::Value& data, const std::string& profile, const std::string& user);
  // A "RemoteManage" message to the monitor of the profile.
  virtual void sendToMonitor(const platform::Value& data, const std::string& profile);

  // Dashboard records applied to the local stores; false when nothing was applied.
  virtual bool applySchedulerRecord(const std::string& profile, const std::string& user, const platform::Value& record);
  virtual bool applySettingsRecord(const std::string& profile, const std::string& user, const platform::Value& record);
  virtual bool applyPeriodicCleanupRecord(const std::string& profile, const std::string& user,
                                          const platform::Value& record);
  virtual bool applyBackupSet(const std::vector<std::string>& paths, const std::string& kind,
                              const std::string& profile, const std::string& user);

  // The canonical folder a restore of the profile may write into, or none (with `reason`).
  virtual std::optional<std::string> confinedRestoreLocation(const std::string& path, const std::string& profile,
                                                             std::string* reason);

  // The account is blocked on this profile: signed out, not signed in again by itself.
  virtual void blockProfile(const std::string& user, const std::string& profile);
  // Remote management of the profile is disabled: its propagation channels stop.
  virtual void stopPropagationChannel(const std::string& user, const std::string& profile);
  // The profile's sessions report their last activity to the dashboard (posted, not waited for).
  virtual void postLastActivity(const std::string& user, const std::string& profile);

  // A software update for the profile, on the settings store's one road for it: the monitor is
  // asked (or started as the console user) and the daemon's verified update check installs.
  virtual void requestSoftwareUpdate(const std::string& profile);

  // The next scheduled job's time ("LL/dd/yyyy HH-mm-ss"), or none.
  virtual std::optional<std::string> nextScheduledTime(const std::string& profile, const std::string& user);

  // One folder of the local backup for the restore tree (item lines, or JSON text when not
  // polling; "###" when the listing failed), or none when no answer came within the bound.
  virtual std::optional<std::string> listLocalBackup(const std::string& profile, const std::string& user,
                                                     const std::string& folder, bool polling);

  // The desktop application runs as the profile's account.
  virtual bool applicationRunning(const std::string& profile);
  // The daemon measures the profile's local backup usage and reports it (returns at once).
  virtual void uploadLocalBackupQuota(const std::string& user, const std::string& profile);
};

}  // namespace remote
