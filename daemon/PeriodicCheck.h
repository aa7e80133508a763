#pragma once
// Two background duties of the daemon controller. The 30-second periodic check installs an
// update the monitor has downloaded (its check file in the application root folder asks for it),
// reloads the current account when the controller has none, and runs the scheduled-enumeration
// and uninstall checks. The daily local-backup usage check asks for the size of the console
// user's local-backup destination once 10 days have passed since the last report, keeps it in a
// file the desktop application reads and, after a new local backup, posts it to the service.
//
// The installer runs as root, so only an installer that is root's own, that no one else may
// write and whose bytes match a digest of the deployment settings ("UpdateInstallerSHA256", one
// hex text or a list) is run, and it runs from a root-only copy of the bytes that were checked.
// With no digest configured nothing is installed. The setup file the server names (one plain
// file name) is fetched over HTTPS by the daemon itself, checked against "UpdateSetupSHA256" and
// kept, as the exact bytes checked, in the same root-only folder; the installer is given that copy.
// A setup that fails is not installed and the console user's monitor is told ("updatefailed").
//
// Threads: the periodic check runs on the periodic-check thread, the usage check on the main
// loop, the size answer on the size query's thread. Nothing here waits on the main loop.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/DaemonSeams.h"
#include "platform/Value.h"

class PeriodicCheck : public PeriodicCheckService {
 public:
  struct Environment {
    std::function<std::string()> applicationRoot;           // path kind 2
    // The desktop account's own folder (DesktopAccountFolder): the install request its monitor
    // leaves, and the flag left for that monitor's next start.
    std::function<std::optional<std::string>(const std::string& account, const std::string& name)> readAccountMarker;
    std::function<bool(const std::string& account, const std::string& name, const std::string& bytes)> writeAccountMarker;
    std::function<bool(const std::string& account, const std::string& name)> removeAccountMarker;
    std::function<std::string(const std::string&)> bundleResource;  // a resource of the bundle
    std::function<std::vector<std::string>()> processNames;  // the running programs
    std::function<std::map<std::string, std::string>()> homeDirProfile;
    std::function<std::optional<std::string>()> consoleUser;
    // A backup or restore of the account runs in the profile (either kind of job).
    std::function<bool(const std::string& user, const std::string& profile)> backupRestoreRunning;
    // The setup file name of the version script for the application name; none without an answer.
    std::function<std::optional<std::string>(const std::string& appName)> fetchSetupName;
    // The bytes of the named setup file from the download host; none when it cannot be had.
    std::function<std::optional<std::string>(const std::string& setupName)> downloadSetup;
    // The accepted setup digests (SHA-256 hex).
    std::function<std::vector<std::string>()> setupDigests;
    std::function<void(const platform::Value& message)> sendToConsoleMonitor;
    // Starts a program and does not wait for it.
    std::function<bool(const std::string& executable, const std::vector<std::string>& arguments)> launch;
    // The accepted installer digests (lower-case SHA-256 hex).
    std::function<std::vector<std::string>()> installerDigests;
    // A root-only folder the checked installer is copied into before it runs.
    std::function<std::string()> privateFolder;
    // The controller's reload of the current account from last-login details, later.
    std::function<void(const platform::Value&)> scheduleSetUserData;
    std::function<bool()> hasCurrentAccount;
    std::function<bool()> checkDedupStatus;
    std::function<void()> checkForEnumeration;
    std::function<void()> checkKillForUninstall;
    std::function<long(const std::string&)> typeOfUser;
    // Starts the size query of a listing location; the answer comes to sizeAnswered().
    std::function<void(const std::string& location, const std::string& user, const std::string& profile,
                       const std::string& executable)>
        startFolderSize;
    // Posts the usage form body; true when the request ended without an error.
    std::function<bool(const std::string& body)> postLocalBackupInfo;
    std::function<void(const std::string&)> trace;  // daemon trace, flushed
    std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  };

  // GET `url` (HTTPS only) with a 200 answer of at most `maxBytes`; `reason` says why not.
  static std::optional<std::string> fetchOverHTTPS(const std::string& url, std::size_t maxBytes, std::string* reason);

  PeriodicCheck() = default;
  explicit PeriodicCheck(Environment env) : env_(std::move(env)) {}

  // PeriodicCheckService
  void checkForUpdate(NuberoDaemonController& controller) override;
  void uploadLocalBackupQuota() override;

  // The periodic check against the environment alone.
  void checkForUpdate();
  bool canProceedSilentInstalation() const;
  bool isNuberoApplictionRunning() const;
  void sendUpdateProgress() const;
  void initateDownloadContentCleaner() const;
  void uploadLocalBackupQuotaForUser(const std::optional<std::string>& user, const std::string& profile) override;
  // The folder-size answer ("fileSize": bytes as decimal text) of user and profile; a failure is ignored.
  void FolderSizeCalculationDidFinishSuccessfully(const std::string& user, const std::string& profile,
                                                  const platform::Value& output);

  // Whether the installer at `path` may run: root's, not writable by others, a plain file with
  // one name, its bytes matching one of `digests`. On success `bytes` holds what was checked.
  static bool verifiedInstaller(const std::string& path, const std::vector<std::string>& digests, std::string* bytes,
                                std::string* reason);

 private:
  void installUpdate(const std::string& root, bool silent, const std::string& account);
  // The checked setup kept in the private folder: its path, or none (traced, monitor told).
  std::optional<std::string> keepVerifiedSetup(const std::string& setupName);
  void sendUpdateFailed() const;
  std::optional<std::string> homeOf(const std::string& profile) const;
  void trace(const std::string& line) const;

  Environment env_;
};
