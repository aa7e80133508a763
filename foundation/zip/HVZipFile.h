#pragma once
// Zip archives on minizip: deflate entries, optional traditional zip encryption, extraction with an
// overwrite question, a per-file completion notice and a stop flag.
//
// One object writes one archive or reads one archive at a time, used by one thread; only
// setShouldStopUnarching() may come from another thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

// What extraction tells its owner. Every member is optional (empty defaults).
class HVZipFileDelegate {
 public:
  virtual ~HVZipFileDelegate() = default;
  // Asked before an existing file is replaced (unless overwriting was requested); true allows it.
  virtual bool OverWriteOperation(const std::string& /*destinationPath*/) { return true; }
  // A reading error: "Failed", "Error occurs", "Error occurs while getting file info" or
  // "Failed to reading zip file".
  virtual void ErrorMessage(const std::string& /*message*/) {}
  // A file was written completely, its modification date set, and it is in place.
  virtual void unarchivingCompleteForFile(const std::string& /*destinationPath*/) {}
};

class HVZipFile {
 public:
  HVZipFile();
  ~HVZipFile();  // closes an archive still open for writing or reading
  HVZipFile(const HVZipFile&) = delete;
  HVZipFile& operator=(const HVZipFile&) = delete;

  // Writing. An existing file at `path` is replaced.
  bool CreateZipFile2(const std::string& path);
  bool CreateZipFile2(const std::string& path, const std::string& password);
  // Adds the file at `path` as one entry named `newname`, streamed in chunks. False when no
  // archive is open, the source cannot be read whole, or minizip fails; an unreadable source adds
  // no entry.
  bool addFileToZip(const std::string& path, const std::string& newname);
  // Forgets the password and closes the archive; false when none was open or closing failed.
  bool CloseZipFile2();

  // Reading.
  bool UnzipOpenFile(const std::string& path);
  bool UnzipOpenFile(const std::string& path, const std::string& password);
  // Extracts every entry under `folder`. True when the last entry was passed and every entry that
  // was written came out whole; false when it stopped early or an entry could not be read.
  // Entries with absolute or ".." names, and entries that would land outside `folder` through an
  // existing link, are skipped; folder entries ("name/") make their folder. An entry whose data
  // fails (wrong password, damage, CRC or size mismatch) leaves no file of its own behind and an
  // earlier file at its destination untouched, and is never reported complete.
  bool UnzipFileTo(const std::string& folder, bool overWrite);
  // Forgets the password and closes the archive being read; true when closed cleanly or none was open.
  bool UnzipCloseFile();

  std::shared_ptr<HVZipFileDelegate> delegate() const { return _delegate; }
  void setDelegate(std::shared_ptr<HVZipFileDelegate> delegate) { _delegate = std::move(delegate); }
  // Read once before each entry; the flag stays set until reset.
  void setShouldStopUnarching(bool stop) { _shouldStopUnarching.store(stop); }

  // Rebuilds the central directory of a damaged archive (one whose end was cut off) from its local
  // entry headers, writing the result to `repairedPath`. `recoveredEntries` receives the number of
  // entries found. False when nothing could be recovered or the output could not be written.
  static bool RepairZipFile(const std::string& path, const std::string& repairedPath,
                            std::uint64_t* recoveredEntries = nullptr);

 private:
  void reportError(const std::string& message);

  void* _zipFile = nullptr;    // zipFile of minizip
  void* _unzipFile = nullptr;  // unzFile of minizip
  std::string _password;
  std::shared_ptr<HVZipFileDelegate> _delegate;
  std::atomic<bool> _shouldStopUnarching{false};
};
