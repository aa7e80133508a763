// The enumeration's side files (item sizes and counts, line-feed names, denied folders) and its
// progress messages to the desktop application.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "backup/DedupFileEnumeration.h"
#include "platform/SafeFile.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/settings/SettingsFileWriter.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace text = platform::text;

using platform::Array;
using platform::Value;

namespace {

// Goes with every message that sendToApplication sends, next to the profile and user name.
constexpr long kDesktopTag = 100;
// Both lists sit in the one dictionary file behind FilePathForNewineFilesList. The strings are the
// stored keys, odd spelling included, so changing a letter would leave the lists already on disk
// unread.
constexpr const char* kOnlineNewlineList = "OnlineNewlineFilesList";
constexpr const char* kCDPNewlineList = "CDPBackupeNewlineFilesList";

// An empty path, a file that cannot be read and a file holding something other than a dictionary
// all come back as an empty dictionary. Callers can therefore index the result at once, but they
// cannot tell a first run from an unreadable file.
Value readDictionary(const std::string& path) {
  if (path.empty()) return Value::dictionary({});
  std::optional<Value> v = platform::plist::readFile(path);
  return v && v->isDictionary() ? *v : Value::dictionary({});
}

// Creates the parent folder first, so that a first write for a new user succeeds. The callers
// below ignore the result, which leaves the trace line as the sign of a failed write; an empty
// path returns false without a trace.
bool writeFile(const std::string& path, const Value& v) {
  if (path.empty()) return false;
  platform::safefile::createFolders(text::deletingLastPathComponent(path), 0755);
  bool ok = SettingsFileWriter::writePlist(path, v, 0644);
  if (!ok) platform::trace(platform::TraceKind::Dedup, "Could not write " + path);
  return ok;
}

bool isAtOrBelow(const std::string& path, const std::string& folder) {
  return NuberoOperationFileExcludeController::isAtOrBelow(path, folder);
}

}  // namespace

// Wraps the payload as {type, data}. The receiver has to tell messages apart by type, because data
// is a dictionary for refreshView and UpdateFileCount but an array for enumDisplayFile.
void DedupFileEnumeration::sendToApplication(const std::string& type, const Value& data) {
  setup_.delegate->sendTCPToClientSpecifiedProfileWithData(Value::dictionary({{"type", type}, {"data", data}}),
                                                           kDesktopTag, setup_.profileName, setup_.userName);
}

void DedupFileEnumeration::sendRefreshView() {
  sendToApplication("refreshView", Value::dictionary({{"UserName", setup_.userName}}));
}

