/*
 * Turns the files found by a live walk of the backup set into numbered path lists for the transfer
 * engines. The start runs the walk, which calls back into this class for each file, excluded path
 * and missing entry; found files collect in an ordinary and a Wi-Fi buffer. When a buffer is full,
 * and again at the end of the walk, it is swapped out under its lock, divided over four or two
 * lists and written. Exclusion rules have to be loaded before the start, which does not load them
 * itself. Paths that end up in no list are partly kept in result vectors guarded by a second
 * mutex.
 */
#include "backup/NuberoEnumerationBackupProcessesFilesCreator.h"

#include <array>

#include "foundation/utility/HVUtility.h"
#include "foundation/settings/SettingsFileWriter.h"
#include "operations/OperationPaths.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace text = platform::text;
using platform::Value;
using OpData = operations::NuberoOperationDataModel;

namespace {

// An unreadable file or one whose root is not a dictionary yields an empty dictionary, so callers
// can index the result by key at once. Entries already in the file are kept and added to.
Value readDictionary(const std::string& path) {
  std::optional<Value> v = operations::readPlist(path);
  return v && v->isDictionary() ? *v : Value::dictionary({});
}

// An empty path, as for a key without a file, counts as a failed write. The outcome of creating
// the folders is not checked here; the write that follows decides the result.
bool writePlistFile(const std::string& path, const Value& v) {
  if (path.empty()) return false;
  platform::safefile::createFolders(text::deletingLastPathComponent(path), 0755);
  return SettingsFileWriter::writePlist(path, v, 0644);
}

}  // namespace

NuberoEnumerationBackupProcessesFilesCreator::NuberoEnumerationBackupProcessesFilesCreator(FolderWalkerFactory walkerFactory)
    : backupsetEnumerator_(std::move(walkerFactory)) {}

NuberoEnumerationBackupProcessesFilesCreator::~NuberoEnumerationBackupProcessesFilesCreator() = default;

// Null when there is no delegate or the delegate has no operation data, so each caller tests it
// before reading a type. It is fetched anew on each call rather than cached.
std::shared_ptr<OpData> NuberoEnumerationBackupProcessesFilesCreator::op() const {
  operations::NuberoOperationProcessesFilesCreatorProtocol* d = delegate();
  return d ? d->creatorOperationData() : nullptr;
}

// The names are set first because the dictionary is loaded for that user and profile. The test
// handed to the base class captures this object, so it must not be called after the creator is
// gone.
void NuberoEnumerationBackupProcessesFilesCreator::initializeExcludeController() {
  excludeController_.setUserName(userName());
  excludeController_.setProfileName(profileName());
  excludeController_.initializeExcludeDictionary();
  setExcludeTest([this](const std::string& path) { return excludeController_.isPathExcluded(path); });
}

void NuberoEnumerationBackupProcessesFilesCreator::initializeEnumerator() {
  backupsetEnumerator_.setDelegate(this);
  backupsetEnumerator_.setReadingAccount(profileName());
}

// The order matters: the Wi-Fi flag is read for each file found, and the list of missing content
// has to exist before the walk, which removes entries from it as it meets them. The delegate must
// be set on the enumerator before enumerateSet, or the notices would not arrive here.
void NuberoEnumerationBackupProcessesFilesCreator::startProcessFileCreation() {
  trace("Start process file creation for Enumerate type backup Process");
  // Counts thousands: 4 makes the ordinary buffer split at 4000 files, which fills four
  // round-robin lists of 1000 when no path holds a line feed.
  numberOfFiles = 4;
  // Every supported system is later than the one the small-file transfer needs.
  std::shared_ptr<OpData> o = op();
  if (o && o->operationDetailedType() == 9 && o->localBackupDriveType() == 0 && wifiTransferAvailable_) {
    shouldConsiderForWebdavTransfer = true;
  }
  checkForMissingBackupsetContent();
  initializeEnumerator();
  backupsetEnumerator_.enumerateSet(operationSet());
}

