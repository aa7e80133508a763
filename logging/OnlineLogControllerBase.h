#pragma once
// What the daemon-wide session-log controller (OnlineLogController) and the per-operation one
// (ClientOnlineLogController) share: the account and server fields, the session text file, the
// day's record file, the staging of an upload and the upload itself (one engine run through
// EngineUploadWrapper on a thread of its own).
//
// Concurrency: the operations that change the staging fields are serialised per controller.
// Uploads into one upload folder run one at a time (each writes the folder's list file just
// before its engine run), so concurrent flows never upload each other's lists. The destructor
// waits for the controller's running uploads.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/text/AtomicText.h"
#include "logging/LogFileWriter.h"
#include "logging/StateUpdater.h"
#include "platform/Value.h"

class OnlineLogControllerBase : public StateUpdater {
 public:
  // Keys of the upload description handed to the upload thread.
  static constexpr const char* kUploadListFileKey = "Seesion file";
  static constexpr const char* kUploadServerPathKey = "Server Path";
  static constexpr const char* kUploadRelativePathKey = "Relative Path";
  // The list file's name in the upload folder.
  static constexpr const char* kListFileName = "BAckup_01.txt";

  ~OnlineLogControllerBase() override;
  OnlineLogControllerBase(const OnlineLogControllerBase&) = delete;
  OnlineLogControllerBase& operator=(const OnlineLogControllerBase&) = delete;

  // Fields (copied in and out).
  std::string UserName() const { return userName_.get(); }
  void setUserName(std::string v) { userName_.set(std::move(v)); }
  std::string Password() const { return password_.get(); }
  void setPassword(std::string v) { password_.set(std::move(v)); }
  std::string ServerIP() const { return serverIP_.get(); }
  void setServerIP(std::string v) { serverIP_.set(std::move(v)); }
  std::string newServerIP() const { return newServerIP_.get(); }
  void setNewServerIP(std::string v) { newServerIP_.set(std::move(v)); }
  std::string Port() const { return port_.get(); }
  void setPort(std::string v) { port_.set(std::move(v)); }
  std::string executerPath() const { return executerPath_.get(); }
  void setExecuterPath(std::string v) { executerPath_.set(std::move(v)); }
  bool isQarnUser() const { return isQarnUser_; }
  void setIsQarnUser(bool v) { isQarnUser_ = v; }
  bool isDefaultKey() const { return isDefaultKey_; }
  void setIsDefaultKey(bool v) { isDefaultKey_ = v; }
  // An rsync account whose transfers go through the TLS tunnel: the upload opens one too.
  bool isSSL() const { return isSSL_; }
  void setIsSSL(bool v) { isSSL_ = v; }
  std::string privateKeyPath() const { return privateKeyPath_.get(); }
  // The key itself in its stored form; the upload hands it to the engine in an owner-only file.
  void setPrivateKeyPath(std::string v) { privateKeyPath_.set(std::move(v)); }
  std::string profileName() const { return profileName_.get(); }
  void setProfileName(std::string v) { profileName_.set(std::move(v)); }
  std::string SessionPath() const { return sessionPath_.get(); }
  void setSessionPath(std::string v) { sessionPath_.set(std::move(v)); }
  // "" until the first line of a session is written.
  std::string OperationSessionFile() const { return operationSessionFile_.get(); }
  void setOperationSessionFile(std::string v) { operationSessionFile_.set(std::move(v)); }
  std::string operationStartTime() const { return operationStartTime_.get(); }
  void setOperationStartTime(std::string v) { operationStartTime_.set(std::move(v)); }
  std::string operationStatus() const { return operationStatus_.get(); }
  void setOperationStatus(std::string v) { operationStatus_.set(std::move(v)); }
  bool isCDP() const { return isCDP_; }
  void setIsCDP(bool v) { isCDP_ = v; }
  std::string cdpcompllog() const { return cdpcompllog_.get(); }
  void setCdpcompllog(std::string v) { cdpcompllog_.set(std::move(v)); }
  std::string TempSessionFilelocation() const { return tempSessionFilelocation_.get(); }
  std::string BackupFileLocation() const { return backupFileLocation_.get(); }
  std::string ServerPath() const { return serverPath_.get(); }
  int state() const { return state_; }
  int attemptCount() const { return attempts_; }

