#pragma once
// The front controller of one older-style job ("BackupRestore" requests of the desktop
// application): an interactive online backup, a backup to a local disk or Wi-Fi device, or a
// restore. The daemon controller makes it from the request, registers it in the registry under
// its job type and steers it; the job tells its end through the `finished` callback it was made
// with (from any thread).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/accounts/UserDSSeams.h"
#include "platform/Value.h"

// What the request says about the job, as the front controller is set up with it.
struct OlderStyleJobSetup {
  std::string jobType;  // "IntBackup", "IntLocalBackup", "IntRestore", "LocalIntRestore"
  std::string user, profile;
  bool isRemoteStart = false;
  std::string mpcName;

  // Restores.
  bool isVersionRestore = false;
  platform::Value versionRequest;  // the whole request of a version restore
  bool isSearchRestore = false;
  std::optional<bool> isDedupTrashRestore;
  bool isLocalDiskRestore = false;
  bool isWifiDevice = false;
  bool isSnapShot = false;
  std::string snapShotEndDate;
  std::optional<std::string> destDrive;
  bool isFolderVersionRestore = false;
  std::int64_t folderVersion = 0;
  std::optional<std::string> restoreLocation;
  std::vector<std::string> restoreFiles;
  platform::Value restoreFilesSize = platform::Value::array();
  std::optional<std::string> onlineDeviceId, onlineNickName;

  // Backups.
  bool isTimerBackup = false;
  std::string driveName;  // local backups: the destination volume
  bool isFat32 = false;
  bool isLocalBackup() const { return jobType == "IntLocalBackup"; }
};

class OlderStyleJob : public OperationController {
 public:
  // Starts the job; returns once it runs on its own threads.
  virtual void start() = 0;
  virtual bool canStop() const { return true; }
  virtual void stopProcess() = 0;
  virtual void pauseProcess() = 0;
  virtual void resumeProcess() = 0;
  virtual void bandwidthThrottleChange(const platform::Value& /*value*/) {}
  // Why a backup stops.
  virtual void setIsBackupSetChange(bool) {}
  virtual void setIsVerifyNowButtonClicked(bool) {}
  virtual void setIsExcludeModified(bool) {}
  virtual void setIsBackupStoppedDueToTimer(bool) {}
  // A local restore stops because its drive was ejected.
  virtual void setIsDiskEjected(bool) {}
  // What a connecting application is told again.
  virtual bool mBackupPaused() const { return false; }
  virtual bool isRetry() const { return false; }
  // The last pause-state message ({"type", "data", maybe "State"}).
  virtual platform::Value getPauseStateInfo() const { return platform::Value::dictionary(); }
  virtual bool wifiSmallFilesBackupStarted() const { return false; }

  // What a backup reports for the file index, from its engine threads: each finished file's
  // progress record ("filename", "fileSizeInBytes", maybe "version" and "checkSum") with the
  // number of its engine (1 on), and the end of each engine run. Set before start().
  struct FileIndexReports {
    std::function<void(const platform::Value& progress, int engine)> fileFinished;
    std::function<void(int engine)> engineRunEnded;
  };
  virtual void setFileIndexReports(FileIndexReports) {}
};

using OlderStyleJobMaker =
    std::function<std::shared_ptr<OlderStyleJob>(const OlderStyleJobSetup& setup, std::function<void()> finished)>;