// The base class is stopped first so that a split already running sees
// shouldStopProcessFilesCreation() at its next file; then the walk itself is told to end.
void NuberoEnumerationBackupProcessesFilesCreator::stopProcessFileCreation() {
  NuberoOperationProcessesFilesCreator::stopProcessFileCreation();
  backupsetEnumerator_.stopEnumeration();
  trace("Stop process file creation for enumerate fetch backup");
}

// ---- the walk's notices ---------------------------------------------------------------------

bool NuberoEnumerationBackupProcessesFilesCreator::shouldExcludeFromEnumerationForFolder(const std::string& path) {
  // Returning true keeps the item out of the walk. Only items the controller gives an uncopyable
  // reason for are recorded as skipped; a path left out by a plain rule is not, since that is what
  // the user asked for.
  if (!excludeController_.isPathExcluded(path)) return false;
  if (std::optional<std::string> reason = excludeController_.uncopyableItemReason(path)) {
    std::lock_guard lock(resultsMutex_);
    skipped_.emplace_back(path, *reason);
  }
  // The flag limits the delegate's notice to one per creator, however many paths are excluded.
  if (!isExcludeUpdated) {
    isExcludeUpdated = true;
    if (auto* d = delegate()) d->updateOperationExtraDataWithKey("EDExcludeDuringEnumeration");
  }
  return true;
}

void NuberoEnumerationBackupProcessesFilesCreator::backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& path) {
  // The media mount roots play the part of "/Volumes"; desktop mounts may sit one level deeper, in
  // a folder per user ("/media/<user>/<volume>").
  for (const std::string& root : platform::hostpaths::mediaRoots()) {
    // The trailing slash keeps a root such as /media from matching /media2/x, and the root itself
    // from counting as a volume.
    const std::string prefix = text::standardizePath(root) + "/";
    if (!text::startsWith(path, prefix)) continue;
    std::vector<std::string> parts = text::split(path.substr(prefix.size()), "/");
    if (parts.empty() || parts[0].empty()) return;
    auto present = [](const std::string& volume) {
      return HVUtility::isVolume(volume) && HVUtility::isWritableFileAtPath(volume);
    };
    const std::string volume = prefix + parts[0];
    // The first folder below the root is tried as the volume, then the second. For
    // /media/ann/usb/photos that is /media/ann, then /media/ann/usb. For /media/usb/photos there
    // are only two parts, so the second, being the missing entry itself, is not tried.
    bool there = present(volume);
    if (!there && parts.size() > 2 && !parts[1].empty()) there = present(volume + "/" + parts[1]);
    if (!there) {
      if (auto* d = delegate()) d->updateOperationExtraDataWithKey("EDEjectedDriveDuringEnumeration");
    }
    return;
  }
}

void NuberoEnumerationBackupProcessesFilesCreator::didConsiderBackupsetContentFileForBackup(const std::string& path) {
  // Most files were not listed as missing, so the method leaves early and traces only when the
  // list has changed.
  if (!removeMissingFileBackupsetContent(path)) return;
  trace(text::format("Removing file %@ from missing backupset content as it exist during enumeration. Current content of "
                     "missingBackupsetContent : %@",
                     {path, text::join(missingFileBackupsetContent(), ", ")}));
}

