// QarnOperationManager: the numbered source files and the restore-search delegate.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "engine/EngineSecretFiles.h"
#include "foundation/accounts/ClientUser.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/http/ProxyController.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "qarn/manager/QarnOperationManager.h"

namespace text = platform::text;
using platform::Value;

namespace {

// The entries are parted by a line break with none after the last, so a list file has no empty
// last line. An empty vector gives an empty string.
std::string joinLines(const std::vector<std::string>& entries) {
  std::size_t size = 0;
  for (const std::string& e : entries) size += e.size() + 1;
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out.push_back('\n');
    out.append(entries[i]);
  }
  return out;
}

bool holdsAny(const std::string& s, const char* chars) { return s.find_first_of(chars) != std::string::npos; }

std::string withoutTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Takes the first line that still holds something after trimming; text of blank lines alone gives
// an empty string. The restore failure reasons are cut to one line this way.
std::string firstLine(const std::string& s) {
  for (const std::string& line : text::split(s, "\n")) {
    std::string t = text::trim(line);
    if (!t.empty()) return t;
  }
  return {};
}

void traceInteractive(const std::string& line) { platform::trace(platform::TraceKind::Interactive, line, true); }

}  // namespace

// The number of entries at which writeSelection closes a restore list; flushPendingRestoreEntries
// waits for twice as many, since the entries alternate between two lists.
std::int32_t QarnOperationManager::batchThreshold() const { return (mIsLocalBackup || mIsLocalRestore) ? 1500 : 950; }

std::string QarnOperationManager::sourceFilePath(bool small, std::int32_t n) const {
  return (small ? mBackupTempSourceFilePath_ForLessThan3MB : mBackupTempSourceFilePath) + "_" + std::to_string(n);
}

// The count is read on the queue because writeBackupSetList changes it there; the const_cast
// serves that call and changes nothing. Files are numbered from 0, so the count is also the next
// unused number.
std::int32_t QarnOperationManager::writtenSourceFileCount(bool small) const {
  std::int32_t n = 0;
  const_cast<QarnOperationManager*>(this)->onQueueSync(
      [&] { n = small ? mBackupsetFileCountLessThan3MB : mBackupsetFileCount; });
  return n;
}

// The locks are taken one after another and not nested, so no lock order arises here. Other
// threads may therefore see the reset half done.
void QarnOperationManager::resetSourceFilesAndFilters() {
  isEngine1Started = isEngine2Started = false;
  {
    std::lock_guard lock(mSourceFolderLock);
    mSourceFolder.reset();
    mSourceFolderPath.clear();
  }
  mEngineOneSize = mEngineTwoSize = 0;
  fileExists = false;
  mIsRestoreSearchRunning = false;
  {
    std::lock_guard lock(mSourceFileLock);
    mUncarriedEntries.clear();
  }
  {
    std::lock_guard lock(mSearchLock);
    // continueRestoreSearches decides from these three whether the list is complete. A started
    // count left from the last run would let a mirror-path restore take its list for finished too
    // soon.
    mRunningSearches.clear();
    mFileChainStarted = false;
    mFolderSearchesStarted = 0;
  }
  {
    std::lock_guard lock(mLockforSelectedFile);
    mSelectedFilePathsLessThan_3MB_ForWifiDevice.clear();
    mSelectedWalked.clear();
    mSelectedWalkedSmall.clear();
  }
  {
    std::lock_guard lock(mFilterLock);
    mSkippedFiles.clear();
    excludeLoggingCount = 0;
  }
  isExcludedFromBackupSet_ = false;
  mTotalBackupSize = 0;
  backupstopped = false;
  mShouldDecreseCount = false;
  mFormalExitDone = false;
}

// Neither source covers the whole life of a search: startRestoreSearch enters it in the set before
// searchDidStart raises the flag, and searchDidFailWithError lowers the flag while the set may
// still hold it.
bool QarnOperationManager::isRestoreSearchRunning() const {
  std::lock_guard lock(mSearchLock);
  return mIsRestoreSearchRunning.load() || !mRunningSearches.empty();
}

// ---- entry forms ----