// Stores the totals of one backup set item in the size file, the count file and the in-memory
// details, in that order. The numbers come from sizeForCurrentFolder_ and
// fileCountForCurrentFolder_, so it must be called while those still hold this item's totals.
// Accounts of kind 0 keep none of these files.
void DedupFileEnumeration::writeSizeInPlist(const std::string& item) {
  if (setup_.accountKind == 0) return;
  // A continuous-protection walk goes over moved folders inside the set's items: they are no
  // items of their own, and the items they lie in keep what the last walk of the set measured.
  if (isCDPEnumerationRunning_.load() && !isBackupSetItem(item)) return;
  // Held over the whole read, change and write of both files; otherwise two threads could each
  // read the old dictionary and the later write would drop the other's entry.
  std::lock_guard lock(sideFilesMutex_);
  const std::string sizeFile = keyPath("DedupBackupsetSize");
  Value sizes = readDictionary(sizeFile);
  // Built from nothing instead of changing the stored entry, so a fileStatus of false from an
  // earlier walk disappears once the item can be read again.
  Value entry = Value::dictionary({});
  struct stat st{};
  // lstat looks at a symbolic link itself, so a link to a folder is recorded with IsFile "1".
  if (::lstat(item.c_str(), &st) == 0) {
    entry["IsFile"] = S_ISDIR(st.st_mode) ? "0" : "1";
    // Marks a file only when reading is refused for lack of permission; other access errors leave
    // it unmarked. Folders are judged below by the walker's own list.
    if (!S_ISDIR(st.st_mode) && ::access(item.c_str(), R_OK) != 0 && (errno == EACCES || errno == EPERM))
      entry["fileStatus"] = false;
  } else {
    // An item that can no longer be looked up keeps the kind recorded for it before.
    entry["IsFile"] = sizes[item]["IsFile"];
  }
  // Only an exact match marks the item. A denied folder deeper inside it leaves the item's status
  // alone.
  if (walker_) {
    for (const std::string& denied : walker_->permissionDeniedFolders())
      if (denied == item) entry["fileStatus"] = false;
  }
  entry["fileSize"] = static_cast<std::int64_t>(sizeForCurrentFolder_);
  entry["fileCount"] = static_cast<std::int64_t>(fileCountForCurrentFolder_);
  sizes[item] = entry;
  writeFile(sizeFile, sizes);

  // This file holds the bare count as text, "2" for two files, while the size file above holds
  // integers.
  const std::string countFile = keyPath("BackupsetSizePath");
  Value counts = readDictionary(countFile);
  counts[item] = std::to_string(fileCountForCurrentFolder_);
  writeFile(countFile, counts);

  // With nothing in memory yet, the details are first filled from the size file, so that the
  // message also covers items measured by earlier walks and not just this one.
  if (backupSetSizeDetails_.size() == 0) fillSizeDetailsFromSizesLocked(sizes);
  backupSetSizeDetails_[item] = Value::dictionary(
      {{"size", std::to_string(sizeForCurrentFolder_)}, {"count", std::to_string(fileCountForCurrentFolder_)}});
  // Reports after every third item to spare the application a message per item. With four items
  // the third call reports and the fourth leaves the counter at 1. The delegate is called with
  // sideFilesMutex_ held, so a slow one holds up the other side-file methods.
  if (++backupSetDetailsUpdationCount_ >= 3) {
    backupSetDetailsUpdationCount_ = 0;
    if (backupSetSizeDetails_.size() > 0)
      setup_.delegate->updateBackupSetSizeDetails(true, setup_.userName, setup_.profileName, backupSetSizeDetails_,
                                                  false);
  }
}

// The caller must hold sideFilesMutex_. An entry lacking either number, such as those
// deletePlistData leaves behind, becomes an empty dictionary: the item is known but has no
// measured size.
void DedupFileEnumeration::fillSizeDetailsFromSizesLocked(const Value& sizes) {
  for (const auto& [path, entry] : sizes.asDictionary()) {
    if (entry.contains("fileSize") && entry.contains("fileCount"))
      backupSetSizeDetails_[path] = Value::dictionary({{"size", std::to_string(entry["fileSize"].toInt())},
                                                       {"count", std::to_string(entry["fileCount"].toInt())}});
    else
      backupSetSizeDetails_[path] = Value::dictionary({});
  }
}

// Uses neither argument. It passes an empty Value and true as the last argument, where
// writeSizeInPlist passes the details and false.
void DedupFileEnumeration::updateFileFolderMissingInFile(const std::string& /*path*/, const std::string& /*event*/) {
  setup_.delegate->updateBackupSetSizeDetails(true, setup_.userName, setup_.profileName, Value(), true);
}

Value DedupFileEnumeration::backupSetSizeDetails() const {
  std::lock_guard lock(sideFilesMutex_);
  return backupSetSizeDetails_;
}

// Forgets sizes, counts and fileStatus but keeps every item with its kind: {IsFile "0", fileSize
// 15, fileCount 2} becomes {IsFile "0"}. The kind is refreshed from disk where the item still
// exists. The count file and the in-memory details are left as they are.
void DedupFileEnumeration::deletePlistData() {
  if (setup_.accountKind == 0) return;
  std::lock_guard lock(sideFilesMutex_);
  const std::string sizeFile = keyPath("DedupBackupsetSize");
  Value sizes = readDictionary(sizeFile);
  Value kept = Value::dictionary({});
  for (const auto& [item, entry] : sizes.asDictionary()) {
    struct stat st{};
    Value isFile = entry["IsFile"];
    if (::lstat(item.c_str(), &st) == 0) isFile = S_ISDIR(st.st_mode) ? "0" : "1";
    kept[item] = Value::dictionary({{"IsFile", isFile}});
  }
  writeFile(sizeFile, kept);
}