// Sorts one found file into the ordinary or the Wi-Fi buffer, or leaves it out. A caller without
// stat data passes null; lstat is then used so that a symbolic link is judged as a link and not by
// its target.
void NuberoEnumerationBackupProcessesFilesCreator::didFoundFile(const std::string& path, const struct stat* given) {
  struct stat own {};
  if (!given) {
    if (::lstat(path.c_str(), &own) != 0) return;
    given = &own;
  }
  // FIFOs, sockets and devices hold nothing a backup can copy, and opening one can block the engine.
  if (!S_ISREG(given->st_mode) && !S_ISLNK(given->st_mode)) {
    trace(text::format("[Skipped] File: %@ Description: not a regular file", {path}));
    std::lock_guard lock(resultsMutex_);
    skipped_.emplace_back(path, "Reason: skipping non-regular file");
    return;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(given->st_size);
  std::shared_ptr<OpData> o = op();
  // The limit applies only to operation type 1 with file system 0. A file of 4294967295 bytes
  // passes; one byte more is left out.
  if (o && o->operationType() == 1 && o->localBackupDriveFileSystem() == 0 && size > kFat32MaxFileSize) {
    trace(text::format("[Skipped] File: %@, File size: %@ Description: The destination drive format is of FAT32, so it can "
                       "backup files only up to 4 GB in size.",
                       {path, HVUtility::formatedFileSizeAsString(size)}));
    return;
  }
  const bool small = shouldConsiderForWebdavTransfer && size <= kWifiSmallFileMaxSize;
  // The delegate hears of small files once, at the first one, before that file is buffered.
  if (small && !shouldStartBackupForLessThan3MB) {
    shouldStartBackupForLessThan3MB = true;
    if (auto* d = delegate()) d->encounteredLessThan3MBForNuberoWifiDevice();
  }
  std::size_t ordinary = 0, wifi = 0;
  {
    // Both sizes are read under the same lock as the append. The block must end before
    // takeAndSplit, which locks the same non-recursive mutex and would otherwise deadlock.
    std::lock_guard lock(mLockforEnumeratedFile);
    (small ? enumeratedFilePathsLessThan_3MB_ForWifiDevice : enumeratedFilePaths).emplace_back(path, size);
    ordinary = enumeratedFilePaths.size();
    wifi = enumeratedFilePathsLessThan_3MB_ForWifiDevice.size();
  }
  if (ordinary >= static_cast<std::size_t>(numberOfFiles) * 1000) takeAndSplit(false);
  if (wifi >= kLinesPerInputFile) takeAndSplit(true);
}

void NuberoEnumerationBackupProcessesFilesCreator::didEndEnumeration() {
  // Completion is reported last, after the folder report and the rest of both buffers are dealt
  // with, so the delegate can rely on no further list coming.
  updateMissingPermissionFoldersInPlist();
  takeAndSplit(false);
  takeAndSplit(true);
  if (auto* d = delegate()) d->didCompleteFileListCreationWithDetails(std::nullopt);
}

void NuberoEnumerationBackupProcessesFilesCreator::takeAndSplit(bool wifi) {
  SizedPaths taken;
  {
    // Swapping with an empty vector holds the lock only briefly; the slow splitting and writing
    // then work on a private list.
    std::lock_guard lock(mLockforEnumeratedFile);
    taken.swap(wifi ? enumeratedFilePathsLessThan_3MB_ForWifiDevice : enumeratedFilePaths);
  }
  if (!taken.empty()) splitFileListWithFilesArray(taken, wifi);
}

// ---- splitting and writing ------------------------------------------------------------------

void NuberoEnumerationBackupProcessesFilesCreator::splitFileListWithFilesArray(const SizedPaths& files, bool wifi) {
  std::shared_ptr<OpData> o = op();
  if (o && o->operationType() == 1) splitFileListFor4LocalEnginesWithFilesArray(files, wifi);
  else splitFileListFor2EnginesWithFilesArray(files, wifi);
}

std::string NuberoEnumerationBackupProcessesFilesCreator::newlineNamesFile() const {
  return operations::pathForKey("FilePathForNewineFilesList", profileName(), userName());
}

// Picks the list by operation: detailed type 1 gives the network key, detailed type 0 with a
// continuous start the CDP key. An empty key means no list, and recordNewlinePath then keeps the
// path in memory.
std::string NuberoEnumerationBackupProcessesFilesCreator::newlineKey(bool fourLocal) const {
  if (fourLocal) return "LocalNewlineFilesList";
  std::shared_ptr<OpData> o = op();
  if (!o) return "";
  if (o->operationDetailedType() == 1) return "NetworkDriveNewlineFilesList";
  if (o->operationDetailedType() == 0 && o->operationStartType() == OpData::kContinuous)
    return "CDPBackupeNewlineFilesList";
  return "";
}

void NuberoEnumerationBackupProcessesFilesCreator::recordNewlinePath(Value& names, const std::string& key,
                                                                     const std::string& path, bool fourLocal) {
  trace(fourLocal ? "==== Adding newline files in plist for Local backup ====="
                  : "==== Adding newline files in plist for Local/CDP/NW backup =====");
  if (key.empty()) {
    // No list of this kind of backup would report it: the manager reports it as failed.
    std::lock_guard lock(resultsMutex_);
    unrecordedNewline_.push_back(path);
    return;
  }
  // Indexing creates a missing key, and a value of another type is replaced by an array before the
  // append. The file is rewritten for each path, so paths recorded so far are on disk even if the
  // split is stopped.
  Value& list = names[key];
  if (!list.isArray()) list = Value::array({});
  list.push_back(path);
  if (!writePlistFile(newlineNamesFile(), names)) {
    trace(text::format("The newline names file could not be written; %@ is reported as failed", {path}));
    std::lock_guard lock(resultsMutex_);
    unrecordedNewline_.push_back(path);
  }
}

void NuberoEnumerationBackupProcessesFilesCreator::writeList(std::vector<std::string>& list, bool wifi) {
  // A reference, so the increment below advances the member counter of the chosen kind. The two
  // kinds are numbered independently, each from 0.
  std::uint64_t& index = wifi ? processFilesCreatedLessThan3mbCount : processFilesCreatedCount;
  const std::string prefix = wifi ? "Wifi_File" : "File";
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (writeFileForEngineWithFileList(list, index, prefix)) {
      // Only a successful write uses up the number. If File_3 fails twice, the next list is tried
      // as File_3 again.
      ++index;
      list.clear();
      return;
    }
    // Takes this list's lines back out of the total before the next attempt. The minimum keeps the
    // unsigned counter from wrapping below zero.
    totalFilesWriteIntoInputFile -= std::min<std::uint64_t>(totalFilesWriteIntoInputFile, list.size());
  }
  trace(text::format("The engine input file %@_%@ could not be written: its %@ files are reported as failed",
                     {prefix, std::to_string(index), std::to_string(list.size())}));
  {
    std::lock_guard lock(resultsMutex_);
    unwritten_.insert(unwritten_.end(), list.begin(), list.end());
  }
  // The list is emptied on failure too, because the splitters go on filling the same vector.
  list.clear();
}

