#pragma once
// One queued step of the Wi-Fi disk's numbered zip files: either copies a zip file into place
// (isTransfer) or unpacks it into a folder with the program's zip reader, which keeps every entry
// inside the folder (no absolute or ".." names, nothing written through a link). The delegate
// hears exactly one finish or fail call unless the operation is cancelled.
//
// Threads: set up before it is queued; main() runs once on the queue's thread; cancel() and
// stopUnarchiving() may come from any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class HVZipFile;

class QarnVuroZedazaArchiverProtocol {
 public:
  virtual ~QarnVuroZedazaArchiverProtocol() = default;
  virtual void didFinishTransferForFile(const std::string& /*target*/) {}
  virtual void didFailToTransferForFile(const std::string& /*target*/, const std::string& /*error*/) {}
  virtual void didStartUnarchivingOfZipFileIndex(std::int64_t /*index*/) {}
  // "/<parent folder>/<file name>" of one unpacked file.
  virtual void didCompleteArchivingOfFile(const std::string& /*file*/) {}
  // The zip file's number ("zipFile_12.zip" -> "12").
  virtual void didFinishUnArchiverForFiles(const std::string& /*zipIndex*/) {}
  virtual void didFailToUnArchiverForFiles(const std::string& /*zipIndex*/) {}
};

class VuroZedazaUnarchiverOperation {
 public:
  VuroZedazaUnarchiverOperation(std::string zipFilePath, std::string locationPath);
  ~VuroZedazaUnarchiverOperation();
  VuroZedazaUnarchiverOperation(const VuroZedazaUnarchiverOperation&) = delete;
  VuroZedazaUnarchiverOperation& operator=(const VuroZedazaUnarchiverOperation&) = delete;

  void setIsTransfer(bool v) { isTransfer_ = v; }
  void setUnArchiverCount(std::int64_t v) { unArchiverCount_ = v; }
  void setDelegate(QarnVuroZedazaArchiverProtocol* d) { delegate_ = d; }
  const std::string& zipFilePath() const { return zipFilePath_; }
  const std::string& locationPath() const { return locationPath_; }

  void main();
  void cancel() { cancelled_ = true; }
  bool isCancelled() const { return cancelled_.load(); }
  void stopUnarchiving();

  // The number before ".zip" after the last "_" (all of its digits); the last character before
  // ".zip" when there is no such number.
  static std::string zipIndexOfPath(const std::string& zipPath);
  // "/<parent>/<name>" of an unpacked file ("/<name>" when it has no parent folder).
  static std::string reportedNameOfExtractedFile(const std::string& path);

 private:
  class ZipReport;
  void performTranfer();
  void performUnarchive();

  std::string zipFilePath_;
  std::string locationPath_;
  QarnVuroZedazaArchiverProtocol* delegate_ = nullptr;
  bool isTransfer_ = false;
  std::int64_t unArchiverCount_ = 0;
  std::atomic<bool> cancelled_{false};
  std::mutex zipMutex_;
  HVZipFile* zip_ = nullptr;  // while unpacking
};