// Stays silent once a stop is requested and during a continuous-protection walk, whose partial
// counts would replace those of the full set on screen.
void DedupFileEnumeration::updateUI(std::int64_t fileCount, std::uint64_t fileSize) {
  if (stopEnum_.load() || isCDPEnumerationRunning_.load()) return;
  Value data = Value::dictionary({{"fileCount", fileCount},
                                  {"fileSize", HVUtility::formatedFileSizeAsString(fileSize)},
                                  {"backuptype", setup_.backupType},
                                  {"UserName", setup_.userName}});
  if (!setup_.profileName.empty()) data["profile"] = setup_.profileName;
  sendToApplication("UpdateFileCount", data);
}

// Sends an array whose order matters: first the file being looked at, then the running totals.
void DedupFileEnumeration::sendEnumFileDetailsForFile(const std::string& path) {
  if (stopEnum_.load()) return;
  std::int64_t count = fileCountUpdationForDedup_.load();
  // Paths still waiting in mSelectedFilePaths_ are not yet in fileCountUpdation_, so they are
  // added: 4000 counted and 120 waiting show as 4120. The lock keeps the list from changing while
  // its size is taken.
  if (!isDedup()) {
    std::lock_guard lock(selectedMutex_);
    count = fileCountUpdation_.load() + static_cast<std::int64_t>(mSelectedFilePaths_.size());
  }
  Value data = Value::array(
      {Value::dictionary({{"profile", setup_.profileName}, {"UserName", setup_.userName}, {"fileName", path}}),
       Value::dictionary({{"fileCount", count},
                          {"fileSize", HVUtility::formatedFileSizeAsString(mTotalBytes_.load())},
                          {"backuptype", setup_.backupType},
                          {"profile", setup_.profileName},
                          {"UserName", setup_.userName}})});
  sendToApplication("enumDisplayFile", data);
}

// Unlike sendEnumFileDetailsForFile, this leaves out waiting paths and takes the bytes of a
// non-dedup account from fileSizeUpdation_. A negative count sends nothing.
void DedupFileEnumeration::sendCurrentFileCountAndSizeToClient() {
  std::int64_t count = isDedup() ? fileCountUpdationForDedup_.load() : fileCountUpdation_.load();
  std::uint64_t size = isDedup() ? mTotalBytes_.load() : fileSizeUpdation_.load();
  if (count >= 0) updateUI(count, size);
}

// Appends the names gathered in memory to the online list without looking for repeats, then
// empties the memory list so that a second call does not add them again.
void DedupFileEnumeration::writeNewlineNames() {
  if (listOfFileNamesWithNewLine_.empty()) return;
  std::lock_guard lock(sideFilesMutex_);
  const std::string file = keyPath("FilePathForNewineFilesList");
  Value names = readDictionary(file);
  Value& list = names[kOnlineNewlineList];
  if (!list.isArray()) list = Value::array({});
  for (const std::string& p : listOfFileNamesWithNewLine_) list.push_back(p);
  listOfFileNamesWithNewLine_.clear();
  writeFile(file, names);
}

void DedupFileEnumeration::addNewLineFileInPlist(const std::string& path) {
  platform::trace(platform::TraceKind::Dedup,
                  "----  AddNewLineFileInPlist method called  : Writing files with '\\n' char in plist ----");
  std::lock_guard lock(sideFilesMutex_);
  const std::string file = keyPath("FilePathForNewineFilesList");
  // Adds to an existing file but does not create one; without a readable file the name is dropped.
  if (!platform::safefile::openForReading(file).valid()) return;
  Value names = readDictionary(file);
  Value& list = names[kOnlineNewlineList];
  if (!list.isArray()) list = Value::array({});
  // A name already listed ends the call before any write.
  for (const Value& v : list.asArray())
    if (v.asString() == path) return;
  list.push_back(path);
  writeFile(file, names);
}