std::optional<std::string> QarnOperationManager::dedupRecordEntry(const Value& r) {
  // The record becomes path, ":", checksum and then five fields parted by "$", with the date as
  // Unix seconds. Path "/a", checksum "abc", date 1600000000, size 17 and ids 11, 22, 33 give
  // "/a:abc$00000000001600000000$00000000000000000017$11$22$33". With no value returned,
  // writeBackupSetToOperationFiles refuses the path by name.
  const std::string path = r["FILE_PATH"].asString();
  const std::string checksum = r["CHECKSUM_VALUE"].toString();
  const std::string size = r["FILE_SIZE"].isNull() ? "0" : r["FILE_SIZE"].toString();
  const std::string fileSeek = r["CHECKSUM_FILESEEKID"].toString();
  const std::string folderSeek = r["CHECKSUM_FOLDERSEEKID"].toString();
  const std::string fullSeek = r["CHECKSUM_FULLPATHSEEKID"].toString();
  // The reader takes everything before the last ":" as the path: no field after it may hold a
  // separator, and no part of the record a line break.
  if (path.empty() || checksum.empty() || holdsAny(path, "\n")) return std::nullopt;
  // The path itself may hold ":" and "$": "/a:b$c/d]" is accepted, while a checksum of "ab$c" or
  // an id of "3:3" refuses the record.
  for (const std::string* f : {&checksum, &size, &fileSeek, &folderSeek, &fullSeek})
    if (holdsAny(*f, ":$\n\r")) return std::nullopt;
  // A date that does not convert refuses the record too. Padding is less strict: where it gives no
  // value, the number goes in as it is.
  std::optional<std::string> seconds = HVUtility::convertDateFormatToUnix(r["CHECKSUM_FILELMD"].asString());
  if (!seconds) return std::nullopt;
  return path + ":" + checksum + "$" + HVUtility::appendZeroesToString(*seconds).value_or(*seconds) + "$" +
         HVUtility::appendZeroesToString(size).value_or(size) + "$" + fileSeek + "$" + folderSeek + "$" + fullSeek;
}

// A "$" somewhere after the last ":" is enough. "/h/x:abc$1" reads as a record; "/h/a$b:c" does
// not, as its "$" comes before the colon. In a dedup list the writers refuse such a plain path,
// whose tail would pass for checksum fields.
bool QarnOperationManager::readsAsDedupRecord(const std::string& path) {
  const std::size_t colon = path.rfind(':');
  return colon != std::string::npos && path.find('$', colon) != std::string::npos;
}

// d is how far a result's version lies above folderVersion. The digits are filled to three: 9
// gives "_HVVER009" and 10 gives "_HVVER010". Outside 1 to 29 there is no suffix and the entry
// keeps its plain name.
std::optional<std::string> QarnOperationManager::folderVersionSuffix(std::int64_t d) {
  if (d < 1 || d > 29) return std::nullopt;
  return (d < 10 ? "_HVVER00" : "_HVVER0") + std::to_string(d);
}

// Online results go by FileName, local ones by their stored folder and name. With folderVersion 1,
// a local result of version 4 in folder 77 stored as abc becomes "/77/abc_HVVER003"; without
// versions it is "pc/77/abc". With no value returned, searchDidReceiveData refuses the result.
std::optional<std::string> QarnOperationManager::restoreEntryForResult(const Value& result) const {
  const std::string name = result["FileName"].asString();
  std::optional<std::string> suffix;
  if (isFolderVersionRestore) suffix = folderVersionSuffix(result["VersionInfo"].toInt() - folderVersion);
  if (mIsLocalRestore) {
    const std::string folderID = result["folderID"].toString();
    const std::string encName = result["encFilename"].toString();
    // The index names one stored file: each part must stay one component below the destination.
    if (!text::isSafePathComponent(folderID) || !text::isSafePathComponent(encName)) return std::nullopt;
    if (isFolderVersionRestore) return "/" + folderID + "/" + encName + suffix.value_or("");
    const std::string pc = result["mpcName"].toString();
    if (!text::isSafePathComponent(pc)) return std::nullopt;
    return pc + "/" + folderID + "/" + encName;
  }
  if (name.empty() || holdsAny(name, "\n")) return std::nullopt;
  return name + suffix.value_or("");
}

// Makes an entry begin with the restore folder's own name, matching the root line of
// writeBackupSetList: for "/a/b/" the root is "/a/" and "/a/b/c/y.txt" becomes "b/c/y.txt".
// Without a restore folder the path stays unchanged.
std::string QarnOperationManager::relativeRestoreEntry(const std::string& serverPath) const {
  // Folder and result may differ in a leading "/" (both are below the account's home).
  auto relative = [](std::string p) {
    const std::size_t from = p.find_first_not_of('/');
    return from == std::string::npos ? std::string() : p.substr(from);
  };
  const std::string folder = relative(withoutTrailingSlashes(mFolderForRelativeRestoreWrite));
  if (folder.empty()) return serverPath;
  const std::string path = relative(serverPath);
  std::string below = path;
  // The folder may open the path or stand further in: "home/a/b/x.txt" with folder "a/b" gives
  // "b/x.txt". Found in neither place, the whole path goes below the folder's name.
  if (text::startsWith(path, folder + "/")) below = path.substr(folder.size() + 1);
  else if (const std::size_t at = path.find(folder + "/"); at != std::string::npos) below = path.substr(at + folder.size() + 1);
  return text::lastPathComponent(folder) + "/" + below;
}

// ---- names left out ----

