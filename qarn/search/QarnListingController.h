#pragma once
// Answers one tree-view request of the web dashboard for a local restore: the direct children
// (folders and files) of one folder of the account's backup, as the destination index of the
// local backup records them, handed to the requester as one text: item lines on a polling
// channel ("<item type="d|f" name="..."/>\n", names XML-escaped), a JSON array of
// {"type", "name"} on a websocket channel, "ERROR" when the index gave no record list, "###"
// when the index could not be opened or queried. The engine is not started.
//
// One controller serves one request. startListing returns at once; the query and the answer run
// on a thread of the controller's own, which keeps the controller alive until it has answered.
// The delegate is not owned (held weakly: a requester that has gone gets no answer).
//
// requestFolderListing is the requester of the remote-management channels: it makes the
// controller, waits for the answer at most the given time, and turns "###" and a time-out into
// "ERROR".

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/NBCommandExcecuter.h"
#include "foundation/settings/NBSupportFileManager.h"
#include "foundation/http/ProxyController.h"
#include "index_db/LocalNBDatabaseWrapper.h"
#include "platform/Value.h"

class QarnListingControllerDelegate {
 public:
  virtual ~QarnListingControllerDelegate() = default;
  virtual std::string profileName() const = 0;
  virtual bool shouldFollowPollingFlow() const = 0;
  virtual void setListingResponseString(const std::string& answer) = 0;
};

class QarnListingController : public std::enable_shared_from_this<QarnListingController>,
                              private DestinationIndexQueryDelegate {
 public:
  static constexpr const char* kNoRecords = "ERROR";
  static constexpr const char* kIndexFailed = "###";

  QarnListingController();
  ~QarnListingController() override;
  QarnListingController(const QarnListingController&) = delete;
  QarnListingController& operator=(const QarnListingController&) = delete;

  void setDelegate(const std::shared_ptr<QarnListingControllerDelegate>& d) { mDelegateObj = d; }
  void setExecutorPath(const std::string& p) { mNBSExecutorPath = p; }
  void setProxyObjectWithSettingsFile(const std::string& path);
  void setPathRoot(const std::string& p) { mRootPath = p; }
  // The operation's application-file table: its account user and destination drive.
  void setSupportFileManager(const NBSupportFileManager& m) { supportFileManager_ = m; }
  const NBSupportFileManager& supportFileManager() const { return supportFileManager_; }

  // Starts the listing (the flag is ignored) and returns at once. The controller must be owned by
  // a shared_ptr.
  void startListing(bool);
  // Listings whose query still runs (one given up by its requester included).
  static int runningListings();
  // Stops the command runner when it runs.
  void cancelListing();

  // Every "//" made "/", then one leading and one trailing "/" dropped.
  static std::string removeLeadTrailSlash(const std::string& path);
  // The answer text of index records, in record order.
  static std::string answerForRecords(const platform::Array& records, bool polling);

  platform::Array fileList() const;
  const std::string& rootPath() const { return mRootPath; }
  bool isRunning() const { return isRunning_.load(); }
  void setRunningState(bool v) { isRunning_ = v; }
  bool mIsListingInProgress() const { return mIsListingInProgress_.load(); }
  void setMIsListingInProgress(bool v) { mIsListingInProgress_ = v; }
  void setIsListingRunning(bool v) { mIsListingInProgress_ = v; }

  // The requester: the answer for one request, "ERROR" when none came within `wait`.
  struct Request {
    std::string profileName;
    std::string folder;  // the request's "name"; "root" for the top
    bool pollingFlow = true;
    NBSupportFileManager supportFiles;  // account user and destination drive set
    std::string executorPath;
    std::string proxySettingsFile;
  };
  static std::string requestFolderListing(const Request& request, std::chrono::milliseconds wait);
  // How long a remote-management channel waits for a listing.
  static constexpr std::chrono::seconds kDashboardWait{60};
  // A request as the dashboard sends it: the profile's destination drive (application file 7),
  // proxy settings and engine of the account.
  static std::string answerDashboardRequest(const std::string& profileName, const std::string& userName,
                                            const std::string& folder, bool pollingFlow,
                                            std::chrono::milliseconds wait);
  // The controller's own answer ("###" included), or none when it did not come within `wait`.
  static std::optional<std::string> waitForFolderListing(const Request& request, std::chrono::milliseconds wait);

 private:
  void queryFinishedWithOutput(const platform::Value& output) override;
  void queryFailedWithError(const std::string& error) override;
  void run(std::shared_ptr<QarnListingControllerDelegate> delegate);
  void answer(const std::string& text);

  NBSupportFileManager supportFileManager_;
  ProxyController mProxyObject = ProxyController::initWithProxySettingFilePath("");
  std::string mNBSExecutorPath;
  std::weak_ptr<QarnListingControllerDelegate> mDelegateObj;
  NBCommandExcecuter mCommandExe;
  mutable std::mutex mutex_;  // mFileList
  platform::Array mFileList;
  std::atomic<bool> isRunning_{false};
  std::string mRootPath;
  std::unique_ptr<LocalNBDatabaseWrapper> fileListDbQuery;
  std::atomic<bool> mIsListingInProgress_{false};
  bool pollingFlow_ = true;  // the delegate's answer, asked once at the start
};
