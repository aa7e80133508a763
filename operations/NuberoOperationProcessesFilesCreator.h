#pragma once
// The base of every engine input-file creator: the operation's identity, the running totals that
// travel with each report, the count of lists written (the index of the next list), the stop flag,
// the writer of one numbered input list, and the check for backup-set items that are gone before
// a backup writes its lists.
//
// Threads: one writer at a time calls the writer and the counters (the manager's thread, or the
// restore search's callbacks in turn); the stop flag and the missing-content lists may be read
// from any thread.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/OperationReportInputs.h"
#include "operations/NuberoCoreOperationManager.h"
#include "operations/NuberoOperationDataModel.h"
#include "platform/Value.h"

namespace operations {

// How a creator reports to its manager. The first two are required.
class NuberoOperationProcessesFilesCreatorProtocol {
 public:
  virtual ~NuberoOperationProcessesFilesCreatorProtocol() = default;
  virtual void didCreateFileWithIndex(std::uint64_t index, const platform::Value& statistics, const std::string& prefix) = 0;
  virtual void didCompleteFileListCreationWithDetails(const std::optional<platform::Value>& details) = 0;
  virtual void didEncounterFileErrorFileListCreationWithDetails(const platform::Value&) {}
  virtual void updateOperationExtraDataWithKey(const std::string&) {}
  virtual void updateFileCountAndShowPercentage(const platform::Value&) {}
  virtual void updateSyncFilesCount(const platform::Value&) {}
  virtual void showProgressUIForRecords(const std::vector<platform::Value>&, const platform::Value&) {}
  virtual void encounteredLessThan3MBForNuberoWifiDevice() {}
  virtual void didCreateLinkFileWithIndex(std::uint64_t, const platform::Value&, const std::string&) {}
  virtual bool implementsDidStartEngineFileCreation() const { return false; }
  virtual void didStartEngineFileCreation() {}
  virtual void didCompleteLinkFileCration() {}
  virtual void didCompleteErrorFilesCration() {}
  // The operation the creator writes for (its trace name and kind).
  virtual std::shared_ptr<NuberoOperationDataModel> creatorOperationData() const = 0;
};

class NuberoOperationProcessesFilesCreator : public EngineInputFilesCreator {
 public:
  // Whether the exclusion rules of the user and profile cover a path; the rules belong to the
  // backup flows, which set this (nothing is excluded without it).
  using ExcludeTest = std::function<bool(const std::string& path)>;

  NuberoOperationProcessesFilesCreator() = default;
  ~NuberoOperationProcessesFilesCreator() override = default;

  virtual void startProcessFileCreation() {}
  void stopProcessFileCreation() override { EngineInputFilesCreator::stopProcessFileCreation(); }
  bool shouldStopProcessFilesCreation() const { return isStopped(); }

  // Writes one list as "<folder>/<prefix>_<index>" and reports it; a list that cannot be written
  // is reported as an error of that piece instead, and no engine run is asked for it.
  bool writeFileForEngineWithFileList(const std::vector<std::string>& list, std::uint64_t index,
                                      const std::string& prefix);
  void writeTraceWithString(const std::string& text, bool immediately) const;
  void setExcludeTest(ExcludeTest test) { excludeTest_ = std::move(test); }
  void initializeExcludeController() {}
  void checkForMissingBackupsetContent();

  // ---- fields ----
  void setDelegate(NuberoOperationProcessesFilesCreatorProtocol* d) { delegate_.store(d); }
  NuberoOperationProcessesFilesCreatorProtocol* delegate() const { return delegate_.load(); }
  void setUserName(std::string v) { userName_ = std::move(v); }
  const std::string& userName() const { return userName_; }
  void setProfileName(std::string v) { profileName_ = std::move(v); }
  const std::string& profileName() const { return profileName_; }
  void setPathForOperationFolder(std::string v) { pathForOperationFolder_ = std::move(v); }
  const std::string& pathForOperationFolder() const { return pathForOperationFolder_; }
  void setOperationSet(std::vector<std::string> v) { operationSet_ = std::move(v); }
  const std::vector<std::string>& operationSet() const { return operationSet_; }

  std::uint64_t totalFilesConsidered = 0;
  std::uint64_t totalFileSizeConsidered = 0;
  std::uint64_t processFilesCreatedCount = 0;
  std::uint64_t totalFilesWriteIntoInputFile = 0;
  std::uint64_t totalFilesFetchFromDB = 0;
  std::uint64_t totalFilesWithConsideredValue1 = 0;
  std::uint64_t totalFilesWithConsideredValue0 = 0;

  std::vector<std::string> missingFileBackupsetContent() const;
  // Drops a file that turned up after all; true when it was listed.
  bool removeMissingFileBackupsetContent(const std::string& path);
  std::vector<std::string> missingFolderBackupsetContent() const;
  std::vector<platform::Value> missingSyncFileBackupsetContentDetails() const;
  void setMissingSyncFileBackupsetContentDetails(std::vector<platform::Value> v);

  platform::Value statistics() const;

 private:
  std::atomic<NuberoOperationProcessesFilesCreatorProtocol*> delegate_{nullptr};
  std::string userName_, profileName_, pathForOperationFolder_;
  std::vector<std::string> operationSet_;
  ExcludeTest excludeTest_;
  mutable std::mutex mutex_;
  std::vector<std::string> missingFiles_, missingFolders_;
  std::vector<platform::Value> missingRows_;
};

}  // namespace operations