void QarnOperationManager::refuseUncarriedEntry(const std::string& name) {
  {
    std::lock_guard lock(mSourceFileLock);
    // A name passes once until the set is reset, so a file met again in a later batch raises
    // neither the failure count nor a second message. The lock ends before the queue and the
    // delegate are called.
    if (!mUncarriedEntries.insert(name).second) return;
  }
  traceInteractive("Left out of the engine list: " + name);
  onQueueSync([this] { ++mFailureCount; });
  notifyDelegate([name](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase& m) {
    d.operationDidReceiveErrors(kUncarriedNameReason, name, m);
  });
}

void QarnOperationManager::logFat32Skip(const std::string& path, std::uint64_t size) {
  const std::string line = text::format(
      "[Skipped] File: %@, File size: %@ Description: The destination drive format is of FAT32, so it can backup files "
      "only up to 4 GB in size.",
      {path, HVUtility::formatedFileSizeAsString(size)});
  const std::string session = delegate_ ? delegate_->mBackupSessionFilePath() : std::string();
  if (!session.empty()) HVBackupProgressLogger::progressLogger().writeSessionLog(line, session, true);
}

// ---- writers ----

std::int32_t QarnOperationManager::takeFileNumber(bool small) { return writtenSourceFileCount(small); }

namespace {

// The held folder is still the one at `path` (not removed, moved or replaced since).
bool stillInPlace(int folder, const std::string& path) {
  // lstat does not follow links, so a symbolic link now at the path fails the directory test.
  // Device and inode tell the held folder from another made under the same name.
  struct stat held {}, now {};
  return ::fstat(folder, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && S_ISDIR(now.st_mode) &&
         held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

}  // namespace

// Writes through the held folder descriptor. A failure is traced but not handed back, so
// writeBackupSetList publishes the number in either case and the numbering has no gap.
void QarnOperationManager::writeSourceFile(const std::string& path, const std::string& text) {
  const std::string folder = text::deletingLastPathComponent(path);
  const std::string name = text::lastPathComponent(path);
  {
    std::lock_guard lock(mSourceFolderLock);
    // Without the stillInPlace test a file could be written with success into a folder that was
    // moved aside, where its path no longer leads. A failed write falls through too and gets a
    // second attempt in the folder made below.
    if (mSourceFolder.valid() && mSourceFolderPath == folder && stillInPlace(mSourceFolder.get(), folder) &&
        platform::safefile::writeAtomicallyAt(mSourceFolder.get(), name, text, 0600))
      return;
    // The run's first file, or the folder went: made (again) and held from here on.
    mSourceFolder = platform::safefile::makeFolders(folder, 0700);
    mSourceFolderPath = folder;
    if (mSourceFolder.valid() && platform::safefile::writeAtomicallyAt(mSourceFolder.get(), name, text, 0600)) return;
  }
  // A file that cannot be written is left to the engine run started on it.
  traceInteractive("Unable to write the source file " + path);
}

// The caller must hold mWriterLock and have taken n under it: raising the count to n + 1 below is
// what uses the number up. The engine start comes last, as it reads that count.
void QarnOperationManager::writeBackupSetList(const std::vector<std::string>& entries, std::int32_t n, int engine,
                                              bool small) {
  std::string contents = joinLines(entries);
  // For restore folder "/a/b/" the end slash is cut first, so the parent is "/a" and the root line
  // "/a/". A folder directly below "/" gives "/", and a local restore keeps "//". A list opening
  // with the marker gets no root line.
  if (isRestore && !shouldRestoreMirrorPath && !text::startsWith(contents, kRestoreMarker)) {
    // The folder the engine puts the entries under: the restore folder's parent.
    std::string root = "//";
    if (!mIsLocalRestore) {
      const std::string parent = text::deletingLastPathComponent(withoutTrailingSlashes(mFolderForRelativeRestoreWrite));
      root = parent.empty() || parent == "/" ? "/" : parent + "/";
    }
    contents = root + "\n" + contents;
  }
  writeSourceFile(sourceFilePath(small, n), contents);
  const auto carried = static_cast<std::uint64_t>(std::count_if(
      entries.begin(), entries.end(), [](const std::string& e) { return e != kRestoreMarker; }));
  // Published once the file is complete: load sharing takes files below this count.
  onQueueSync([&] {
    std::int32_t& written = small ? mBackupsetFileCountLessThan3MB : mBackupsetFileCount;
    written = std::max(written, n + 1);
    if (!consideredFromCatalogue_) filesConsideredforBackup += carried;
  });
  noteChunksChanged();  // an engine waiting for the next file takes it now
  startEngineFromWriter(engine, small);
}

// Chooses the file on the queue and starts the engine after leaving it. Setting the flag and
// raising the counter in one queue step keeps two writers from starting an engine twice or taking
// one file for both.
void QarnOperationManager::startEngineFromWriter(int engine, bool small) {
  if (engine != 1 && engine != 2) return;
  std::string path;
  onQueueSync([&] {
    if (mIsBackupCancel) return;
    bool& started = engine == 1 ? isEngine1Started : isEngine2Started;
    if (started || (engine == 2 && !shouldStartEngineTwo)) return;
    // Small files go once the whole list is known.
    if (small && !mFilesEnumerationDone) return;
    // Engines take the files in number order: the next one, not necessarily the one just written.
    std::int32_t& counter = small ? mBackupsetCountOnTheFlyLessThan3MB : mBackupsetCountOnTheFly;
    // The other engine's load sharing may have taken every file written so far: this engine then
    // waits for the next file, or never starts when none comes.
    if (counter + 1 >= (small ? mBackupsetFileCountLessThan3MB : mBackupsetFileCount)) return;
    if (small) isLessThan3MBBackupStarted = true;
    started = true;
    path = sourceFilePath(small, ++counter);
  });
  if (!path.empty()) startEngineOnSourceFile(engine, path);
}

void QarnOperationManager::startEngineOnSourceFile(int engine, const std::string& path) {
  QarnfireBackupProcessForEngine({engine == 1 ? "1" : "2", path});
}

// Called after a batch, but acts only once the listing is complete and both counts are still 0.
// Before that an empty batch proves nothing, as a later one may bring files.
void QarnOperationManager::reportNothingWritten() {
  bool nothing = false;
  onQueueSync([&] { nothing = mFilesEnumerationDone && mBackupsetFileCount == 0 && mBackupsetFileCountLessThan3MB == 0; });
  if (!nothing) return;
  if (isRestore) {
    failRun(
        "Unable to get the filelist due to following reasons:\n1. Empty folder(s) selected for restore.\n2. "
        "Intermittent internet connection.");
    return;
  }
  // A backup whose every file was in place already, left out or skipped has nothing for the
  // engines: it ends as a run without engine work, as its failures say.
  exitBackupFormally();
}

// Passes a copy, as writeSelection moves the entries out, and gives no sizes. A batch that is not
// for a restore then counts as 0 bytes and stays whole on engine 1.
void QarnOperationManager::writeRestoreSetToOperationFiles(const std::vector<std::string>& selection,
                                                           bool isLessThan3MB) {
  writeSelection(std::vector<std::string>(selection), {}, isLessThan3MB);
}

// Restore entries alternate between two lists, which are closed at the threshold; backup entries
// are cut once by bytes and written at the end, whatever their number. sizes runs parallel to
// selection, marker included, and missing ones count as 0.
void QarnOperationManager::writeSelection(std::vector<std::string>&& selection, const std::vector<std::uint64_t>& sizes,
                                          bool isLessThan3MB) {
  if (selection.empty()) return;
  std::lock_guard writer(mWriterLock);
  const bool small = isLessThan3MB;
  const std::int32_t threshold = batchThreshold();
  const bool relative = isRestore && !shouldRestoreMirrorPath;
  const bool dedupList = !isRestore && (userType == 1 || userType == 2);
  std::vector<std::string> lists[2];
  mEngineOneSize = mEngineTwoSize = 0;
  std::size_t begin = 0;
  const bool markerMode = selection.front() == kRestoreMarker;
  if (markerMode) begin = 1;
  auto flush = [&](int i) {
    // takeFileNumber reads the count without reserving a number. Both calls must stay under
    // mWriterLock, or two batches could write to the same file.
    writeBackupSetList(lists[i], takeFileNumber(small), i + 1, small);
    lists[i].clear();
  };
  std::size_t placed = 0;
  std::uint64_t considered = 0;
  // A backup batch is cut in two runs of the walk's order with about half the bytes each (within
  // one file's size; a batch of no bytes stays whole on engine 1): the engines then work in
  // different folders instead of taking turns in each.
  auto sizeOf = [&](std::size_t k) -> std::uint64_t { return !isRestore && k < sizes.size() ? sizes[k] : 0; };
  std::uint64_t batchBytes = 0;
  for (std::size_t k = begin; k < selection.size(); ++k) batchBytes += sizeOf(k);
  bool secondHalf = false;
  for (std::size_t k = begin; k < selection.size(); ++k) {
    std::string entry = std::move(selection[k]);
    const std::uint64_t size = sizeOf(k);
    // A line break would split the entry into two lines. The refusal comes before placed is
    // raised, so a refused name does not disturb the alternation of the rest.
    if (entry.find('\n') != std::string::npos || (dedupList && readsAsDedupRecord(entry))) {
      refuseUncarriedEntry(entry);
      continue;
    }
    if (isRestore) {
      const int i = static_cast<int>(placed++ % 2);
      if (relative) {
        if (markerMode) {
          // A list emptied by a flush opens with the marker again. The marker counts towards the
          // threshold, so a full online list holds it and 949 entries.
          if (lists[i].empty()) lists[i].push_back(kRestoreMarker);
        } else if (!mIsLocalRestore) {
          entry = relativeRestoreEntry(entry);
        }
      }
      lists[i].push_back(std::move(entry));
      if (static_cast<std::int32_t>(lists[i].size()) >= threshold) flush(i);
      continue;
    }
    if (forOB) ++considered;
    // The cut nearest to half: this entry goes to engine 2 when it would take engine 1 past the middle.
    if (batchBytes > 0 && !lists[0].empty() && 2 * mEngineOneSize + size > batchBytes) secondHalf = true;
    // Sizes 10, 10, 10, 12, 12, 12 make 66 bytes. At the third entry 2 * 20 + 10 = 50 is not past
    // 66; at the fourth 2 * 30 + 12 = 72 is, so engine 1 keeps 30 bytes and engine 2 gets 36.
    // secondHalf is not lowered again, which keeps both runs unbroken.
    const int i = secondHalf ? 1 : 0;
    (i == 0 ? mEngineOneSize : mEngineTwoSize) += size;
    lists[i].push_back(std::move(entry));
  }
  const std::uint64_t listedBytes = mEngineOneSize + mEngineTwoSize;
  if (considered || listedBytes) {
    onQueueSync([&] {
      filesConsideredforOp += considered;
      mTotalBytes += static_cast<std::int64_t>(listedBytes);
    });
  }
  for (int i : {0, 1}) {
    if (lists[i].empty()) continue;
    traceInteractive(i == 0 ? "-------normally  engine 1 is running  -- " : "-------normally   engine 2 is running  -- ");
    flush(i);
  }
  mEngineOneSize = mEngineTwoSize = 0;
  reportNothingWritten();
}

// A batch of records gives at most two files. In-sync, refused and oversized records are sorted
// out, and the rest goes to the engine with fewer bytes. A stop seen during or after the loop
// still publishes the counters but writes no list.
void QarnOperationManager::writeBackupSetToOperationFiles(const platform::Array& records) {
  auto stopped = [this] {
    bool s = false;
    onQueueSync([&] { s = mIsBackupCancel || mErrorCode != 0; });
    return s || backupstopped.load();
  };
  if (stopped()) return;
  std::vector<std::pair<std::string, std::uint64_t>> tooLarge;
  // The session log is the delegate's: named once no lock of the writer is held.
  struct SkipLog {
    QarnOperationManager& m;
    std::vector<std::pair<std::string, std::uint64_t>>& skipped;
    // The object is declared before the writer lock and so destroyed after it, on an early return
    // too. tooLarge is declared earlier still and outlives both.
    ~SkipLog() {
      for (const auto& [path, size] : skipped) m.logFat32Skip(path, size);
    }
  } skipLog{*this, tooLarge};
  std::unique_lock writer(mWriterLock);
  const bool dedup = userType == 1 || userType == 2;
  std::vector<std::string> lists[2];
  mEngineOneSize = mEngineTwoSize = 0;
  std::size_t first = !records.empty() && records.front()["FILE_PATH"].asString() == kRestoreMarker ? 1 : 0;
  std::uint64_t considered = 0, inSync = 0;
  std::int64_t inSyncBytes = 0;
  bool interrupted = false;
  for (std::size_t k = first; k < records.size(); ++k) {
    // Every 64 records, so that a stop ends a large batch soon without a queue trip per record.
    if (k % 64 == 63 && stopped()) {
      interrupted = true;
      break;
    }
    const Value& r = records[k];
    const std::string path = r["FILE_PATH"].asString();
    // A negative size is taken as 0; cast to unsigned it would become huge and upset the balance
    // and the FAT32 test.
    const std::uint64_t size = static_cast<std::uint64_t>(std::max<std::int64_t>(0, r["FILE_SIZE"].toInt()));
    if (dedup && !r["BACKUP_STATUS"].isNull() && r["BACKUP_STATUS"].toInt() == 0) {
      // Already on the server: counted as in sync, nothing to send.
      ++inSync;
      inSyncBytes += static_cast<std::int64_t>(size);
      continue;
    }
    std::optional<std::string> entry;
    // A record without a checksum falls back to the plain path. One whose checksum is there but
    // which dedupRecordEntry refuses gets no such fallback and is left out by name.
    if (dedup && !r["CHECKSUM_VALUE"].toString().empty()) {
      entry = dedupRecordEntry(r);
    } else if (path.find('\n') == std::string::npos && !(dedup && readsAsDedupRecord(path))) {
      entry = path;
    }
    if (dedup) fileExists = false;
    if (!entry || path.empty()) {
      refuseUncarriedEntry(path);
      continue;
    }
    if (forOB) ++considered;
    if (mIsLocalBackup && isFatFS && tooLargeForFat32(size)) {
      tooLarge.emplace_back(path, size);
      continue;
    }
    // A tie goes to engine 1. Sizes 10, 5, 5 give engine 1 the first and engine 2 the other two,
    // since 10 is above 0 and then above 5.
    const int i = mEngineOneSize > mEngineTwoSize ? 1 : 0;
    (i == 0 ? mEngineOneSize : mEngineTwoSize) += size;
    lists[i].push_back(std::move(*entry));
  }
  const std::uint64_t listed = mEngineOneSize + mEngineTwoSize;
  // Published before the stop test, so that an interrupted run's totals hold what was counted so
  // far. In-sync records count as considered whether or not forOB is set.
  onQueueSync([&] {
    mIncSuccessCount += static_cast<std::int32_t>(inSync);
    filesConsideredforOp += considered + inSync;
    mTotalSyncSize += static_cast<std::uint64_t>(inSyncBytes);
    if (mIsLocalBackup) mTotalBytes += static_cast<std::int64_t>(listed);
  });
  if (interrupted || stopped()) return;
  for (int i : {0, 1}) {
    if (!lists[i].empty()) writeBackupSetList(lists[i], takeFileNumber(false), i + 1, false);
  }
  mEngineOneSize = mEngineTwoSize = 0;
  // reportNothingWritten may end the run, so the writer lock is let go first.
  writer.unlock();
  reportNothingWritten();
}

// ---- restore search ----

std::pair<std::string, std::vector<std::string>> QarnOperationManager::localRestoreFiles(const Value& entry) {
  // An entry is one path or a dictionary of a single folder: {"/Docs": ["a.txt", "b.txt"]} gives
  // "/Docs" with "/Docs/a.txt" and "/Docs/b.txt". Empty or non-string names are passed over;
  // another shape gives an empty root and no files.
  if (entry.isString()) return {entry.asString(), {entry.asString()}};
  std::pair<std::string, std::vector<std::string>> out;
  if (!entry.isDictionary() || entry.asDictionary().size() != 1) return out;
  const auto& [folder, names] = *entry.asDictionary().begin();
  out.first = folder;
  for (const Value& n : names.asArray())
    if (n.isString() && !n.asString().empty()) out.second.push_back(text::appendingPathComponent(folder, n.asString()));
  return out;
}

// mRestoreSearches takes ownership, and the search stays there after its end, where
// completeRestoreFileList still looks for the last one. The type set here, 2 for single files and
// 1 for folders, later tells continueRestoreSearches which chain has ended.
void QarnOperationManager::startRestoreSearch(RestoreSearchKind kind, const std::string& root, const std::string& key,
                                              std::vector<std::string> files) {
  auto search = std::make_unique<SearchController>(userObject_ ? userObject_ : std::make_shared<ClientUser>(userObject()));
  SearchController& s = *search;
  s.setDelegate(this);
  s.setExecutorPath(mHalvernExecutorPath);
  if (mProxyObject) s.setProxyDetails(*mProxyObject);
  s.setMNBSupportFileManger(fileManager_.get());
  s.setTimings(timings_.engine);
  s.setIsFolderVersionRestore(isFolderVersionRestore);
  s.setFolderVersion(folderVersion);
  s.setPathRoot(root);
  s.setSearchKey(key);
  s.setMIsLocalSearch(kind != RestoreSearchKind::Engine);
  s.setOpType(kind == RestoreSearchKind::LocalFiles ? 2 : 1);
  {
    std::lock_guard lock(mSearchLock);
    // Registered before the start: a search that ended first and was entered afterwards would stay
    // in the set, and the list would not be seen as complete.
    mRunningSearches.insert(&s);
    if (kind == RestoreSearchKind::LocalFiles) mFileChainStarted = true;
    else ++mFolderSearchesStarted;
    mRestoreSearches.push_back(std::move(search));
  }
  switch (kind) {
    case RestoreSearchKind::Engine: s.startSearch(); break;
    case RestoreSearchKind::LocalFolder: s.startLocalSearch(); break;
    case RestoreSearchKind::LocalFiles: s.startSearchForFiles(files.empty() ? std::vector<std::string>{root} : files); break;
  }
}

void QarnOperationManager::cancelRestoreSearches() {
  // The pointers are copied under the lock and cancelled outside it, since searchDidCancel takes
  // mSearchLock by way of searchEnded.
  std::vector<SearchController*> running;
  {
    std::lock_guard lock(mSearchLock);
    for (auto& s : mRestoreSearches) running.push_back(s.get());
  }
  for (SearchController* s : running)
    if (s->isRunning()) s->cancelSearch();
}

void QarnOperationManager::searchDidStart(SearchController&) {
  mIsRestoreSearchRunning = true;
  notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.setIsSearchRunning(true); });
}

