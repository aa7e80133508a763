// STAND-INS, to be removed when the progress, error and source-file parts land: the least of the
// engine-output bookkeeping, error flags and chunk writing that lets the core run end to end.

#include <sys/stat.h>

#include "engine/EngineRerunRules.h"
#include "engine/EngineSecretFiles.h"
#include "engine/FileTransferData.h"
#include "engine/HVSYNCParser.h"
#include "platform/FileIO.h"
#include "platform/Text.h"
#include "qarn/QarnOperationManager.h"

namespace {
// The chunk writer's pending entries (stand-in only).
std::mutex gPendingLock;
std::map<const QarnOperationManager*, std::vector<std::string>> gPending;
}  // namespace

bool QarnOperationManager::isRestoreSearchRunning() const { return false; }

std::vector<std::string> QarnOperationManager::getBackupSetAfterFiltration(const platform::Array& selection) {
  std::vector<std::string> out;
  for (const platform::Value& v : selection) out.push_back(v.isDictionary() ? v["FileName"].asString() : v.asString());
  return out;
}

namespace {
void writeChunkFile(const std::string& path, const std::string& text) {
  platform::fileio::createDirectories(platform::text::deletingLastPathComponent(path), 0700);
  writeEngineRunFile(path, text);
}
}  // namespace

void QarnOperationManager::writeRestoreSetToOperationFiles(const std::vector<std::string>& selection, bool) {
  std::vector<std::vector<std::string>> chunks;
  std::string base;
  std::size_t from = 0;
  if (!selection.empty() && selection.front() == "$$$$$$$$$$$$$$###############") {
    base = selection.front();
    from = 1;
  }
  const std::size_t each = static_cast<std::size_t>(chunkThreshold());
  for (std::size_t i = from; i < selection.size(); i += each)
    chunks.emplace_back(selection.begin() + static_cast<long>(i),
                        selection.begin() + static_cast<long>(std::min(selection.size(), i + each)));
  for (const auto& c : chunks) {
    std::string path;
    int n = 0;
    onQueueSync([&] {
      n = mBackupsetFileCount;
      path = mBackupTempSourceFilePath + "_" + std::to_string(n);
      std::string text = base.empty() ? "" : base + "\n";
      for (const std::string& e : c) text += e + "\n";
      writeChunkFile(path, text);
      ++mBackupsetFileCount;
    });
    if (n < 2) QarnfireBackupProcessForEngine({std::to_string(n + 1), path});
  }
}

void QarnOperationManager::didFoundFile(const std::string& path, const struct stat* st) {
  if (path.find('\n') != std::string::npos) {
    onQueueSync([&] { ++mFailureCount; });
    return;
  }
  std::vector<std::string> full;
  {
    std::lock_guard lock(gPendingLock);
    auto& pending = gPending[this];
    pending.push_back(path);
    if (pending.size() >= static_cast<std::size_t>(chunkThreshold())) full.swap(pending);
  }
  onQueueSync([&] {
    ++filesConsideredforOp;
    if (st) mTotalBytes += st->st_size;
  });
  if (full.empty()) return;
  std::string path0;
  int n = 0;
  onQueueSync([&] {
    n = mBackupsetFileCount;
    path0 = mBackupTempSourceFilePath + "_" + std::to_string(n);
    writeChunkFile(path0, platform::text::join(full, "\n") + "\n");
    filesConsideredforBackup += full.size();
    ++mBackupsetFileCount;
  });
  if (n < 2) QarnfireBackupProcessForEngine({std::to_string(n + 1), path0});
  noteChunksChanged();
}

void QarnOperationManager::didEndCalculation() {
  std::vector<std::string> rest;
  {
    std::lock_guard lock(gPendingLock);
    rest.swap(gPending[this]);
    gPending.erase(this);
  }
  std::string path0;
  int n = -1;
  onQueueSync([&] {
    if (!rest.empty()) {
      n = mBackupsetFileCount;
      path0 = mBackupTempSourceFilePath + "_" + std::to_string(n);
      writeChunkFile(path0, platform::text::join(rest, "\n") + "\n");
      filesConsideredforBackup += rest.size();
      ++mBackupsetFileCount;
    }
    mFilesEnumerationDone = true;
  });
  if (n >= 0 && n < 2) QarnfireBackupProcessForEngine({std::to_string(n + 1), path0});
  noteChunksChanged();
}
