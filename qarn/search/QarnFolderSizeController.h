#pragma once
// The size of a folder of an account's local backup and the number of files in it, from the
// destination index of that backup ("<listing folder>/<user>.hvenc"), asked on a detached
// thread of its own; the answer goes to the delegate on that thread.
//
// One object serves one query. It keeps itself alive until its answer is given; the delegate is
// not owned (held weakly: a delegate that is gone gets no answer). The setters are for the
// caller's thread before the start.
//
// The engine's answer to a folder-size run of its command runner is taken too: any error text
// ("account is under maintenance" among them) fails the query with that text, so that no error is
// ever reported as a size.

#include <memory>
#include <string>

#include "engine/NBCommandExcecuter.h"
#include "foundation/http/ProxyController.h"
#include "index_db/LocalNBDatabaseWrapper.h"
#include "platform/Value.h"

class QarnFolderSizeController;

class QarnFolderSizeControllerDelegateProtocol {
 public:
  virtual ~QarnFolderSizeControllerDelegateProtocol() = default;
  // {"fileSize", "FileCount", "Status" "Success"} of the index; {"fileSize", "FileCount"} of the
  // engine.
  virtual void FolderSizeCalculationDidFinishSuccessfully(QarnFolderSizeController&, const platform::Value&) {}
  // The index's "ErrorMssg", or the engine's error text.
  virtual void FolderSizeCalculationDidFailWithError(const std::string&, QarnFolderSizeController&) {}
};

class QarnFolderSizeController : public std::enable_shared_from_this<QarnFolderSizeController>,
                                 private DestinationIndexQueryDelegate,
                                 private NBCommandDelegate {
 public:
  QarnFolderSizeController();

  void setProxyObjectWithSettingsFile(const std::string& path);
  void setExecutorPath(const std::string& path) { mNBSExecutorPath = path; }
  void setFilePath(const std::string& path) { mFilePath = path; }
  void setDelegate(const std::shared_ptr<QarnFolderSizeControllerDelegateProtocol>& delegate) { mDelegateObj = delegate; }
  void setUserName(const std::string& user) { userName_ = user; }
  void setProfileName(const std::string& profile) { profileName_ = profile; }
  const std::string& userName() const { return userName_; }
  const std::string& profileName() const { return profileName_; }
  const std::string& filePath() const { return mFilePath; }
  const std::string& executorPath() const { return mNBSExecutorPath; }

  // Starts the query of the index "<folder>/<dbName>.hvenc" and returns at once. An index that is
  // not there is not made: the answer is the failure "LDB cannot be accessed".
  void startLocalFolderSizeCalculation(const std::string& folder, const std::string& dbName);

  // The command runner (not started by this class); its end is answered by qarnTaskFinished, on
  // the runner's thread: the caller keeps the controller until then, and never drops it there.
  NBCommandExcecuter& commandExecuter() { return *mCommandExe; }
  // The answer of a finished folder-size run: its output parsed with the folder-size columns.
  void qarnTaskFinished(NBCommandExcecuter& runner) override;

 private:
  void queryFinishedWithOutput(const platform::Value& output) override;
  void queryFailedWithError(const std::string& error) override;
  void run(const std::string& folder, const std::string& dbName);

  ProxyController mProxyObject = ProxyController::initWithProxySettingFilePath("");
  std::string mNBSExecutorPath;
  std::weak_ptr<QarnFolderSizeControllerDelegateProtocol> mDelegateObj;
  std::unique_ptr<NBCommandExcecuter> mCommandExe;
  std::string mFilePath;
  LocalNBDatabaseWrapper mFileSizeDbQuery;
  std::string userName_;
  std::string profileName_;
};
