#pragma once
// One synchronous transfer-engine run that uploads the files named in a prepared list: session
// logs, extended-attribute lists, thumbnails and image metadata, for Qarn accounts (online or to
// a local backup drive) and rsync-protocol accounts. The run goes through NBCommandExcecuter.
//
// One object serves one BackupData() call at a time and is used by one thread; the callers make
// a new one per attempt. BackupData() blocks until the engine has ended.
//
// Secrets: the account password and the key (the caller's, or one made from the account's key
// file) reach the engine only as owner-only files below the key table's "EngineSecretsFolder"
// (removed after the run); an rsync account's password too, through rsync's own "--password-file=".
// When the proxy option carries a password, the whole option set goes in an owner-only
// "--utf8-cmd=" file instead of the command line.
//
// An rsync account with SSL on (the run's SSL flag) reaches its server only through a verified
// TLS tunnel: the upload opens one of its own on a free loopback port for the run and ends it
// after; its configuration lies in the run's owner-only secrets folder.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/NBCommandExcecuter.h"
#include "logging/EngineUploadWrapper.h"
#include "platform/FileIO.h"
#include "platform/Value.h"

class EngineSecretFiles;
class StateUpdater;

class StunnelTunnel;

class Backup : public EngineUploadWrapper, private NBCommandDelegate {
 public:
  // Names of the account's key file in its user folder below "ApplicationRootFolderPath".
  static constexpr const char* kOwnKeyFileName = "Z3G7A7H5C3I6J8Q7VAHR";
  static constexpr const char* kDefaultKeyFileName = "W9U5T8W6D3X3T9E2";

  // Receives the records of a local upload's transferred files, as addBackedUpFile takes them.
  using LocalIndexRecorder = std::function<void(const std::string& user, const std::vector<platform::Value>& records)>;
  // The local index of later subsystems; until one is set the records are traced as not kept.
  static void setLocalIndexRecorder(LocalIndexRecorder recorder);

  // initWith: upload-log flag YES, thumbnail flag NO.
  Backup(std::string executorPath, std::string userName, std::string password, std::string port,
         std::string serverIP, std::string errorFiles, std::string backupSetPath, std::string serverPath, bool isSSL,
         bool isQarnUser, bool isDefaultKey, std::string privateKeyPath, bool isLocalBackup);
  // The flags, nick name and device ID as the settings give them.
  explicit Backup(const EngineUploadSettings& settings);
  ~Backup() override;
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  // An empty path is replaced by a new key session file of the user.
  void SetPrivateKeyPath(const std::string& path);
  // The key itself, written to an owner-only file for each run (in place of the key path).
  void setPrivateKey(std::string key) { mPrivateKey = std::move(key); }
  void SetDelegate(StateUpdater* delegate) override { mDelegate = delegate; }
  void setNewServerIP(const std::string& address) override { newServerIP = address; }
  void setUploadLogFlag(bool v) { uploadFlag = v; }
  void setThumbnailUploadFlag(bool v) { mIsThumbnail = v; }
  void setNickName(std::string v) { nickName = std::move(v); }
  void setDeviceID(std::string v) { deviceID = std::move(v); }
  void setMIsLocalBackup(bool v) { mIsLocalBackup = v; }
  // The desktop account a local upload works for: it writes only onto a drive that account may use.
  void setLocalAccount(std::string v) { mLocalAccount = std::move(v); }
  void setMPCName(std::string v) { mpcName = std::move(v); }

  const std::string& MPCName() const { return mpcName; }
  const std::string& privateKeyPath() const { return mPrivateKeyPath; }
  const std::string& tmpOriginPath() const { return TMpOriginPath; }
  bool uploadLogFlag() const { return uploadFlag; }
  bool thumbnailUploadFlag() const { return mIsThumbnail; }

  // 0 when the engine reported no error; -1 when it did, when the run could not be prepared, or
  // when a previous run of this object still goes.
  int BackupData(const std::string& listFile, const std::string& serverPath) override;

  // The argument set of an upload of `listFile` into `serverPath` (after the executable), with
  // the secret files it names written. Empty, with `error` set, when it cannot be formed.
  std::vector<std::string> argumentsFor(const std::string& listFile, const std::string& serverPath,
                                        std::string* error = nullptr);

  // A new owner-only file holding the user's unscrambled key; "" for an rsync account or when
  // the key file cannot be read.
  std::string pvtKeySessionFileForUser(const std::string& user);
  void deletePvtKeySessionFile(const std::string& path);

  // The records of a local upload's output: the first line is not a file; "totalFileCount" is
  // the number of lines after it.
  std::vector<platform::Value> parseServerOutput(const std::string& output) const;

  // Makes this the engine upload the session-log uploaders use.
  static void registerAsEngineUpload();

 private:
  // Why a local upload may not write to `portable` ("" when it may): not a mounted drive (never
  // "/"), or one the account itself may not use.
  std::string localDestinationRefusal(const std::string& portable) const;
  // Ends a call whose engine did not start: its files go, the delegate hears why; -1.
  int notRun(const std::string& why);
  int RunNBQarnCommand(std::vector<std::string> arguments);
  void parseServerOutputAndUpdateDB(const std::string& output);
  std::string keyFolder() const;
  EngineSecretFiles* secrets(std::string* error);
  // "--pvt-key=<file>"; "" with `error` set when the key file cannot be written.
  std::string keyOption(EngineSecretFiles& files, std::string* error);

  std::unique_ptr<NBCommandExcecuter> mCommand;
  platform::fileio::UniqueFd heldDestination_;  // a local upload's drive folder, for its run
  std::string mHalvernExecutorPath;
  std::string mUserName;
  std::string mPassword;
  std::string mPort;
  std::string mServerIP;
  std::string newServerIP;
  std::string mErrorFiles;
  std::string mBackupSetPath;
  std::string mServerPath;
  bool mIsUseSSL = false;
  bool mIsQarnuser = false;
  bool mIsDefaultKey = false;
  std::string mPrivateKeyPath;
  std::string mPrivateKey;
  bool uploadFlag = true;
  bool mIsThumbnail = false;
  bool mIsLocalBackup = false;
  std::string mLocalAccount;
  StateUpdater* mDelegate = nullptr;
  std::string mpcName;
  std::string TMpOriginPath;
  std::string nickName;
  std::string deviceID;

  // The upload's TLS tunnel (rsync accounts with SSL on); its port, 0 when it could not start.
  std::uint16_t openTunnel(EngineSecretFiles& files, std::string* error);
  void closeTunnel();

  std::unique_ptr<EngineSecretFiles> secretFiles_;
  std::unique_ptr<StunnelTunnel> tunnel_;  // before secretFiles_ goes, its configuration with it
  std::vector<std::string> ownKeyFiles_;  // key session files this object made (the caller's are kept)
};
