// The small-file road of a backup to a Wi-Fi storage device that is not the product's own: the
// files the engine staged go into numbered archives "zipFile_<n>.zip" of up to 1,000 files, each
// archive is copied onto the device folder and unpacked there, one after another in number order.
// A file counts as backed up only once it came out of its archive on the device; the files of an
// archive that could not be copied or unpacked are reported and counted as failed.

#include <sys/stat.h>

#include <cerrno>

#include <unordered_map>

#include "backup/VuroZedazaUnarchiverOperation.h"
#include "foundation/HVZipFile.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Utf16.h"
#include "qarn/QarnOperationManager.h"

namespace text = platform::text;

namespace {

void trace(const std::string& line) {
  HVBackupProgressLogger::progressLogger().logInteractiveTrace("Wifi device archive : " + line, true);
}

// Makes `path` and its `levels - 1` parents where missing and answers whether each is a folder
// and none of them a link: the folders the archive is copied and unpacked into, on a device
// others may write.
bool plainFolders(const std::string& path, int levels) {
  std::vector<std::string> chain;
  for (std::string p = path; static_cast<int>(chain.size()) < levels && p.size() > 1; p = text::deletingLastPathComponent(p))
    chain.push_back(p);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    struct stat st {};
    if (::lstat(it->c_str(), &st) != 0 && (errno != ENOENT || ::mkdir(it->c_str(), 0755) != 0)) return false;
    if (::lstat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  return true;
}

}  // namespace

// What the copy and unpack of one archive report, on the archive thread.
class QarnOperationManager::ArchiveReport : public QarnVuroZedazaArchiverProtocol {
 public:
  ArchiveReport(QarnOperationManager& m, const std::vector<ArchiveFile>& files) : m_(m) {
    for (const ArchiveFile& f : files) lines_.emplace(f.stagedPath, &f.line);
  }
  void didFinishTransferForFile(const std::string&) override { copied = true; }
  void didFailToTransferForFile(const std::string& target, const std::string& error) override {
    trace("copy to " + target + " failed: " + error);
  }
  void didCompleteArchivingOfFile(const std::string& name) override {
    // Asked to stop: no entry after this one is unpacked.
    if (m_.shouldStopUnarchiving) {
      std::lock_guard lock(m_.unpackLock_);
      if (m_.runningUnpack_) m_.runningUnpack_->stopUnarchiving();
    }
    const auto it = lines_.find(m_.tempDestinationPath + name);
    if (it == lines_.end() || !arrived.insert(it->first).second) return;
    const std::string* line = it->second;
    m_.onQueueSync([&] {
      if (!m_.closing_ && !m_.mIsBackupCancel && !m_.finalSent_) m_.progressOnQueue(*line, 1, *m_.mEngineOne, true);
    });
  }
  void didFinishUnArchiverForFiles(const std::string&) override { unpacked = true; }
  void didFailToUnArchiverForFiles(const std::string& index) override { trace("unpacking archive " + index + " failed"); }

  bool copied = false, unpacked = false;
  std::set<std::string> arrived;  // staged paths

