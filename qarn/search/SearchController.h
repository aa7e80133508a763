#pragma once
// Finds the files of an account for a restore: the files below a folder, the files whose names
// match a key, or a folder's files at a folder version. Three ways, chosen by the caller:
//  - startSearch: the transfer engine's search run (Qarn accounts; legacy rsync-protocol accounts
//    list their module and filter by the key as a pattern);
//  - startLocalSearch: the destination index of a local-disk or Wi-Fi-device backup, by opType
//    (0 key search, 1 folder contents or folder version, 2 one path);
//  - startSearchForFiles: the same index asked for the stored copies of a list of paths.
//
// Every search that starts ends with exactly one of searchDidFinishSuccessfully,
// searchDidFailWithError and searchDidCancel, after searchDidStart and any number of
// searchDidReceiveData; no data comes after the end or after a cancel. An engine search succeeds
// only when the engine ended cleanly without one of the account-fatal phrases; a local search
// whose index cannot be read, or whose destination is not mounted, fails.
//
// A file is sent once per search, also when the runner ran the engine again after a network error.
// Each engine search has an output folder of its own below the key table's "SearchRefFilePath",
// removed at its end, so searches running at once never share files. Secrets reach the engine
// as owner-only files (Qarn) or in the child's own environment (legacy RSYNC_PASSWORD).
//
// Threads: callbacks come on the engine runner's reading thread or on the index query thread;
// the delegate must accept them there and must outlive the controller. The controller may be
// destroyed from any thread, also inside one of the three end callbacks (then its threads are
// left to finish on their own); never inside searchDidStart or searchDidReceiveData. Destroying
// it while a search runs stops the engine and, off the callback threads, waits for its threads,
// without a further callback.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "engine/NBCommandExcecuter.h"
#include "index_db/LocalNBDatabaseWrapper.h"
#include "platform/Value.h"

class ClientUser;
class EngineSecretFiles;
class NBSupportFileManager;
class ProxyController;
class SearchController;

class SearchControllerDelegateProtocol {
 public:
  virtual ~SearchControllerDelegateProtocol() = default;

  virtual void searchDidStart(SearchController&) = 0;
  // One batch of file records (see SearchController's record keys); may be empty.
  virtual void searchDidReceiveData(const platform::Array& records, SearchController&) = 0;
  virtual void searchDidFinishSuccessfully(SearchController&) = 0;
  virtual void searchDidFailWithError(const std::string& error, SearchController&) = 0;
  virtual void searchDidRetry() {}
  virtual void searchDidCancel(SearchController&) = 0;

  // Queries of the search. deviceId: the account's device id (dedup accounts). isSnapShot: record
  // names carry the version ("<name>_HVVER00<version>").
  virtual std::string deviceId() const { return {}; }
  virtual bool isSnapShot() const { return false; }
  virtual std::string snapShotEndDate() const { return {}; }
  // What the delegate's own front controller says of the restore; they choose the engine's
  // option set of a dedup account (trash restore, snapshot restore).
  virtual bool delegateIsDedupTrashRestore() const { return false; }
  virtual bool delegateIsSnapShot() const { return false; }
  // Told YES when a local search's index could not be opened or queried (before the failure).
  virtual void setMIsDBConnectionFailed(bool) {}
  // A Qarn manager's cancel stops the engine with stopProcessForRestore, any other with stopProcess.
  virtual bool isQarnOperationManager() const { return false; }
};

class SearchController : private NBCommandDelegate, private DestinationIndexQueryDelegate {
 public:
  // Failure texts of the controller's own.
  static constexpr const char* kDriveMissing =
      "Restore failed since the selected disk for local restore was ejected. Kindly load the disk again to continue restore.";
  static constexpr const char* kIndexUnreadable = "Reason: Unable to read the backup index of the selected disk.";
  static constexpr const char* kNoOutputFolder = "Reason: Unable to make the search output folder.";
  static constexpr const char* kNoSecretFiles = "Reason: Unable to write the search credentials.";
  static constexpr const char* kNotReached = "Reason: Unable to connect to server.";

  // init: a Qarn account without a user (set one before a search).
  SearchController();
  // initForUser: a Qarn account.
  explicit SearchController(std::shared_ptr<ClientUser> user);
  // initWithQarnAccount:andUser: Qarn or legacy rsync-protocol account.
  SearchController(bool isQarn, std::shared_ptr<ClientUser> user);
  ~SearchController() override;
  SearchController(const SearchController&) = delete;
  SearchController& operator=(const SearchController&) = delete;

  // ---- configuration, before a search ----
  void setDelegate(SearchControllerDelegateProtocol* d) { mDelegateObj = d; }
  void setMDelegateObj(SearchControllerDelegateProtocol* d) { mDelegateObj = d; }
  void setUser(std::shared_ptr<ClientUser> user) { mUser = std::move(user); }
  void setExecutorPath(const std::string& p) { mNBSExecutorPath = p; }
  // The caller's proxy, or one read from a proxy settings file.
  void setProxyDetails(const ProxyController& proxy);
  void setProxyObjectWithSettingsFile(const std::string& path);
  // Gives the destination drive (application file 77's folder) of local searches; not owned.
  void setMNBSupportFileManger(const NBSupportFileManager* m) { mNBSupportFileManger = m; }
  void setPathRoot(const std::string& p) { mRootPath = p; }
  void setSearchKey(const std::string& k) { mSearchkey = k; }
  void setMSearchInTrash(bool v) { mSearchInTrash = v; }
  void setParentFolderPath(const std::string& p) { mParentFolder = p; }
  void setSnapshotVersion(const std::string& v) { mSnapshotVersion = v; }
  void setIsFolderVersionRestore(bool v) { isFolderVersionRestore = v; }
  void setFolderVersion(std::int64_t v) { folderVersion_ = v; }
  void setOpType(std::int32_t t) { opType_ = t; }
  void setMIsLocalSearch(bool v) { mIsLocalSearch = v; }
  // The engine runner's retry pauses (tests shorten them).
  void setTimings(const EngineRunTimings& t) { mCommandExe->setTimings(t); }

