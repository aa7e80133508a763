/*
 * Runs one job to its end on the calling thread: main() either copies a zip file to its target or
 * unpacks it into a folder. Progress from the zip reader passes through a small adapter to the
 * delegate. Cancelling silences the delegate, while stopping a running unpack goes through the
 * reader itself, reached by a pointer that a mutex guards.
 */
#include "backup/VuroZedazaUnarchiverOperation.h"

#include <filesystem>
#include <system_error>

#include "foundation/zip/HVZipFile.h"
#include "platform/Text.h"

namespace fs = std::filesystem;
namespace text = platform::text;

class VuroZedazaUnarchiverOperation::ZipReport : public HVZipFileDelegate {
 public:
  explicit ZipReport(VuroZedazaUnarchiverOperation* op) : op_(op) {}
  void unarchivingCompleteForFile(const std::string& path) override {
    if (op_->isCancelled() || !op_->delegate_) return;
    op_->delegate_->didCompleteArchivingOfFile(reportedNameOfExtractedFile(path));
  }

 private:
  VuroZedazaUnarchiverOperation* op_;
};

VuroZedazaUnarchiverOperation::VuroZedazaUnarchiverOperation(std::string zipFilePath, std::string locationPath)
    : zipFilePath_(std::move(zipFilePath)), locationPath_(std::move(locationPath)) {}

VuroZedazaUnarchiverOperation::~VuroZedazaUnarchiverOperation() = default;

std::string VuroZedazaUnarchiverOperation::zipIndexOfPath(const std::string& zipPath) {
  const std::size_t dot = zipPath.rfind(".zip");
  if (dot == std::string::npos || dot == 0) return {};
  std::size_t start = dot;
  while (start > 0 && zipPath[start - 1] >= '0' && zipPath[start - 1] <= '9') --start;
  // For "zipFile_12.zip" the scan stops after the "_" and gives "12". Digits without a "_" before
  // them do not count, so "photo12.zip" falls through to its last character, "2".
  if (start < dot && start > 0 && zipPath[start - 1] == '_') return zipPath.substr(start, dot - start);
  return zipPath.substr(dot - 1, 1);
}

std::string VuroZedazaUnarchiverOperation::reportedNameOfExtractedFile(const std::string& path) {
  const std::string name = text::lastPathComponent(path);
  const std::string parent = text::lastPathComponent(text::deletingLastPathComponent(path));
  // The leading "/" matters: WifiArchiveRoad's report appends this name to its staging folder to
  // find the staged file.
  if (parent.empty() || parent == "/" || text::deletingLastPathComponent(path) == path) return "/" + name;
  return text::format("/%@/%@", {parent, name});
}

void VuroZedazaUnarchiverOperation::main() {
  if (cancelled_) return;
  if (isTransfer_) performTranfer();
  else performUnarchive();
}

void VuroZedazaUnarchiverOperation::performTranfer() {
  const std::string source = text::standardizePath(zipFilePath_);
  const std::string target = text::standardizePath(locationPath_);
  // Never through a link or onto an existing file: the copy creates the target anew.
  std::error_code ec;
  bool copied = fs::copy_file(source, target, fs::copy_options::none, ec);
  if (!copied) {
    // The first try may have failed because the target's folder is missing. An error from making
    // it is dropped, since the next copy fails too and its message is the one reported.
    std::error_code mk;
    fs::create_directories(fs::path(target).parent_path(), mk);
    copied = fs::copy_file(source, target, fs::copy_options::none, ec);
  }
  // With copy_options::none an existing target makes copy_file fail, so an occupied name reaches
  // this third try.
  if (!copied) {
    std::error_code rm;
    fs::remove(target, rm);  // a link goes, not what it names
    copied = fs::copy_file(source, target, fs::copy_options::none, ec);
  }
  if (cancelled_ || !delegate_) return;
  if (copied) delegate_->didFinishTransferForFile(target);
  else delegate_->didFailToTransferForFile(target, ec.message());
}

void VuroZedazaUnarchiverOperation::performUnarchive() {
  HVZipFile zip;
  zip.setDelegate(std::make_shared<ZipReport>(this));
  const std::string index = zipIndexOfPath(zipFilePath_);
  if (!zip.UnzipOpenFile(zipFilePath_)) {
    if (!cancelled_ && delegate_) delegate_->didFailToUnArchiverForFiles(index);
    return;
  }
  {
    // The lock covers just the pointer change. Holding it while unpacking would deadlock, because
    // a delegate told of a finished file may call stopUnarchiving(), which takes the same mutex on
    // the same thread.
    std::lock_guard lock(zipMutex_);
    zip_ = &zip;
  }
  if (!cancelled_ && delegate_) delegate_->didStartUnarchivingOfZipFileIndex(unArchiverCount_);
  const bool ok = zip.UnzipFileTo(locationPath_, true);
  zip.UnzipCloseFile();
  {
    // Cleared before the local reader is destroyed, so a later stopUnarchiving() finds null
    // instead of a dangling pointer.
    std::lock_guard lock(zipMutex_);
    zip_ = nullptr;
  }
  if (cancelled_ || !delegate_) return;
  if (ok) delegate_->didFinishUnArchiverForFiles(index);
  else delegate_->didFailToUnArchiverForFiles(index);
}

void VuroZedazaUnarchiverOperation::stopUnarchiving() {
  std::lock_guard lock(zipMutex_);
  if (zip_) zip_->setShouldStopUnarching(true);
}