 private:
  QarnOperationManager& m_;
  std::unordered_map<std::string, const std::string*> lines_;
};

bool QarnOperationManager::openArchive() {
  const std::string path = text::format("%@/zipFile_%@.zip", {tempDestinationPath, std::to_string(zipFileSuffixCount)});
  auto zip = std::make_unique<HVZipFile>();
  if (!zip->CreateZipFile2(path)) {
    trace("could not make " + path);
    return false;
  }
  wifiFileArchiver = std::move(zip);
  return true;
}

void QarnOperationManager::archiveFileWithName(const std::string& stagedPath, const std::string& line,
                                               bool shouldCompleteArchive) {
  // Entries are named below the staging folder's parent: "<destination folder>/<folderID>/<encFilename>".
  const std::string base = text::deletingLastPathComponent(tempDestinationPath) + "/";
  if (!stagedPath.empty()) {
    if (!archivedNames_.insert(stagedPath).second) return;  // the engine reported the file again
    if (!wifiFileArchiver && !openArchive()) {
      modifyFailCountDueToTransferFailureForOutPutString(line);
      return;
    }
    const std::string entry = stagedPath.substr(base.size());
    if (!wifiFileArchiver->addFileToZip(stagedPath, entry)) {
      trace("could not add a staged file to archive " + std::to_string(zipFileSuffixCount));
      modifyFailCountDueToTransferFailureForOutPutString(line);
      return;
    }
    filesToArchive.push_back({stagedPath, line});
    const std::string chk = stagedPath + "_.chk";
    if (platform::fileio::exists(chk)) wifiFileArchiver->addFileToZip(chk, entry + "_.chk");
  }
  if (filesToArchive.empty()) {
    if (shouldCompleteArchive && wifiFileArchiver) {
      wifiFileArchiver->CloseZipFile2();
      wifiFileArchiver.reset();
      platform::fileio::removeFile(
          text::format("%@/zipFile_%@.zip", {tempDestinationPath, std::to_string(zipFileSuffixCount)}));
    }
    return;
  }
  if (filesToArchive.size() < kFilesPerArchive && !shouldCompleteArchive) return;

  const std::int32_t index = zipFileSuffixCount;
  const std::string path = text::format("%@/zipFile_%@.zip", {tempDestinationPath, std::to_string(index)});
  bool closed = wifiFileArchiver && wifiFileArchiver->CloseZipFile2();
  wifiFileArchiver.reset();
  if (!closed) {
    // Made again from the staged files, under the same entry names as a normal close.
    HVZipFile again;
    closed = again.CreateZipFile2(path);
    for (const ArchiveFile& f : filesToArchive) {
      if (!closed) break;
      const std::string entry = f.stagedPath.substr(base.size());
      closed = again.addFileToZip(f.stagedPath, entry);
      const std::string chk = f.stagedPath + "_.chk";
      if (closed && platform::fileio::exists(chk)) again.addFileToZip(chk, entry + "_.chk");
    }
    closed = again.CloseZipFile2() && closed;
  }
  std::vector<ArchiveFile> files = std::move(filesToArchive);
  filesToArchive.clear();
  archivedNames_.clear();
  ++zipFileSuffixCount;
  if (closed) {
    write3MBVuroZedazaOutputWithData(files, index);
    ++wifiArchivesMade_;
    startTranferOfZipFileWithName(path, index, std::move(files));
  } else {
    trace("could not close archive " + std::to_string(index));
    platform::fileio::removeFile(path);
    modifyFailCountDueToTransferFailureForZipIndex(index, files);
  }
  if (!shouldCompleteArchive) openArchive();
}

void QarnOperationManager::write3MBVuroZedazaOutputWithData(const std::vector<ArchiveFile>& files, std::int32_t index) {
  // Staged path -> engine line; the line is kept as bytes (a file name need not be UTF-8).
  platform::Value out = platform::Value::dictionary();
  for (const ArchiveFile& f : files) {
    if (!platform::utf16::isValidUtf8(f.stagedPath)) continue;
    out.set(f.stagedPath, platform::Value(platform::Data(f.line.begin(), f.line.end())));
  }
  platform::plist::writeFile(text::format("%@/wifiOutput_%@", {mBackupQarnTempPath, std::to_string(index)}), out,
                             platform::plist::Format::Xml, 0600);
}

void QarnOperationManager::startTranferOfZipFileWithName(const std::string& zipPath, std::int32_t index,
                                                         std::vector<ArchiveFile> files) {
  if (mIsBackupCancel || shouldStopUnarchiving || wifiStop_) {
    // Not sent because the run stopped: neither arrived nor failed.
    platform::fileio::removeFile(zipPath);
    removeTempWifiFilePathsForIndex(index);
    return;
  }
  ++didFinishUnarchiver;
  if (!wifiArchiveQueue_) wifiArchiveQueue_ = std::make_unique<platform::ThreadQueue>("wifiDataArichiveOperationQueue");
  // One thread: each archive is copied and unpacked before the next, so unpacking keeps number order.
  wifiArchiveQueue_->async([this, zipPath, index, files = std::move(files)] {
    transferAndUnpack(zipPath, index, files);
    --didFinishUnarchiver;
  });
}

void QarnOperationManager::transferAndUnpack(const std::string& zipPath, std::int32_t index,
                                             const std::vector<ArchiveFile>& files) {
  ArchiveReport report(*this, files);
  const std::string copyPath = mDestinationPath + "/" + text::lastPathComponent(zipPath);
  bool stopped = shouldStopUnarchiving || wifiStop_;
  // The product's folders on the device (app, user, computer) are never reached through a link.
  const bool plain = plainFolders(mDestinationPath, 3);
  if (!plain) trace("the device folder " + mDestinationPath + " is no plain folder");
  if (!stopped && plain) {
    VuroZedazaUnarchiverOperation copy(zipPath, copyPath);
    copy.setIsTransfer(true);
    copy.setDelegate(&report);
    copy.main();
  }
  platform::fileio::removeFile(zipPath);
  stopped = stopped || shouldStopUnarchiving || wifiStop_;
  if (report.copied && !stopped) {
    // Entries begin with the destination folder's name: they unpack into its parent.
    VuroZedazaUnarchiverOperation unpack(copyPath, text::deletingLastPathComponent(mDestinationPath));
    unpack.setUnArchiverCount(index);
    unpack.setDelegate(&report);
    {
      std::lock_guard lock(unpackLock_);
      runningUnpack_ = &unpack;
    }
    unpack.main();
    {
      std::lock_guard lock(unpackLock_);
      runningUnpack_ = nullptr;
    }
    stopped = shouldStopUnarchiving || wifiStop_;
  }
  onQueueSync([&] {
    if (closing_) return;
    std::vector<ArchiveFile> failed;
    for (const ArchiveFile& f : files)
      if (!report.arrived.count(f.stagedPath)) failed.push_back(f);
    if (report.unpacked && failed.empty()) {
      removeTempWifiFilePathsForIndex(index);
    } else if (stopped || mIsBackupCancel) {
      removeTempWifiFilePathsForIndex(index);
    } else {
      modifyFailCountDueToTransferFailureForZipIndex(index, failed);
    }
  });
}

void QarnOperationManager::modifyFailCountDueToTransferFailureForZipIndex(std::int32_t index,
                                                                          const std::vector<ArchiveFile>& failed) {
  trace("archive " + std::to_string(index) + ": " + std::to_string(failed.size()) + " files did not reach the device");
  const std::int64_t n = static_cast<std::int64_t>(failed.size());
  notifyDelegate([n](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.reduceSuccessCountWithCount(n); });
  if (!mIsBackupCancel)
    for (const ArchiveFile& f : failed) modifyFailCountDueToTransferFailureForOutPutString(f.line);
  removeTempWifiFilePathsForIndex(index);
}

void QarnOperationManager::removeTempWifiFilePathsForIndex(std::int32_t index) {
  const std::string n = std::to_string(index);
  platform::fileio::removeFile(text::format("%@/wifiOutput_%@", {mBackupQarnTempPath, n}));
  platform::fileio::removeFile(text::format("%@/zipFile_%@.zip", {mDestinationPath, n}));
}

void QarnOperationManager::stopUnarchivingForVuroZedaza() {
  shouldStopUnarchiving = true;
  std::lock_guard lock(unpackLock_);
  if (runningUnpack_) runningUnpack_->stopUnarchiving();
}