void QarnOperationManager::searchDidCancel(SearchController& search) {
  searchEnded(search);
  mIsRestoreSearchRunning = false;
  notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.setIsSearchRunning(false); });
}

// The results are counted here, before they are written, because completeRestoreFileList takes a
// filesConsideredforOp of 0 for a restore without files. Names ending in "/" are passed over and
// not counted.
void QarnOperationManager::searchDidReceiveData(const platform::Array& records, SearchController& search) {
  if (closing_) return;
  bool drop = false;
  onQueueSync([&] { drop = mIsBackupCancel || mSpaceErrFlag || accountBlockedFlag; });
  if (drop) {
    search.cancelSearch();
    return;
  }
  std::vector<std::string> entries;
  std::uint64_t considered = 0;
  std::int64_t bytes = 0;
  for (const Value& r : records) {
    const std::string name = r["FileName"].asString();
    if (text::endsWith(name, "/")) continue;
    std::optional<std::string> entry = restoreEntryForResult(r);
    if (!entry) {
      refuseUncarriedEntry(name.empty() ? r["encFilename"].toString() : name);
      continue;
    }
    entries.push_back(std::move(*entry));
    ++considered;
    bytes += std::max<std::int64_t>(0, r["FileSize"].toInt());
  }
  onQueueSync([&] {
    filesConsideredforOp += considered;
    mTotalBytes += bytes;
  });
  {
    std::lock_guard lock(mLockforSelectedFile);
    for (std::string& e : entries) mSelectedFilePaths.push_back(std::move(e));
  }
  flushPendingRestoreEntries(false);
}