void DedupFileEnumeration::removeNewlineFileInPlistForAllBackupTypes(const std::string& path) {
  std::lock_guard lock(sideFilesMutex_);
  const std::string file = keyPath("FilePathForNewineFilesList");
  if (!platform::safefile::openForReading(file).valid()) return;
  Value names = readDictionary(file);
  for (const char* key : {kOnlineNewlineList, kCDPNewlineList}) {
    // A list that is absent is passed over, so cleaning up does not turn it into an empty one.
    if (!names[key].isArray()) continue;
    Array kept;
    for (const Value& v : names[key].asArray()) {
      // The path itself and what lies below it, never a sibling that merely shares its text.
      if (isAtOrBelow(v.asString(), path)) {
        platform::trace(platform::TraceKind::Dedup,
                        "----  RemoveNewlineFileInPlist method called  :  Removing files with '\\n' char from plist ----");
        continue;
      }
      kept.push_back(v);
    }
    names[key] = Value(kept);
    writeFile(file, names);
  }
}

// Same matching as removeNewlineFileInPlistForAllBackupTypes, but for the online list alone; the
// CDP list keeps its entries.
void DedupFileEnumeration::removeNewlineFileInPlist(const std::string& path) {
  std::lock_guard lock(sideFilesMutex_);
  const std::string file = keyPath("FilePathForNewineFilesList");
  if (!platform::safefile::openForReading(file).valid()) return;
  Value names = readDictionary(file);
  Array kept;
  for (const Value& v : names[kOnlineNewlineList].asArray()) {
    if (isAtOrBelow(v.asString(), path)) {
      platform::trace(platform::TraceKind::Dedup,
                      "----  RemoveNewlineFileInPlist method called  :  Removing files with '\\n' char from plist ----");
      continue;
    }
    kept.push_back(v);
  }
  names[kOnlineNewlineList] = Value(kept);
  writeFile(file, names);
}

void DedupFileEnumeration::clearData() {
  platform::trace(platform::TraceKind::Dedup,
                  "====== ClearData : Removing all newline files from plist in Online backup ===== ");
  std::lock_guard lock(sideFilesMutex_);
  const std::string file = keyPath("FilePathForNewineFilesList");
  if (!platform::safefile::openForReading(file).valid()) return;
  Value names = readDictionary(file);
  // Only the online list is emptied. The rest of the dictionary, the CDP list included, is written
  // back as read.
  names[kOnlineNewlineList] = Value::array({});
  writeFile(file, names);
}

void DedupFileEnumeration::updateMissingPermissionFoldersInPlist() {
  if (isCDPEnumerationRunning_.load()) return;
  const std::string file = keyPath("PermissionDeniedFolderFilePath");
  if (file.empty()) return;
  // Removed before the new list is known, so a walk that met no denied folder leaves no file
  // behind from the walk before.
  platform::safefile::removeFile(file);
  std::vector<std::string> denied = walker_ ? walker_->permissionDeniedFolders() : std::vector<std::string>{};
  if (denied.empty()) return;
  Array list;
  for (const std::string& d : denied) list.push_back(d);
  writeFile(file, Value(list));
  platform::trace(platform::TraceKind::Dedup, "Permission denied folder(s)(" + text::join(denied, ", ") + ")");
}

// Names with a line feed that continuous protection found: the online list takes them as a set,
// the CDP list in order.
void DedupFileEnumeration::addIncludedNewlineNamesForCDP(const Strings& included) {
  if (included.empty()) return;
  std::lock_guard lock(sideFilesMutex_);
  const std::string file = keyPath("FilePathForNewineFilesList");
  if (file.empty()) return;
  Value names = readDictionary(file);
  // The set drops repeats and sorts by bytes. Online [b, a] with included [a, c] is stored as [a,
  // b, c], while the CDP list gets a and c appended even if it already holds them.
  std::set<std::string> online;
  for (const Value& v : names[kOnlineNewlineList].asArray())
    if (v.isString()) online.insert(v.asString());
  online.insert(included.begin(), included.end());
  names[kOnlineNewlineList] = Value(Array(online.begin(), online.end()));
  Value& cdp = names[kCDPNewlineList];
  if (!cdp.isArray()) cdp = Value::array({});
  for (const std::string& p : included) cdp.push_back(p);
  writeFile(file, names);
}
