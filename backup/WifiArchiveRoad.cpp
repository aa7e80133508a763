#include "backup/WifiArchiveRoad.h"

#include <sys/stat.h>

#include <cerrno>
#include <unordered_map>

#include "backup/VuroZedazaUnarchiverOperation.h"
#include "foundation/zip/HVZipFile.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Utf16.h"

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
class WifiArchiveRoad::Report : public QarnVuroZedazaArchiverProtocol {
 public:
  Report(WifiArchiveRoad& road, const std::vector<File>& files) : road_(road) {
    for (const File& f : files) files_.emplace(f.stagedPath, &f);
  }
  void didFinishTransferForFile(const std::string&) override { copied = true; }
  void didFailToTransferForFile(const std::string& target, const std::string& error) override {
    trace("copy to " + target + " failed: " + error);
  }
  void didCompleteArchivingOfFile(const std::string& name) override {
    // Asked to stop: no entry after this one is unpacked.
    if (road_.stopped()) road_.interruptUnpack();
    const auto it = files_.find(road_.folders_.staging + name);
    if (it == files_.end() || !arrived.insert(it->first).second) return;
    if (road_.hooks_.arrived) road_.hooks_.arrived(*it->second);
  }
  void didFinishUnArchiverForFiles(const std::string&) override { unpacked = true; }
  void didFailToUnArchiverForFiles(const std::string& index) override { trace("unpacking archive " + index + " failed"); }

  bool copied = false, unpacked = false;
  std::set<std::string> arrived;  // staged paths

 private:
  WifiArchiveRoad& road_;
  std::unordered_map<std::string, const File*> files_;
};

WifiArchiveRoad::WifiArchiveRoad(Folders folders, Hooks hooks)
    : folders_(std::move(folders)),
      hooks_(std::move(hooks)),
      // One thread: each archive is copied and unpacked before the next, so unpacking keeps number order.
      queue_(std::make_unique<platform::ThreadQueue>("wifiDataArichiveOperationQueue")) {}

WifiArchiveRoad::~WifiArchiveRoad() {
  stop();
  queue_.reset();
  if (zip_) {
    zip_->CloseZipFile2();
    zip_.reset();
    platform::fileio::removeFile(zipPath(index_));
  }
}

std::string WifiArchiveRoad::zipPath(std::int32_t index) const {
  return text::format("%@/zipFile_%@.zip", {folders_.staging, std::to_string(index)});
}

bool WifiArchiveRoad::stopped() const { return stop_ || (hooks_.stopRequested && hooks_.stopRequested()); }

void WifiArchiveRoad::stop() {
  stop_ = true;
  interruptUnpack();
}

void WifiArchiveRoad::interruptUnpack() {
  std::lock_guard lock(unpackLock_);
  if (runningUnpack_) runningUnpack_->stopUnarchiving();
}

bool WifiArchiveRoad::openArchive() {
  auto zip = std::make_unique<HVZipFile>();
  if (!zip->CreateZipFile2(zipPath(index_))) {
    trace("could not make " + zipPath(index_));
    return false;
  }
  zip_ = std::move(zip);
  return true;
}

bool WifiArchiveRoad::add(const std::string& stagedPath, const std::string& line) {
  // Entries are named below the staging folder's parent: "<destination folder>/<folderID>/<encFilename>".
  const std::string base = text::deletingLastPathComponent(folders_.staging) + "/";
  if (!text::startsWith(stagedPath, base) || stagedPath.size() == base.size()) {
    if (hooks_.refused) hooks_.refused({stagedPath, line});
    return true;
  }
  if (!names_.insert(stagedPath).second) return false;  // the engine reported the file again
  if (!zip_ && !openArchive()) {
    if (hooks_.refused) hooks_.refused({stagedPath, line});
    return true;
  }
  const std::string entry = stagedPath.substr(base.size());
  if (!zip_->addFileToZip(stagedPath, entry)) {
    trace("could not add a staged file to archive " + std::to_string(index_));
    if (hooks_.refused) hooks_.refused({stagedPath, line});
    return true;
  }
  files_.push_back({stagedPath, line});
  const std::string chk = stagedPath + "_.chk";
  if (platform::fileio::exists(chk)) zip_->addFileToZip(chk, entry + "_.chk");
  if (files_.size() >= kFilesPerArchive) complete();
  return true;
}

