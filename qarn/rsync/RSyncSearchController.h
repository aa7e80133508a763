#pragma once
// Lists one folder of a legacy rsync-protocol account's module before its restore: the engine
// runs as an rsync client in dry-run, recursive listing mode ("-n -r -v -t ... --port=65368
// user@server::halvern<root><key>"), and the listed files that match the search key (wildcards,
// letter case ignored; an empty key keeps every file) go to the delegate in batches.
//
// Every search that starts ends with exactly one of searchDidFinishSuccessfully,
// searchDidFailWithError (error text holding "nbqarn error:" or "error:" in any letter case, or an
// engine that did not end cleanly) and searchDidCancel; nothing is reported after a cancel.
// The password reaches the engine in the child's own environment (RSYNC_PASSWORD), never the
// daemon's. Each search writes its output chunks in a folder of its own below the key table's
// "SearchRefFilePath", removed at its end.
//
// Threads: callbacks come on the engine runner's reading thread; the delegate must outlive the
// controller. The controller may be destroyed from any thread, also inside one of the three end
// callbacks; never inside searchDidStart or searchDidReceiveData. Destroying it while a search
// runs stops the engine and waits for it, without a further callback.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "engine/NBCommandExcecuter.h"
#include "platform/Value.h"

class ClientUser;
class RSyncSearchController;

class RSyncSearchControllerDelegateProtocol {
 public:
  virtual ~RSyncSearchControllerDelegateProtocol() = default;
  virtual void searchDidStart(RSyncSearchController&) = 0;
  // Records {"FileName", "FileSize", "FileModificationDate"} of one output chunk.
  virtual void searchDidReceiveData(const platform::Array&, RSyncSearchController&) {}
  virtual void searchDidFinishSuccessfully(RSyncSearchController&) = 0;
  virtual void searchDidFailWithError(const std::string& error, RSyncSearchController&) = 0;
  virtual void searchDidCancel(RSyncSearchController&) {}
};

// The listed files of legacy listing lines (column option 8) that a restore takes: not ".", no
// folder (trailing "/", type "D", permissions beginning with "d"), none of the service's own
// files, and matching the key. Shared with SearchController's legacy search.
platform::Array legacyListingRecords(const std::vector<std::string>& lines, const std::string& searchKey);

class RSyncSearchController : private NBCommandDelegate {
 public:
  static constexpr const char* kNoOutputFolder = "Reason: Unable to make the search output folder.";
  static constexpr const char* kNotReached = "Reason: Unable to connect to server.";

  explicit RSyncSearchController(std::shared_ptr<ClientUser> user);
  ~RSyncSearchController() override;
  RSyncSearchController(const RSyncSearchController&) = delete;
  RSyncSearchController& operator=(const RSyncSearchController&) = delete;

  void setExecutorPath(const std::string& p) { mNBSExecutorPath = p; }
  void setDelegate(RSyncSearchControllerDelegateProtocol* d) { mDelegateObj = d; }
  void setPathRoot(const std::string& p) { mRootPath = p; }
  void setSearchKey(const std::string& k) { mSearchkey = k; }
  void setParentFolderPath(const std::string& p) { mParentFolder = p; }
  void setSnapshotVersion(const std::string& v) { mSnapshotVersion = v; }
  void setRunningState(bool v);
  // The listing's host and port option: the account's server and the service's plain port unless
  // set (a restore whose transfers go through the local TLS tunnel lists through it too).
  void setServerHostAndPortOption(const std::string& host, const std::string& portOption) {
    serverHost_ = host;
    portOption_ = portOption;
  }
  void setTimings(const EngineRunTimings& t) { mCommandExe->setTimings(t); }

  void startSearch();
  void cancelSearch();

  const std::string& rootPath() const { return mRootPath; }
  const std::string& searchKey() const { return mSearchkey; }
  const std::string& parentFolder() const { return mParentFolder; }
  const std::string& snapshotVersion() const { return mSnapshotVersion; }
  bool isRunning() const;
  bool searchWasCancelled() const { return mSearchWasCancelled.load(); }
  // Every record found so far (emptied when the search ends successfully).
  platform::Array fileList() const;
  // The output folder of the running (or last) search.
  std::string searchFolderPath() const;
  // The engine's arguments of the last search.
  std::vector<std::string> lastArguments() const;

 private:
  void readOutPut(NBCommandExcecuter& runner) override;
  void qarnTaskFinished(NBCommandExcecuter& runner) override;
  void readChunks();
  void report(const platform::Array& records);
  // Exactly one end per search: false when the search had ended already.
  bool claimEnd();
  void fail(const std::string& error);
  void finishRunFolder();

  std::string mNBSExecutorPath;
  RSyncSearchControllerDelegateProtocol* mDelegateObj = nullptr;
  std::unique_ptr<NBCommandExcecuter> mCommandExe;
  std::shared_ptr<ClientUser> mUser;
  std::string mRootPath = "/";
  std::string mSearchkey;
  std::string mParentFolder, mSnapshotVersion;
  std::string serverHost_, portOption_;
  std::atomic<bool> mSearchWasCancelled{false};
  std::atomic<std::thread::id> callbackThread_{};
  std::atomic<bool> destroying_{false};
  mutable std::mutex mutex_;  // the fields below
  bool isRunning_ = false;
  bool ended_ = true;
  std::string mSearchFolderPath;
  platform::Array mFileList;
  std::unordered_set<std::string> delivered_;  // names sent in this search
  std::vector<std::string> lastArguments_;
};