  // The name of the day's record file in `folder`; removes the folder's files of other days.
  std::string SessionFile(const std::string& folder);
  // One line of the session text file, which is created on the first line. Result 0.
  int AppendOperationMessage(const std::string& message);
  // Appends `record` (when given) to the day's record file in `folder`, stages the day's
  // records and the session text and starts their upload into `serverPath`. Result 0.
  int AppendMessageSessionUpload(const std::optional<std::string>& record, const std::string& folder,
                                 const std::string& serverPath);
  // Runs one upload described by the three keys above, on the calling thread.
  void backupSessionFile(const platform::Value& description);
  // Sets the state; 1 also removes the staging folder of the last prepared upload.
  void OperationState(int state) override;

  // Blocks until the uploads this controller started have ended.
  void waitForUploads();

 protected:
  explicit OnlineLogControllerBase(bool perOperation);

  // The backup summary post behind sendDashboardInfoforUser: false, with `proxyFailureTrace` in the
  // daemon trace, when the proxy gate refuses; otherwise the post's result.
  static bool postDashboardInfo(const char* proxyFailureTrace, const std::string& user, const std::string& password,
                                long deviceType, const std::string& backupStatus, long backupType,
                                const std::string& backupQuota, const std::string& backupDate,
                                const std::string& deviceName, std::int64_t fileCount, std::int64_t successCount,
                                std::int64_t failureCount, std::int64_t existingCount);

  // The line written for one message.
  virtual std::string sessionLine(const std::string& message) const = 0;
  // True when uploads are to be skipped (the staging folder stays).
  virtual bool skipsUpload() const { return false; }
  // Per-operation: moves kept failed uploads of `uploadFolder` into the staging tree and
  // returns their list lines. Shared: nothing.
  virtual std::string stageFailedUploads(const std::string& /*uploadFolder*/, const std::string& /*staging*/,
                                         const std::string& /*machine*/) {
    return "";
  }
  // After the engine run (`ran`: an engine run took place).
  virtual void afterUpload(const std::string& /*uploadFolder*/, const std::string& /*staging*/,
                           const std::string& /*machine*/, bool /*ran*/) {}
  // Before the engine run.
  virtual void beforeUpload() {}

  // Held while the session text file or the staging fields change.
  std::unique_lock<std::mutex> stagingGuard() const { return std::unique_lock(stagingLock_); }

  // Local date texts of the session files, taken once per use.
  struct Stamp {
    std::string dashedDate;  // "%m-%d-%Y"
    std::string date;        // "%m%d%Y"
    std::string time;        // "%m%d%Y%H%M%S"
  };
  static Stamp now();

 private:
  struct UploadJob;
  void runUpload(const UploadJob& job);
  void startUpload(UploadJob job);
  std::string stagingFolderFor(const std::string& folder, const Stamp& stamp) const;

  const bool perOperation_;
  mutable std::mutex stagingLock_;  // serialises the operations that change the staging fields

  AtomicText userName_, password_, serverIP_, newServerIP_, port_, executerPath_, privateKeyPath_, profileName_,
      sessionPath_, operationSessionFile_, operationStartTime_, operationStatus_, cdpcompllog_,
      tempSessionFilelocation_, backupFileLocation_, serverPath_;
  // The session text file, kept open between its lines while its name still leads to it (under
  // stagingLock_): a backup writes a line for every file.
  LogFile sessionText_;
  std::atomic<bool> isQarnUser_{false}, isDefaultKey_{false}, isCDP_{false}, isSSL_{false};
  std::atomic<int> state_{0};
  std::atomic<int> attempts_{0};

  std::mutex uploadsLock_;
  std::condition_variable uploadsDone_;
  int runningUploads_ = 0;
};