void WifiArchiveRoad::complete() {
  if (files_.empty()) {
    if (zip_) {
      zip_->CloseZipFile2();
      zip_.reset();
      platform::fileio::removeFile(zipPath(index_));
    }
    return;
  }
  const std::int32_t index = index_;
  const std::string path = zipPath(index);
  const std::string base = text::deletingLastPathComponent(folders_.staging) + "/";
  bool closed = zip_ && zip_->CloseZipFile2();
  zip_.reset();
  if (!closed) {
    // Made again from the staged files, under the same entry names as a normal close.
    HVZipFile again;
    closed = again.CreateZipFile2(path);
    for (const File& f : files_) {
      if (!closed) break;
      const std::string entry = f.stagedPath.substr(base.size());
      closed = again.addFileToZip(f.stagedPath, entry);
      const std::string chk = f.stagedPath + "_.chk";
      if (closed && platform::fileio::exists(chk)) again.addFileToZip(chk, entry + "_.chk");
    }
    closed = again.CloseZipFile2() && closed;
  }
  std::vector<File> files = std::move(files_);
  files_.clear();
  names_.clear();
  ++index_;
  if (closed) {
    writeOutput(files, index);
    ++made_;
  } else {
    trace("could not close archive " + std::to_string(index));
    platform::fileio::removeFile(path);
  }
  send(index, std::move(files), closed);
}

void WifiArchiveRoad::writeOutput(const std::vector<File>& files, std::int32_t index) const {
  if (folders_.output.empty()) return;
  // Staged path -> engine line; the line is kept as bytes (a file name need not be UTF-8).
  platform::Value out = platform::Value::dictionary();
  for (const File& f : files) {
    if (!platform::utf16::isValidUtf8(f.stagedPath)) continue;
    out.set(f.stagedPath, platform::Value(platform::Data(f.line.begin(), f.line.end())));
  }
  platform::plist::writeFile(text::format("%@/wifiOutput_%@", {folders_.output, std::to_string(index)}), out,
                             platform::plist::Format::Xml, 0600);
}

void WifiArchiveRoad::send(std::int32_t index, std::vector<File> files, bool closed) {
  ++pending_;
  if (hooks_.queued) hooks_.queued(index);
  queue_->async([this, index, closed, files = std::move(files)] {
    if (closed) {
      copyAndUnpack(index, files);
    } else {
      const bool isStopped = stopped();
      --pending_;
      if (hooks_.settled) hooks_.settled(index, files, isStopped);
    }
  });
}

void WifiArchiveRoad::copyAndUnpack(std::int32_t index, const std::vector<File>& files) {
  const std::string zip = zipPath(index);
  Report report(*this, files);
  const std::string copyPath = folders_.device + "/" + text::lastPathComponent(zip);
  bool isStopped = stopped();
  // The product's folders on the device are never reached through a link.
  const bool plain = !isStopped && plainFolders(folders_.device, folders_.deviceLevels);
  if (!isStopped && !plain) trace("the device folder " + folders_.device + " is no plain folder");
  if (!isStopped && plain) {
    VuroZedazaUnarchiverOperation copy(zip, copyPath);
    copy.setIsTransfer(true);
    copy.setDelegate(&report);
    copy.main();
  }
  platform::fileio::removeFile(zip);
  isStopped = isStopped || stopped();
  if (report.copied && !isStopped) {
    // Entries begin with the destination folder's name: they unpack into its parent.
    VuroZedazaUnarchiverOperation unpack(copyPath, text::deletingLastPathComponent(folders_.device));
    unpack.setUnArchiverCount(index);
    unpack.setDelegate(&report);
    {
      std::lock_guard lock(unpackLock_);
      runningUnpack_ = &unpack;
    }
    if (stopped()) unpack.stopUnarchiving();
    unpack.main();
    {
      std::lock_guard lock(unpackLock_);
      runningUnpack_ = nullptr;
    }
    isStopped = stopped();
  }
  std::vector<File> notArrived;
  for (const File& f : files)
    if (!report.arrived.count(f.stagedPath)) notArrived.push_back(f);
  platform::fileio::removeFile(copyPath);
  if (!folders_.output.empty())
    platform::fileio::removeFile(text::format("%@/wifiOutput_%@", {folders_.output, std::to_string(index)}));
  // Settled once its hook starts, so the owner sees nothing pending from that hook on.
  --pending_;
  if (hooks_.settled) hooks_.settled(index, notArrived, isStopped);
}
