#pragma once
// The engine upload wrapper of the operation-manager subsystem: one synchronous transfer-engine
// run that uploads the files named in a list file. The session-log uploads call it through this
// interface; the subsystem that owns the wrapper registers its factory at start-up.

#include <functional>
#include <memory>
#include <string>

class StateUpdater;

// What one upload run is prepared with.
struct EngineUploadSettings {
  std::string executablePath;  // the transfer engine
  std::string userName;
  std::string password;
  std::string portOption;      // "--port=<port>"
  std::string serverIP;        // storage-server address
  std::string errorFile;       // the engine's error file
  std::string backupSetPath;   // local folder the listed paths are relative to
  std::string serverPath;      // server folder
  bool isSSL = false;
  bool isQarnUser = false;
  bool isDefaultKey = false;
  std::string privateKeyPath;  // an owner-only file holding the key
  std::string privateKey;      // or the key itself: the upload writes it to an owner-only file of its own
  bool isLocalBackup = false;
  std::string localAccount;    // a local upload's desktop account, whose drive it writes to
  bool uploadLog = true;       // "--backup-log"
  bool thumbnail = false;      // "--thumbnail"
  std::string nickName;        // with deviceID: the computer folder of a dedup account
  std::string deviceID;
};

class EngineUploadWrapper {
 public:
  virtual ~EngineUploadWrapper() = default;
  // Not owned; must outlive the run.
  virtual void SetDelegate(StateUpdater* delegate) = 0;
  // The address the engine is to use instead of the prepared one (ignored when empty).
  virtual void setNewServerIP(const std::string& address) = 0;
  // Runs the engine to upload the files of `listFile` into `serverPath`; 0 when it ended without
  // an error, -1 when it reported one or a run of this wrapper is already going on. Reports to
  // the delegate before returning.
  virtual int BackupData(const std::string& listFile, const std::string& serverPath) = 0;
};

using EngineUploadFactory = std::function<std::unique_ptr<EngineUploadWrapper>(const EngineUploadSettings&)>;

// The factory the uploads use; empty until the owning subsystem registers one, and then an
// upload fails as if the engine had reported an error.
void setEngineUploadFactory(EngineUploadFactory factory);
std::unique_ptr<EngineUploadWrapper> makeEngineUploadWrapper(const EngineUploadSettings& settings);
