#pragma once
// One run of the transfer engine that uploads a prepared file list of an online Qarn account
// (thumbnails, extended-attribute lists). A narrow stand-in for the engine's one-shot upload of
// the Qarn managers: build the argument list, run the engine once, answer 0 or -1.
//
// The engine runs through the command runner (which reruns it after network errors); the
// password and the private key reach it in root-only secret files that exist only while it runs,
// never on the command line or in a reversible scramble on disk. One object serves one attempt
// on one thread.

#include <chrono>
#include <string>
#include <vector>

class OneShotEngineUpload {
 public:
  // In the order of the engine run's constructor: executable, user, password, port, storage
  // server, error file, source root (ending in "/"), server path, Qarn account, default key,
  // private key (the key text itself; empty for the default key), backup type (0 online).
  OneShotEngineUpload(std::string executable, std::string userName, std::string password, std::string port,
                      std::string serverAddress, std::string errorFile, std::string sourceRoot,
                      std::string serverPath, bool isQarnUser, bool isDefaultKey, std::string privateKey,
                      int backupType);

  void setNewServerIP(std::string address) { newServerIP_ = std::move(address); }
  void setNickName(std::string nick) { nickName_ = std::move(nick); }
  void setDeviceID(std::string id) { deviceID_ = std::move(id); }
  void setThumbnailUploadFlag(bool on) { thumbnail_ = on; }
  void setUploadLogFlag(bool on) { uploadLog_ = on; }

  // Runs the engine over `listFile`; 0 when its last run reported no error (standard error and
  // the error log both empty), -1 otherwise. `errorText()` then holds what it reported.
  int BackupData(const std::string& listFile, const std::string& serverPath);
  const std::string& errorText() const { return errorText_; }

  // The argument list with the given secret-file options.
  std::vector<std::string> arguments(const std::string& listFile, const std::string& passwordOption,
                                     const std::string& keyOption) const;

 private:
  std::string executable_, userName_, password_, port_, serverAddress_, errorFile_, sourceRoot_, serverPath_;
  bool isQarnUser_, isDefaultKey_;
  std::string privateKey_;
  int backupType_;
  std::string newServerIP_, nickName_, deviceID_;
  bool thumbnail_ = false;
  bool uploadLog_ = true;
  std::string errorText_;
};
