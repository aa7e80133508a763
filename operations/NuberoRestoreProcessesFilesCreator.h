#pragma once
// Turns the restore set of one restore into numbered engine input lists: files named in an
// online restore set go into lists at once, folders are expanded one after the other by the
// restore search, and a restore from a local drive looks every wanted item up in the drive's
// destination index. Items are dealt alternately into two lists of at most 1000 lines, each
// beginning with the control line the argument builder takes the source root from. Names go
// into the lists as the bytes the server gave; an item no list line can hold (a name with a line
// feed) is left out and reported by name, as a per-item failure.
//
// Threads: the manager's thread starts it; the searches are started on the creator's own serial
// queue and report on the search's threads; `mLockforSearchedFile` guards the found lines and
// the hand-over of the file part. The list writer runs outside the lock, one search at a time.
// The manager hears exactly one didCompleteFileListCreationWithDetails per restore, except after
// a failed search that found nothing (an error record ends the restore then).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "operations/NuberoOperationProcessesFilesCreator.h"
#include "operations/NuberoRestoreSearchController.h"
#include "platform/Dispatch.h"

namespace operations {

class NuberoRestoreProcessesFilesCreator : public NuberoOperationProcessesFilesCreator,
                                           public NuberoSearchControllerDelegateProtocol {
 public:
  static constexpr const char* kMarker = "$$$$$$$$$$$$$$###############";
  static constexpr const char* kNoFiles = "Reason: There are no files to restore";
  static constexpr const char* kUnableToContinue = "Unable to continue the restore operation.";

  NuberoRestoreProcessesFilesCreator();
  ~NuberoRestoreProcessesFilesCreator() override;

  // ---- set by the manager ----
  void setOperationData(std::shared_ptr<NuberoOperationDataModel> op) { op_ = std::move(op); }
  void setUserObject(std::shared_ptr<NuberoUserData> u) { user_ = std::move(u); }
  void setCluPath(std::string p) { cluPath_ = std::move(p); }
  void setVersionForRestore(std::int64_t v) { versionForRestore_ = v; }
  void setSnapShotEndDate(std::string d) { snapShotEndDate_ = std::move(d); }
  void setProxyArgument(std::string p) { proxyArgument_ = std::move(p); }
  void setUserFolder(std::string f) { userFolder_ = std::move(f); }
  void setSearchTimings(const EngineRunTimings& t) { searchTimings_ = t; }
  // The restore set (array of entries); none: the restore-set list file is read.
  void setRestorSetWithFetchedDetailsOrFiles(const platform::Value& restoreSet, const std::optional<platform::Value>& list);

  void startProcessFileCreation() override;
  void stopProcessFileCreation() override;

  // ---- search delegate ----
  void searchDidReceiveData(std::vector<platform::Value> records, NuberoRestoreSearchController& c) override;
  void searchDidFinishSuccessfully(NuberoRestoreSearchController& c) override;
  void searchDidFailWithError(const std::string& error, NuberoRestoreSearchController& c) override;
  void searchDidCancel(NuberoRestoreSearchController& c) override;
  int restoreDetailedType() override { return op_ ? op_->operationDetailedType() : 0; }
  int restoreTrashType() override { return op_ ? op_->trashRestoreType() : 0; }
  std::string snapShotEndDate() override { return snapShotEndDate_; }

  // ---- pieces, public for tests ----
  std::string getRestoreSetSizeFilePath() const;
  bool isFileVersionRestore() const;
  bool isLocalRestore() const { return op_ && op_->operationType() == 3; }
  bool isRsync() const { return op_ && op_->serverType() == 3; }
  // "_HVVER00" / "_HVVER0" / "_HVVER" and v.
  static std::string versionSuffix(std::int64_t v);
  // The item line of a folder-version record, or nothing when the version is out of reach.
  std::optional<std::string> folderVersionItem(const std::string& plain, std::int64_t current) const;
  static platform::Value getParentFolderFileDictWithFileArray(std::vector<std::string> files);
  void splitFileListWithFilesArray(std::vector<std::string> paths);
  NuberoRestoreSearchController* searchController() const { return searchController_.get(); }
  const std::vector<std::string>& folderRestoreSet() const { return folderRestoreSet_; }
  // Waits until every queued search step has run (tests).
  void drainQueue() { queue_.sync([] {}); }

 private:
  void reportTotals(const std::optional<std::string>& errorString = std::nullopt,
                    const std::optional<NuberoOperationErrorDataModel>& searchError = std::nullopt);
  void reportNoFiles();
  void reportError(const NuberoOperationErrorDataModel& record);
  // An item left out of the engine's lists, named in the session log with the reason.
  void reportNotRestored(const std::string& name, const std::string& reason);
  // False (and the item reported) for a name no engine list line can hold.
  bool engineCanCarry(const std::string& name);
  void complete(const platform::Value& details);
  void createEngineInputFileForFileVersionRestore();
  void initializeSearchController();
  void startOnlineRestoreForFilesAndSearchForFilteredFolders();
  void startNextFolderSearch();
  void startSearchForLocalRestore();
  void setSearchObjectForRestoreWithPath(const std::string& path, const std::string& key);
  bool startNextSearch();
  void flushFound();
  std::vector<std::string> parseOnline(const std::vector<platform::Value>& records);
  std::vector<std::string> parseLocal(const std::vector<platform::Value>& records);
  std::string firstLine(bool relative) const;
  void didStart();

  std::shared_ptr<NuberoOperationDataModel> op_;
  std::shared_ptr<NuberoUserData> user_;
  std::unique_ptr<NuberoRestoreSearchController> searchController_;
  std::mutex mLockforSearchedFile;
  std::vector<std::string> searchedFilePath;
  std::vector<std::string> fileRestoreSet_;   // online
  platform::Value fileGroups_ = platform::Value::array();  // local
  std::vector<std::string> folderRestoreSet_;
  std::int64_t currentFolderRestoreSetIndex_ = -1;
  std::int64_t currentFileRestoreSetIndex_ = -1;
  std::string cluPath_, currentPathForSearch_, snapShotEndDate_, proxyArgument_, userFolder_;
  std::int64_t versionForRestore_ = 0;
  std::int64_t fileCountAtSearchStart_ = 0;
  bool isSearchRunning_ = false;
  std::atomic<bool> completed_{false};
  EngineRunTimings searchTimings_;
  platform::SerialQueue queue_{"restoreFileCreationQueue"};
};

}  // namespace operations