  // ---- searches ----
  void startSearch();
  void startLocalSearch();
  void startSearchForFiles(const std::vector<std::string>& paths);
  void cancelSearch();
  void closeFileSearchDBQuery();

  // ---- state ----
  std::uint64_t FileCount() const { return fileCount_.load(); }
  const std::string& rootPath() const { return mRootPath; }
  std::shared_ptr<ClientUser> user() const { return mUser; }
  // Records of the legacy search so far (emptied when it ends successfully).
  platform::Array fileList() const;
  std::int32_t opType() const { return opType_; }
  bool searchWasCancelled() const { return mSearchWasCancelled.load(); }
  bool isRunning() const;
  // A local search whose running state the caller cleared ends as cancelled when its rows come.
  void setRunningState(bool v);
  std::int64_t folderVersion() const { return folderVersion_; }
  bool isFolderVersionRestoreSet() const { return isFolderVersionRestore; }
  const std::string& snapshotVersion() const { return mSnapshotVersion; }
  const std::string& parentFolder() const { return mParentFolder; }
  bool mIsLocalSearchSet() const { return mIsLocalSearch; }
  // The output folder of the running (or last) engine search.
  std::string searchFolderPath() const;
  const NBSupportFileManager* nbSupportFileManager() const { return mNBSupportFileManger; }
  bool isQarnAccount() const { return isQarn; }
  // The engine's option list of the last engine search (secrets stand there as file paths).
  std::vector<std::string> lastArguments() const;

  // ---- parsing, public for tests ----
  // Qarn search lines (column option 1 or attribute lines): file records, folders dropped.
  platform::Array parseSearchOutput(const std::vector<std::string>& lines) const;
  // Legacy listing lines (column option 8): the files that match the key.
  platform::Array searchFileInOutput(const std::vector<std::string>& lines) const;
  // One of the phrases that fail a search, in the engine's own words (never inside a quoted name):
  // "nbqarn error:" in the error text, or a device or key phrase anywhere in the run's text.
  static bool containsSearchFailurePhrase(const std::string& errorText, const std::string& allText);

 private:
  // NBCommandDelegate
  void readOutPut(NBCommandExcecuter& runner) override;
  void qarnTaskFinished(NBCommandExcecuter& runner) override;
  // DestinationIndexQueryDelegate
  void queryFinishedWithOutput(const platform::Value& output) override;
  void queryFailedWithError(const std::string& error) override;

  std::vector<std::string> buildArguments();
  // False (with nothing changed) while a search of this controller has not ended.
  bool beginSearch();
  void readChunks();
  platform::Array legacyRecords(const std::vector<std::string>& lines);
  // The engine's records whose names this search has not sent yet.
  platform::Array notSentBefore(const platform::Array& records);
  void deliver(const platform::Array& records);
  // Exactly one end per search: false when the search had ended already.
  bool claimEnd();
  void endWithFailure(const std::string& error);
  void endWithCancel();
  void endWithSuccess();
  void finishRunFolder();
  std::string localIndexFolder(bool dedup) const;
  void runLocalQuery(bool dedup, std::function<void(LocalNBDatabaseWrapper&)> query);

  // Configuration.
  std::unique_ptr<ProxyController> mProxyObject;
  std::string mNBSExecutorPath;
  SearchControllerDelegateProtocol* mDelegateObj = nullptr;
  std::shared_ptr<ClientUser> mUser;
  const NBSupportFileManager* mNBSupportFileManger = nullptr;
  std::string mRootPath = "/";
  std::string mSearchkey;
  bool mSearchInTrash = false;
  bool isQarn = true;
  std::string mParentFolder, mSnapshotVersion;
  bool isFolderVersionRestore = false;
  std::int64_t folderVersion_ = 0;
  std::int32_t opType_ = 0;
  bool mIsLocalSearch = false;

  // Run state.
  std::unique_ptr<NBCommandExcecuter> mCommandExe;
  std::unique_ptr<EngineSecretFiles> secrets_;
  std::shared_ptr<LocalNBDatabaseWrapper> mFileSearchDbQuery;  // shared with its query thread
  std::thread queryThread_;
  std::atomic<std::thread::id> callbackThread_{};
  std::atomic<bool> destroying_{false};
  mutable std::mutex mSearchLock;  // the fields below
  bool isRunning_ = false;
  bool ended_ = true;
  std::string mSearchFolderPath;
  platform::Array mFileList;
  std::unordered_set<std::string> delivered_;  // names sent in this search
  std::vector<std::string> lastArguments_;
  std::atomic<bool> mSearchWasCancelled{false};
  std::atomic<std::uint64_t> fileCount_{0};
};
