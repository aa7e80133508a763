/*
 * Writes the numbered input lists for the engine and finds backup-set items that are gone from
 * disk. Each list ends in a report to the delegate, either as a created file with the running
 * totals or as an error for that piece. The delegate also supplies the operation record, which
 * gives the trace its name and decides how missing items are looked for. Results of that search
 * are kept under a mutex for other threads to read.
 */
#include "operations/NuberoOperationProcessesFilesCreator.h"

#include <sys/stat.h>

#include <algorithm>

#include "engine/EngineSecretFiles.h"
#include "foundation/text/HVLocalizedString.h"
#include "logging/HVBackupProgressLogger.h"
#include "operations/OperationPaths.h"
#include "platform/Text.h"

namespace operations {

using platform::Value;
namespace text = platform::text;

Value NuberoOperationProcessesFilesCreator::statistics() const {
  return Value::dictionary({{"totalFilesConsidered", static_cast<std::int64_t>(totalFilesConsidered)},
                            {"totalFileSizeConsidered", static_cast<std::int64_t>(totalFileSizeConsidered)}});
}

bool NuberoOperationProcessesFilesCreator::writeFileForEngineWithFileList(const std::vector<std::string>& list,
                                                                          std::uint64_t index,
                                                                          const std::string& prefix) {
  totalFilesWriteIntoInputFile += list.size();
  writeTraceWithString(text::format("%@_%@ number of inputFile %@", {prefix, std::to_string(index), std::to_string(list.size())}),
                       true);
  // Folder "/op", prefix "in" and index 3 give "/op/in_3". Reusing an index with the same prefix
  // would name the same file.
  const std::string path = text::format("%@/%@_%@", {pathForOperationFolder_, prefix, std::to_string(index)});
  // Read once, so the null test and the call use the same pointer even if setDelegate changes it
  // meanwhile. The creator does not own the delegate, which must stay alive during the call.
  NuberoOperationProcessesFilesCreatorProtocol* d = delegate();
  // A run's own input piece: removed when its run ends.
  if (!writeEngineRunFile(path, text::join(list, "\n"))) {
    writeTraceWithString(text::format("Error occured while creating file list: %@ error:%@", {path, "the file could not be written"}),
                         true);
    NuberoOperationErrorDataModel error;
    // Marks the failure as belonging to this piece; the caller learns of it from the false result.
    error.FailureType = NuberoOperationErrorDataModel::kPerFile;
    error.setErrorDescription(text::format("Unable to create the engine input file %@_%@", {prefix, std::to_string(index)}));
    if (d) d->didEncounterFileErrorFileListCreationWithDetails(Value::dictionary({{"errorData", error.toValue()}}));
    return false;
  }
  // Sent only once the file is written, since the delegate may start reading it on this report.
  if (d) d->didCreateFileWithIndex(index, statistics(), prefix);
  return true;
}

void NuberoOperationProcessesFilesCreator::writeTraceWithString(const std::string& line, bool immediately) const {
  NuberoOperationProcessesFilesCreatorProtocol* d = delegate();
  // Without a delegate or an operation record the line is still logged, with empty brackets in
  // place of the name.
  std::shared_ptr<NuberoOperationDataModel> op = d ? d->creatorOperationData() : nullptr;
  HVBackupProgressLogger::progressLogger().logInteractiveTrace(
      text::format("[%@] %@ ", {op ? op->operationNameForTrace() : std::string(), line}), immediately);
}

// Sorts missing items into files and folders, taking the candidates from a saved plist or from the
// operation set according to the operation's type. Without an operation record no candidates are
// examined and both lists end up empty.
void NuberoOperationProcessesFilesCreator::checkForMissingBackupsetContent() {
  std::vector<std::string> files, folders;
  NuberoOperationProcessesFilesCreatorProtocol* d = delegate();
  std::shared_ptr<NuberoOperationDataModel> op = d ? d->creatorOperationData() : nullptr;
  auto exists = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;  // a link whose target is gone counts as missing
  };
  // Called only for paths that no longer exist, because exists is tested first. The delegate's
  // exclusion flag is therefore raised here only for items that are both missing and excluded.
  auto excluded = [&](const std::string& p) {
    if (excludeTest_ && excludeTest_(p)) {
      if (d) d->updateOperationExtraDataWithKey("EDExcludeDuringEnumeration");
      return true;
    }
    return false;
  };
  // Online backups read the saved sizes plist, except those of detailed type 1, which use the
  // operation set as local backups do.
  if (op && op->operationType() == 0 && op->operationDetailedType() != 1) {
    std::optional<Value> sizes = readPlist(pathForKey("DedupBackupsetSize", profileName_, userName_));
    // If the plist cannot be read, the lists stay empty and replace those of an earlier check.
    if (sizes) {
      for (const auto& [path, entry] : sizes->asDictionary()) {
        // Items still on disk or covered by an exclusion are not reported. For the rest the saved
        // entry decides: IsFile "0" is a folder, any other value a file.
        if (exists(path) || excluded(path)) continue;
        (entry["IsFile"].toString() == "0" ? folders : files).push_back(path);
      }
    }
  } else if (op && (op->operationType() == 1 || op->operationDetailedType() == 1)) {
    // A plain path carries no saved kind and a missing item cannot be examined, so the extension
    // decides: "/a/Photos" goes to folders, "/a/list.txt" to files.
    for (const std::string& path : operationSet_) {
      if (exists(path) || excluded(path)) continue;
      (text::pathExtension(path).empty() ? folders : files).push_back(path);
    }
  }
  {
    // Taken only to store the finished lists, so readers do not wait for the disk checks and no
    // delegate call runs under the lock.
    std::lock_guard lock(mutex_);
    missingFiles_ = files;
    missingFolders_ = folders;
  }
  if (!folders.empty()) {
    writeTraceWithString(text::format("Backupset content missing before starting creating engine files, folder missing "
                                      "content %@, missing file contents %@",
                                      {text::join(folders, ", "), text::join(files, ", ")}),
                         true);
    if (d) d->updateOperationExtraDataWithKey("EDMissingBackupsetContent");
  }
}

// Returns a copy, so a caller can walk it while another thread removes entries.
std::vector<std::string> NuberoOperationProcessesFilesCreator::missingFileBackupsetContent() const {
  std::lock_guard lock(mutex_);
  return missingFiles_;
}
bool NuberoOperationProcessesFilesCreator::removeMissingFileBackupsetContent(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = std::find(missingFiles_.begin(), missingFiles_.end(), path);
  if (it == missingFiles_.end()) return false;
  // Erases the first match only; a path listed twice needs two calls.
  missingFiles_.erase(it);
  return true;
}
std::vector<std::string> NuberoOperationProcessesFilesCreator::missingFolderBackupsetContent() const {
  std::lock_guard lock(mutex_);
  return missingFolders_;
}
// These rows change only through the setter below; checkForMissingBackupsetContent leaves them
// untouched.
std::vector<Value> NuberoOperationProcessesFilesCreator::missingSyncFileBackupsetContentDetails() const {
  std::lock_guard lock(mutex_);
  return missingRows_;
}
void NuberoOperationProcessesFilesCreator::setMissingSyncFileBackupsetContentDetails(std::vector<Value> v) {
  std::lock_guard lock(mutex_);
  missingRows_ = std::move(v);
}

}  // namespace operations