// Online, 1899 pending entries wait and 1900 go out, as two lists of 950; with all set, whatever
// is there goes. The swap under the lock keeps an entry from being written twice, and the writing
// runs without the lock.
void QarnOperationManager::flushPendingRestoreEntries(bool all) {
  std::vector<std::string> pending;
  {
    std::lock_guard lock(mLockforSelectedFile);
    if (mSelectedFilePaths.empty()) return;
    if (!all && static_cast<std::int64_t>(mSelectedFilePaths.size()) < 2LL * batchThreshold()) return;
    pending.swap(mSelectedFilePaths);
    mSelectedWalked.clear();
  }
  writeRestoreSetToOperationFiles(pending, false);
}

void QarnOperationManager::searchEnded(const SearchController& search) {
  std::lock_guard lock(mSearchLock);
  mRunningSearches.erase(&search);
}

// Returns true while the list may still grow; the caller must not complete it then. A local
// restore of folder "/Docs" and one file searches "/Docs", then the file. When that search ends,
// the counter is 1 against a set of 1, so nothing is started and false is returned.
bool QarnOperationManager::continueRestoreSearches(const SearchController& ended) {
  std::optional<RestoreSearchKind> kind;
  std::string next;
  std::vector<std::string> files;
  std::size_t mirroredFolders = 0;  // folders a mirror-path restore searches all at once
  onQueueSync([&] {
    const auto folders = static_cast<std::int32_t>(mFolderSetForRelativeRestore.size());
    if (!mIsLocalRestore && shouldRestoreMirrorPath) mirroredFolders = mFolderSetForRelativeRestore.size();
    if (mIsLocalRestore) {
      bool filesNext = false;
      if (ended.opType() == 2) {
        filesNext = ++mFileCountforRestore < mFileSetForRestore.size();
      } else if (++mFolderCountForRelativeRestore < folders) {
        next = mFolderSetForRelativeRestore[mFolderCountForRelativeRestore];
        if (!text::startsWith(next, "/")) next = "/" + next;
        kind = RestoreSearchKind::LocalFolder;
      } else {
        // The folders are done: the single files follow.
        std::lock_guard lock(mSearchLock);
        // The flag keeps a second folder search that ends from starting the file chain again. The
        // counter is not raised here, as it already points to the first file.
        filesNext = !mFileChainStarted && mFileCountforRestore < mFileSetForRestore.size();
      }
      if (filesNext) {
        std::tie(next, files) = localRestoreFiles(mFileSetForRestore[mFileCountforRestore]);
        kind = RestoreSearchKind::LocalFiles;
      }
    } else if (!shouldRestoreMirrorPath && ++mFolderCountForRelativeRestore < folders) {
      // One folder after another: each one's entries are written relative to it.
      next = mFolderSetForRelativeRestore[mFolderCountForRelativeRestore];
      mFolderForRelativeRestoreWrite = next;
      kind = RestoreSearchKind::Engine;
    }
  });
  if (kind) startRestoreSearch(*kind, next, *kind == RestoreSearchKind::Engine ? "/" : "", std::move(files));
  // The ended search leaves the set after its successor has entered it. The other way round,
  // isRestoreSearchRunning could report an end between two folders.
  searchEnded(ended);
  // With three mirror folders and the first search ended before the second was started, the set is
  // empty, but 1 is below 3 and the list stays open.
  std::lock_guard lock(mSearchLock);
  // A search that ends before its siblings have all been started does not end the list.
  const bool more = !mRunningSearches.empty() || mFolderSearchesStarted < mirroredFolders;
  if (more) traceInteractive("-------return from search did finish--");
  return more;
}

