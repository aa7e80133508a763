#pragma once
// The input-file writer of the live-walk backups (local disks, network drives, Wi-Fi disks, online
// backups that walk the disk): walks the backup set, filters each file (exclusion rules, the FAT32
// size limit of the destination, the small files of the service's Wi-Fi device), and writes the
// paths as the engine input lists "File_<n>" and "Wifi_File_<n>" of at most 1000 lines, each
// handed to the delegate as it is written. Line-feed paths cannot be a line of a list: they go to
// the newline names file of their kind of backup, or, for a kind without one, to
// unrecordedNewlinePaths(). A list that cannot be written is tried once more; its paths then go to
// unwrittenPaths() and its number is given to the next list, so the numbered lists stay gapless.
//
// Threads: startProcessFileCreation() runs the whole walk and every write on the caller's thread
// and returns when the lists are complete or the run was stopped. stopProcessFileCreation() may
// come from any thread. The two result lists may be read from any thread once the call returned.

#include <sys/stat.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "walk/FolderWalker.h"
#include "backup/NuberoFileSystemEnumerator.h"
#include "walk/NuberoOperationFileExcludeController.h"
#include "operations/NuberoOperationProcessesFilesCreator.h"

class NuberoEnumerationBackupProcessesFilesCreator : public operations::NuberoOperationProcessesFilesCreator,
                                                     public fileSystemEnumeratorProtocol {
 public:
  // Largest file a FAT32 destination holds (4 GiB less one byte).
  static constexpr std::uint64_t kFat32MaxFileSize = 4294967295ull;
  // Files of at most this size go to the Wi-Fi device's small-file lists (3 MiB less one byte).
  static constexpr std::uint64_t kWifiSmallFileMaxSize = 0x2FFFFF;
  static constexpr std::size_t kLinesPerInputFile = 1000;

  explicit NuberoEnumerationBackupProcessesFilesCreator(FolderWalkerFactory walkerFactory);
  ~NuberoEnumerationBackupProcessesFilesCreator() override;

  // Loads the exclusion rules of the creator's user and profile.
  void initializeExcludeController();
  void startProcessFileCreation() override;
  void stopProcessFileCreation() override;
  void initializeEnumerator();

  // Whether small files go to the Wi-Fi lists; set by the start from the operation, and turned off
  // by a manager that has no small-file transfer.
  void setWifiSmallFileTransferAvailable(bool available) { wifiTransferAvailable_ = available; }

  // ---- the walk's notices ----
  void didFoundFile(const std::string& path, const struct stat* st) override;
  bool shouldExcludeFromEnumerationForFolder(const std::string& path) override;
  void backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& path) override;
  void didConsiderBackupsetContentFileForBackup(const std::string& path) override;
  void didCalculateSizeofFolder(const platform::Value&) override {}
  void didEndEnumeration() override;

  // ---- splitting and writing (one call splits one taken list) ----
  using SizedPaths = std::vector<std::pair<std::string, std::uint64_t>>;
  void splitFileListWithFilesArray(const SizedPaths& files, bool wifi);
  void splitFileListFor4LocalEnginesWithFilesArray(const SizedPaths& files, bool wifi);
  void splitFileListFor2EnginesWithFilesArray(const SizedPaths& files, bool wifi);
  void updateMissingPermissionFoldersInPlist();

  // ---- results ----
  std::vector<std::string> unrecordedNewlinePaths() const;
  std::vector<std::string> unwrittenPaths() const;
  // Links, FIFOs, sockets and devices the walk found and listed nowhere, each with the reason
  // the manager names it by as skipped.
  std::vector<std::pair<std::string, std::string>> skippedItems() const;
  NuberoFileSystemEnumerator& backupsetEnumerator() { return backupsetEnumerator_; }

  std::uint64_t processFilesCreatedLessThan3mbCount = 0;
  bool shouldStartBackupForLessThan3MB = false;
  bool shouldConsiderForWebdavTransfer = false;
  std::int32_t numberOfFiles = 4;
  bool isExcludeUpdated = false;

 private:
  void writeList(std::vector<std::string>& list, bool wifi);
  void takeAndSplit(bool wifi);
  // The newline names file's list for this run ("" when its kind keeps none).
  std::string newlineKey(bool fourLocal) const;
  void recordNewlinePath(platform::Value& names, const std::string& key, const std::string& path, bool fourLocal);
  std::string newlineNamesFile() const;
  std::shared_ptr<operations::NuberoOperationDataModel> op() const;
  void trace(const std::string& text) const { writeTraceWithString(text, true); }

  NuberoFileSystemEnumerator backupsetEnumerator_;
  NuberoOperationFileExcludeController excludeController_;
  bool wifiTransferAvailable_ = true;

  std::mutex mLockforEnumeratedFile;  // the two path lists
  SizedPaths enumeratedFilePaths;
  SizedPaths enumeratedFilePathsLessThan_3MB_ForWifiDevice;

  mutable std::mutex resultsMutex_;
  std::vector<std::string> unrecordedNewline_;
  std::vector<std::string> unwritten_;
  std::vector<std::pair<std::string, std::string>> skipped_;
};
