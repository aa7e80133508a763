#pragma once
// Small account operations of the daemon controller that several subsystems use: the account
// checks (remote-management eligibility, default encryption key, running backups, proxy
// credentials), the remote-management address update in the account files, the computer's
// remote folder name, the continuous-protection trigger, the legacy quota helpers, and the
// handlers of "StopLocalBackupAndRestartOnlineBackup", "SaveRootDeviceInfo", "ArchiveCleanup",
// "ResetBackupStatus" and "StopSync".
//
// What lies in higher subsystems (the backup-set databases, archive cleanup, the coordinator,
// continuous protection) is reached through the environment, filled by the daemon's composition
// root. Any thread may call; nothing here keeps state beyond the environment.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/DaemonSeams.h"
#include "foundation/http/URLRequest.h"
#include "platform/Value.h"

class UserDS;

class AccountHelpers : public AccountHelperService {
 public:
  struct Environment {
    std::function<std::map<std::string, std::string>()> homeDirProfile;  // profile to home folder
    // A message of the local link to the user's desktop application in the profile.
    std::function<void(const platform::Value& message, long tag, const std::string& profile, const std::string& user)>
        sendToApplication;
    // The proxy settings file (path kind 97; unset: the key table's) and the root device
    // information (path kind 117).
    std::function<std::string()> proxySettingsPath;
    std::function<std::string()> rootDeviceInfoPath;
    // The older-style request handler ("BackupRestore").
    std::function<void(const platform::Value&)> checkForBackup;
    // The coordinator's running online backup of the user in the profile, if any.
    std::function<std::optional<platform::Value>(const std::string& user, const std::string& profile)>
        currentOnlineBackup;
    // Whether the backup-set database of user and profile has continuous-protection changes waiting.
    std::function<bool(const std::string& user, const std::string& profile, const std::string& type)> cdpChangesWaiting;
    // Starts a continuous-protection backup of the waiting changes; false without a controller.
    std::function<bool()> startCDPBackup;
    std::function<bool()> isLocalBackup;  // the current job is a local backup
    // Resets the backup status of every file of the profile's online set.
    std::function<void(const std::string& user, const std::string& profile)> resetBackupStatusForAllFiles;
    // Archive cleanup of the account in the profile: a selective run with the selection, a
    // whole run without; the completion of one deleted file.
    std::function<void(const std::string& user, const std::string& profile, const std::optional<platform::Value>&)>
        performArchiveCleanup;
    std::function<void(const std::string& user, const std::string& profile, const std::optional<std::string>&)>
        completeArchiveCleanupForFile;
    // The profiles signed in with the account (other computers' ones included where known).
    std::function<std::vector<std::string>(const std::string& user)> profilesForUser;
    std::function<void(const std::string&)> daemonTrace, dedupTrace, remoteTrace;
    // The wait before the online backup follows a stopped local one.
    std::chrono::milliseconds onlineRestartDelay{std::chrono::seconds(20)};
  };

  AccountHelpers(UserDS& registry, Environment env);
  ~AccountHelpers() override { alive_->store(false); }

  // AccountHelperService
  bool validateUser(const platform::Value& details) override;
  void saveRootDeviceInfo(const platform::Value& info) override { saveDeviceInfoWithDict(info); }
  void archiveCleanup(const platform::Value& data) override { performArchiveCleanup(data); }
  void resetBackupStatus(const platform::Value& data) override;
  void stopSync(const platform::Value& data) override;
  void stopLocalBackupAndRestartOnlineBackup(const platform::Value& data) override;

  // Synchronous HTTPS requests with the daemon's proxy credentials: the reply body, or none with
  // `error` set (none at once for an empty URL). The scripts are GETs with a 900-second time-out.
  // `response`, when given, receives the answer's status and headers.
  std::optional<std::string> executeAsynchronousRequest(const URLRequest& request, std::optional<URLError>* error,
                                                        std::optional<URLResponse>* response = nullptr) const;
  std::optional<std::string> executeAsynchronousScript(const std::string& url, std::optional<URLError>* error) const;
  std::optional<std::string> executeAsynchronousScriptWithUrlConnection(const std::string& url,
                                                                        std::optional<URLError>* error,
                                                                        const std::string& retryUrl) const;
  bool isProxyEnabled(std::string* user, std::string* password) const;
  // The default-key file the desktop application writes for the account maps it to "DEFAULT".
  static bool isDefaultKeySetForUser(const std::string& user);
  static std::string getRemoteFolderName(const std::string& computerName);
  // A schedule item's time as the console user's clock shows it: "MM/dd/yyyy HH:mm" on a 24-hour
  // clock, else "MM/dd/yyyy hh:mm a" (English texts).
  static std::string scheduleTimeString(const platform::Date& scheduleTime);
  void updateLoginDetailsForUser(const std::string& user, const std::string& profile, const std::string& server);
  // An online backup of the user in that profile is recorded in the current-jobs file, in
  // either of its forms (an empty profile: in any profile).
  static bool isAnyBackupRinning(const std::string& user, const std::string& profile);
  void initiateCDPBackup(const std::string& user, const std::string& profile, bool fromTimer);
  void stopLocalBackupAndStartOnlineBackup(const std::string& user, const std::string& profile);
  void saveDeviceInfoWithDict(const platform::Value& info);
  void performArchiveCleanup(const platform::Value& data);
  void stopSyncForUser(const std::string& user, const std::string& profile);

  // The legacy runner's quota file (path kind 32 of `user`): TOTALQUOTASIZE and USEDQUOTASIZE.
  static platform::Value getQuotaDetails(const std::string& quotaFile);
  static bool updateQuotaDetails(const std::string& quotaFile, const platform::Value& quota);

 private:
  std::optional<std::string> homeOf(const std::string& profile) const;

  UserDS& registry_;
  Environment env_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};