// Runs once no search remains. failure matters only when no entry was counted; otherwise the
// restore goes on with what was listed.
void QarnOperationManager::completeRestoreFileList(const SearchController& last, const std::string& failure) {
  std::uint64_t considered = 0;
  mIsRestoreSearchRunning = false;
  // The delegate hears of the complete list before any end the complete list may bring.
  notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) {
    d.setIsSearchRunning(false);
    d.operationDidFinishFileListGeneration();
  });
  onQueueSync([&] {
    // From here on startEngineFromWriter lets the small files go and reportNothingWritten may act.
    mFilesEnumerationDone = true;
    considered = filesConsideredforOp;
  });
  noteChunksChanged();
  if (considered == 0) {
    // No entry at all: never an empty success, whether the last search failed or found nothing.
    const std::string reason = failure.empty() ? std::string("There are no files to restore") : firstLine(failure);
    failRun("[Failed to continue the Restore operation. Reason: " + reason + "]");
  }
  if (mIsLocalRestore) {
    std::lock_guard lock(mSearchLock);
    for (auto& s : mRestoreSearches)
      if (s.get() == &last) s->closeFileSearchDBQuery();
  }
}

void QarnOperationManager::searchDidFinishSuccessfully(SearchController& search) {
  if (closing_) return;
  if (mIsBackupCancelValue()) {
    searchDidCancel(search);
    return;
  }
  // An empty folder is reported but does not end the restore; completeRestoreFileList fails it
  // only if nothing was counted at all.
  if (search.FileCount() == 0 && !isFolderVersionRestore) {
    std::string time = HVUtility::getSessionLogTime();
    std::transform(time.begin(), time.end(), time.begin(), [](unsigned char c) { return std::toupper(c); });
    const std::string message = text::format("Empty Folder encountered: [%@] %@", {time, search.rootPath()});
    notifyDelegate([message](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase& m) {
      d.operationDidReceiveErrors(message, "", m);
    });
  }
  // Written before the next search is chosen: relative entries are built from
  // mFolderForRelativeRestoreWrite, which continueRestoreSearches moves on to the next folder.
  flushPendingRestoreEntries(true);
  // Every folder of the set is searched, on a mirror-path restore too.
  if (isRestore && continueRestoreSearches(search)) return;
  completeRestoreFileList(search, "");
}

