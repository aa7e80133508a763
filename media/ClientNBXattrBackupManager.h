#pragma once
// The extended-attribute lists of a Time Machine database folder ("Backups.backupdb"): one
// property list per machine folder, holding the attributes of the folder and of its direct
// children, and their upload with the engine's one-shot upload on a detached thread.
//
// The owner fills the fields before the first backupFile() and leaves them alone while uploads
// run; storeXattributesForTimeMachine() runs on the caller's thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/Value.h"

class UserDS;

class ClientNBXattrBackupManager : public std::enable_shared_from_this<ClientNBXattrBackupManager> {
 public:
  static std::shared_ptr<ClientNBXattrBackupManager> init(UserDS* registry = nullptr);

  void setMUserName(std::string v) { mUserName = std::move(v); }
  void setMPassword(std::string v) { mPassword = std::move(v); }
  void setMServerIP(std::string v) { mServerIP = std::move(v); }
  void setNewServerIP(std::string v) { serverIP = std::move(v); }
  const std::string& newServerIP() const { return serverIP; }
  void setMPortStr(std::string v) { mPortStr = std::move(v); }
  void SetQarnUser(bool v) { mIsQarnuser = v; }
  bool isQarnUser() const { return mIsQarnuser; }
  void SetDefaultKeyFlag(bool v) { mIsDefaultKey = v; }
  bool isDefaultKey() const { return mIsDefaultKey; }
  // The private key the engine run receives (in a file of the run's own).
  void SetPrivateKeyPath(std::string v) { mPrivateKeyPath = std::move(v); }
  void SetExecutorPath(std::string v) { mExecutorPath = std::move(v); }
  const std::string& exePath() const { return mExecutorPath; }
  void setMIsLocalBackup(bool v) { mIsLocalBackup = v; }
  // The desktop account whose drive a local upload writes to.
  void setLocalAccount(std::string v) { localAccount_ = std::move(v); }
  bool isLocalBackup() const { return mIsLocalBackup; }
  void setDeviceID(std::string v) { deviceID = std::move(v); }

  // Writes "<output>/.__<item>.nbxlist" for every item of the database folder.
  void storeXattributesForTimeMachine(const std::string& database, const std::string& output);
  // Writes the upload list and starts the upload on a detached thread.
  void backupFile(const std::string& output, const std::string& serverPath);
  // The upload with up to five attempts; true when one of them succeeded.
  bool backupXattributeList(const platform::Value& request);

  // The nick name of an upload to `destination` for the account kind.
  static std::string nickNameFor(long kind, const std::string& destination);
  // Called with the outcome when an upload thread ends (tests wait on it).
  void setUploadFinishedObserver(std::function<void(bool)> f) { observer_ = std::move(f); }

 private:
  explicit ClientNBXattrBackupManager(UserDS* registry) : registry_(registry) {}

  UserDS* registry_;
  std::string mUserName, mPassword, mServerIP, serverIP, mPortStr;
  bool mIsQarnuser = false;
  bool mIsDefaultKey = false;
  std::string mPrivateKeyPath, mExecutorPath;
  bool mIsLocalBackup = false;
  std::string localAccount_;
  std::string deviceID;
  std::function<void(bool)> observer_;
};