void NuberoEnumerationBackupProcessesFilesCreator::splitFileListFor4LocalEnginesWithFilesArray(const SizedPaths& files,
                                                                                                bool wifi) {
  Value names = readDictionary(newlineNamesFile());
  const std::string key = newlineKey(true);
  std::array<std::vector<std::string>, 4> lists;
  std::size_t turn = 0;
  for (const auto& [path, size] : files) {
    // A stop leaves at once, and lines gathered but not yet written are dropped along with it.
    if (shouldStopProcessFilesCreation()) return;
    totalFileSizeConsidered += size;
    totalFilesConsidered += 1;
    if (path.find('\n') != std::string::npos) {
      recordNewlinePath(names, key, path, true);
      continue;
    }
    lists[turn].push_back(path);
    if (lists[turn].size() >= kLinesPerInputFile) writeList(lists[turn], wifi);
    // Reached only for listed paths, so a line-feed path does not use up a turn. Numbers are given
    // in order of writing, not by position in the array: a list that fills up twice gets two
    // numbers.
    turn = (turn + 1) % lists.size();
  }
  if (shouldStopProcessFilesCreation()) return;
  for (auto& list : lists)
    if (!list.empty()) writeList(list, wifi);
}

void NuberoEnumerationBackupProcessesFilesCreator::splitFileListFor2EnginesWithFilesArray(const SizedPaths& files,
                                                                                           bool wifi) {
  Value names = readDictionary(newlineNamesFile());
  const std::string key = newlineKey(false);
  std::array<std::vector<std::string>, 2> lists;
  std::array<std::uint64_t, 2> totals{0, 0};
  for (const auto& [path, size] : files) {
    if (shouldStopProcessFilesCreation()) return;
    totalFileSizeConsidered += size;
    totalFilesConsidered += 1;
    if (path.find('\n') != std::string::npos) {
      recordNewlinePath(names, key, path, false);
      continue;
    }
    // The next file goes to the list with fewer bytes, the first one on a tie. Sizes 10, 4, 4, 4,
    // 4 go to lists 0, 1, 1, 1, 0, as the totals before the last file are 10 and 12.
    const std::size_t i = totals[0] <= totals[1] ? 0 : 1;
    lists[i].push_back(path);
    totals[i] += size;
    if (lists[i].size() >= kLinesPerInputFile) {
      writeList(lists[i], wifi);
      // The total covers only the lines still waiting, so a list just written starts again as the
      // lighter one.
      totals[i] = 0;
    }
  }
  if (shouldStopProcessFilesCreation()) return;
  for (auto& list : lists)
    if (!list.empty()) writeList(list, wifi);
}

