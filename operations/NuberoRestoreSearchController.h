#pragma once
// Expands one folder (or one group of named files) of a restore set into the files to restore:
// online through a search run of the transfer engine, from a local backup drive through the
// drive's destination index. The restore input-file creator makes one controller per restore
// and runs one search at a time; each search ends in exactly one of searchDidFinishSuccessfully,
// searchDidFailWithError or searchDidCancel, after any number of searchDidReceiveData.
//
// Threads: online callbacks come from the engine runner's thread, local ones from a query
// thread; the controller's flags are atomic. cancelSearch may be called from any thread. A
// search is started only after the previous one ended, never from inside one of its callbacks
// on the runner's thread (the creator hops to its own queue).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/EngineSecretFiles.h"
#include "engine/NuberoProcessLib.h"
#include "engine/NuberoUniversalErrorParserController.h"
#include "foundation/accounts/NuberoUserData.h"
#include "foundation/http/ProxyController.h"
#include "platform/Value.h"

namespace operations {

class NuberoRestoreSearchController;

class NuberoSearchControllerDelegateProtocol {
 public:
  virtual ~NuberoSearchControllerDelegateProtocol() = default;
  virtual void searchDidStart(NuberoRestoreSearchController&) {}
  // The records are the delegate's to keep: each list is handed over once.
  virtual void searchDidReceiveData(std::vector<platform::Value> records, NuberoRestoreSearchController&) = 0;
  virtual void searchDidFinishSuccessfully(NuberoRestoreSearchController&) = 0;
  virtual void searchDidFailWithError(const std::string& error, NuberoRestoreSearchController&) = 0;
  virtual void searchDidCancel(NuberoRestoreSearchController&) = 0;
  // What the search asks of the restore it serves.
  virtual int restoreDetailedType() = 0;
  virtual int restoreTrashType() = 0;
  virtual std::string snapShotEndDate() = 0;
};

// The destination-index lookup of a local restore: the records the request selects, or nothing
// when the index cannot be opened or the query fails. The index layer sits above this one, so the
// daemon registers it at start-up.
using LocalRestoreQuery =
    std::function<std::optional<platform::Value>(const std::string& indexPath, bool dedup, const platform::Value& request)>;
void setLocalRestoreQuery(LocalRestoreQuery query);

class NuberoRestoreSearchController : public NuberoProcessLibController {
 public:
  static constexpr const char* kDriveMissing =
      "Restore failed since the selected disk for local restore was ejected. Kindly load the disk again to continue restore.";
  static constexpr const char* kIndexUnreadable = "Reason: Unable to read the backup index of the selected disk.";
  static constexpr const char* kNotReached = "Reason: Unable to connect to server.";

  explicit NuberoRestoreSearchController(std::shared_ptr<NuberoUserData> user);
  ~NuberoRestoreSearchController() override;
  NuberoRestoreSearchController(const NuberoRestoreSearchController&) = delete;
  NuberoRestoreSearchController& operator=(const NuberoRestoreSearchController&) = delete;

  // ---- set by the creator before a search ----
  void setDelegate(NuberoSearchControllerDelegateProtocol* d) { delegate_ = d; }
  void setIsQarn(bool q) { isQarn_ = q; }
  bool isQarn() const { return isQarn_; }
  void setExecutorPath(std::string p) { executor_ = std::move(p); }
  void setProxyDetails(std::string proxyArgument) { proxyArgument_ = std::move(proxyArgument); }
  // Paths of the working folder (UserFolder) and of the local backup drive.
  void setUserFolder(std::string f) { userFolder_ = std::move(f); }
  void setDestinationDrive(std::string d) { destinationDrive_ = std::move(d); }
  void setPathRoot(std::string p) { rootPath_ = std::move(p); }
  const std::string& rootPath() const { return rootPath_; }
  void setSearchKey(std::string k) { searchKey_ = std::move(k); }
  void setParentFolderPath(std::string p) { parentFolder_ = std::move(p); }
  void setIsFolderVersionRestore(bool v) { isFolderVersionRestore_ = v; }
  void setFolderVersion(std::int64_t v) { folderVersion_ = v; }
  void setMIsLocalSearch(bool v) { isLocalSearch_ = v; }
  void setOpType(int t) { opType_ = t; }
  void setTimings(const EngineRunTimings& t) { runner_.setTimings(t); }

  // ---- searches ----
  void startSearchWithProcessLib();
  void startLocalSearch();
  // {parent folder: [names]}.
  void startSearchForFiles(const platform::Value& group);
  void cancelSearch();
  void closeFileSearchDBQuery();

  std::int64_t FileCount() const { return fileCount_.load(); }
  bool isRunning() const { return running_.load(); }
  bool searchWasCancelled() const { return cancelled_.load(); }
  // The engine's argument list of the last online search (tests read it; secrets are file paths).
  std::vector<std::string> lastArguments() const;
  // The destination index of this account on the drive.
  std::string localIndexPath() const;

  // Runner callbacks.
  void updateProgress(const std::string& text, NuberoProcessLib& runner) override;
  void getError(const std::string& text, NuberoProcessLib& runner) override;
  void processFinishedOfEngine(NuberoProcessLib& runner) override;

  // Parsing, public for tests.
  std::vector<platform::Value> parseSearchOutput(const std::vector<std::string>& lines);
  std::vector<platform::Value> searchFileInOutput(const std::vector<std::string>& lines);
  // An account-fatal phrase in the engine's own words, never inside a quoted name.
  static bool containsAccountFatalPhrase(const std::string& text);

 private:
  std::vector<std::string> buildArguments();
  void handleFatalText(const std::string& text, bool fromErrorFile);
  void fail(const std::string& text);
  void runLocalQuery(platform::Value request);
  void deliver(std::vector<platform::Value> records);

  std::shared_ptr<NuberoUserData> user_;
  NuberoSearchControllerDelegateProtocol* delegate_ = nullptr;
  NuberoProcessLib runner_{this};
  NuberoUniversalErrorParserController errorParser_;
  std::unique_ptr<EngineSecretFiles> secrets_;
  std::string executor_, proxyArgument_, userFolder_, destinationDrive_;
  std::string rootPath_ = "/";
  std::string searchKey_, parentFolder_;
  bool isQarn_ = true;
  bool isFolderVersionRestore_ = false;
  std::int64_t folderVersion_ = 0;
  bool isLocalSearch_ = false;
  int opType_ = 0;
  std::atomic<bool> running_{false}, cancelled_{false}, failed_{false};
  std::atomic<bool> shouldRetrySearch_{false}, shouldUseNewArguments_{false}, isOutputReceived_{false};
  std::atomic<std::int64_t> fileCount_{0};
  mutable std::mutex mutex_;  // the fields below
  std::vector<std::string> lastArguments_;
  std::string lastErrorText_;
  std::set<std::string> seen_;  // hits of this search: a rerun of the engine repeats its output
  std::thread queryThread_;
  // The retry's start of the search again, and what a cancel or the controller's end must find
  // settled: taken by cancelSearch, the retry and the destructor.
  std::recursive_mutex retryMutex_;
  std::thread retryThread_;
  std::atomic<bool> closing_{false};  // the controller is going: no call reaches the delegate
};

}  // namespace operations
