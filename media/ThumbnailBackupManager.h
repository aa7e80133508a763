#pragma once
// The upload of one thumbnail folder: builds "source.txt" from the renditions in the folder and
// runs the engine's one-shot upload with up to five attempts. Runs on the caller's thread (the
// run's own upload thread); fields are set before backupFolder() and not changed during it.

#include <chrono>
#include <string>

#include "platform/Value.h"

class ThumbnailBackupManager;

class ThumbnailBackupHandler {
 public:
  virtual ~ThumbnailBackupHandler() = default;
  virtual void didThumbnailBackupStarted(ThumbnailBackupManager* manager) = 0;
  virtual void didThumbnailBackupFinished(ThumbnailBackupManager* manager) = 0;
};

class ThumbnailBackupManager {
 public:
  static constexpr const char* kBackupSourceFile = "BACKUP_SOURCE_FILE";
  static constexpr const char* kDestinationPath = "DESTINATION_PATH";
  static constexpr const char* kRelativePath = "RELATIVE_PATH";
  static constexpr int kAttempts = 5;

  void SetUserName(std::string v) { mUserName = std::move(v); }
  void SetPassword(std::string v) { mPassword = std::move(v); }
  void SetServerIP(std::string v) { mServerIP = std::move(v); }
  void setNewServerIP(std::string v) { serverIP = std::move(v); }
  void SetPortStr(std::string v) { mPortStr = std::move(v); }
  void SetQarnUser(bool v) { mIsQarnuser = v; }
  bool isQarnUser() const { return mIsQarnuser; }
  void SetDefaultKeyFlag(bool v) { mIsDefaultKey = v; }
  void SetPrivateKeyPath(std::string v) { mPrivateKeyPath = std::move(v); }
  void SetExecutorPath(std::string v) { mExecutorPath = std::move(v); }
  void setSyncFolderPath(std::string v) { mSyncFolderPath = std::move(v); }
  void setDeviceID(std::string v) { deviceID = std::move(v); }
  const std::string& getDeviceID() const { return deviceID; }
  void setBackupDelegate(ThumbnailBackupHandler* d) { thumbnailBackupDelegate = d; }
  void setBackupSuccessStatus(bool v) { mBackupStatus = v; }
  bool isBackupSuccess() const { return mBackupStatus; }
  // The account kind of UserDS::typeOfUser (1 and 2 are dedup accounts).
  void setAccountKind(long kind) { accountKind_ = kind; }
  // Pause between failed attempts (5 seconds).
  void setRetryDelay(std::chrono::milliseconds d) { retryDelay_ = d; }

  // Lists the renditions, uploads them, and tells the delegate it finished (unless an argument is
  // empty, then nothing happens).
  void backupFolder(const std::string& folder, const std::string& destination);
  void backupImageList(const platform::Value& request);
  static bool isDirectory(const std::string& path);

 private:
  std::string mUserName, mPassword, mServerIP, serverIP, mPortStr;
  bool mIsQarnuser = false;
  bool mIsDefaultKey = false;
  std::string mPrivateKeyPath, mExecutorPath, mSyncFolderPath, deviceID;
  bool mBackupStatus = false;
  ThumbnailBackupHandler* thumbnailBackupDelegate = nullptr;
  long accountKind_ = 0;
  std::chrono::milliseconds retryDelay_{std::chrono::seconds(5)};
};