void NuberoEnumerationBackupProcessesFilesCreator::updateMissingPermissionFoldersInPlist() {
  std::shared_ptr<OpData> o = op();
  const int type = o ? o->operationType() : -1;
  // Every supported system reports unreadable folders the way the newest one the list was made for does.
  if (o && (type == 0 || type == 1) && o->operationStartType() != OpData::kContinuous) {
    std::string key = "PermissionDeniedLocalFolderFilePath";
    if (type == 0) key = o->operationDetailedType() == 1 ? "PermissionDeniedNetworkDriveFolderFilePath"
                                                         : "PermissionDeniedFolderFilePath";
    const std::string file = operations::pathForKey(key, profileName(), userName());
    // Removed before the new folders are looked at, so a run without denied folders leaves no
    // report from an earlier run.
    if (!file.empty()) platform::safefile::removeFile(file);
    // A copy, because clearData() below empties the enumerator while the trace after it still
    // needs the names.
    const std::vector<std::string> denied = backupsetEnumerator_.permissionDeniedFolders();
    if (!denied.empty() && !file.empty()) {
      platform::Array list;
      for (const std::string& d : denied) list.push_back(Value(d));
      if (!writePlistFile(file, Value(list))) trace("The permission-denied folders file could not be written");
      backupsetEnumerator_.clearData();
      platform::trace(platform::TraceKind::Dedup, "Permission denied local folder(s)(" + text::join(denied, ", ") + ")", true);
    }
  }
  // Covers operations that write no report, such as continuous ones, so their denied folders do
  // not carry over into a later walk.
  if (!backupsetEnumerator_.permissionDeniedFolders().empty()) backupsetEnumerator_.clearData();
}

// ---- results --------------------------------------------------------------------------------

std::vector<std::string> NuberoEnumerationBackupProcessesFilesCreator::unrecordedNewlinePaths() const {
  // Returns a copy made under the lock, so the caller can keep it while the creator goes on
  // adding.
  std::lock_guard lock(resultsMutex_);
  return unrecordedNewline_;
}

std::vector<std::pair<std::string, std::string>> NuberoEnumerationBackupProcessesFilesCreator::skippedItems() const {
  std::lock_guard lock(resultsMutex_);
  return skipped_;
}

std::vector<std::string> NuberoEnumerationBackupProcessesFilesCreator::unwrittenPaths() const {
  std::lock_guard lock(resultsMutex_);
  return unwritten_;
}