// A known phrase in a running restore ends the run with a fixed message, and pending entries stay
// unwritten. Other errors keep what came and go on with the next search.
void QarnOperationManager::searchDidFailWithError(const std::string& error, SearchController& search) {
  if (closing_) return;
  mIsRestoreSearchRunning = false;
  notifyDelegate([](QarnBackupRestoreHandlerProtocol& d, QarnManagerBase&) { d.setIsSearchRunning(false); });
  if (mIsBackupCancelValue()) return;
  if (mIsRunning) {
    std::string lower = error;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    auto has = [](const std::string& t, const char* p) { return t.find(p) != std::string::npos; };
    struct Rule {
      bool matches;
      const char* message;
    };
    // The first match wins. Rules on error need the exact case, those on lower do not: "PASSWORD
    // MISMATCH" matches, while "Account Has Been Blocked" is treated as an ordinary failure.
    const Rule rules[] = {
        {has(error, "account has been blocked"), "Account has been blocked"},
        {has(lower, "invalid device id") || has(lower, "failed to get the device information"), "Invalid device id"},
        {has(error, "device is deleted/removed."), "device is deleted/removed"},
        {has(lower, "encryption verification failed"), "encryption verification failed"},
        {has(lower, "password mismatch"), "password mismatch"},
        {has(lower, "unauthorized user"), "Unable to continue the restore operation. Reason : Unexpected error. "},
        {has(lower, "connection timed out"),
         "Unable to continue the restore operation. Reason : Unable to connect to server."},
    };
    for (const Rule& rule : rules) {
      if (rule.matches) {
        failRun(rule.message);
        // The account cannot be searched: the other searches of this restore stop too.
        searchEnded(search);
        cancelRestoreSearches();
        return;
      }
    }
  }
  // Any other failure does not stop the restore: what came is kept and the next folder searched,
  // but a folder not listed to its end means the restore cannot end as a success.
  onQueueSync([&] {
    // The first failure is kept, cut to one line. An empty error still leaves a text behind, as an
    // empty string here means that no listing failed.
    if (restoreListFailure_.empty()) restoreListFailure_ = firstLine(error.empty() ? std::string("the listing ended early") : error);
  });
  flushPendingRestoreEntries(true);
  if (isRestore && continueRestoreSearches(search)) return;
  completeRestoreFileList(search, error);
}
