/*
 * Turns raw file system notices into event records for one backup set and hands them to the
 * owner's sink. startCDP launches a thread that waits out a delay and then starts the watcher with
 * this object as its delegate. Notices arriving through eventOccured are queued, judged by
 * filterEvents and passed to deliver, which adds the backup type and calls the sink. The stop flag
 * is tested again at each stage, so work queued before a stop is dropped when it runs. mLock
 * covers the sink, the exclusion test and the watch list, and is released before the sink or the
 * test is called.
 */
#include "watch/CDPController.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "platform/Json.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "watch/SafeArray.h"

namespace watch {
namespace text = platform::text;
namespace {

using platform::Value;

// Does not follow links, so a dangling link still counts as existing; statOf follows them, so a
// link to a folder passes isFolder.
bool lstatOf(const std::string& p, struct stat& st) { return !p.empty() && ::lstat(p.c_str(), &st) == 0; }
bool statOf(const std::string& p, struct stat& st) { return !p.empty() && ::stat(p.c_str(), &st) == 0; }
bool exists(const std::string& p) {
  struct stat st{};
  return lstatOf(p, st);
}
bool isFolder(const std::string& p) {
  struct stat st{};
  return statOf(p, st) && S_ISDIR(st.st_mode);
}
// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives "". "/" is its own parent,
// so a loop that climbs with this must stop there itself.
std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : p.substr(0, slash);
}
// Exact byte prefix at a component boundary.
bool atOrBelow(const std::string& p, const std::string& root) {
  if (root.empty()) return false;
  // The general test below would look for a second slash: for "/home" under "/" it would compare
  // p[1], which is 'h', and fail.
  if (root == "/") return !p.empty() && p[0] == '/';
  // With root "/data", "/data/a" matches because the byte after the prefix is '/', while
  // "/database" does not.
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}
std::string nameOf(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// "LMD", "fileSize" and "isFolder" of an item; a missing item gives "", 0 and NO.
void addDetails(platform::Dictionary& d, const std::string& path) {
  struct stat st{};
  if (statOf(path, st)) {
    d["LMD"] = CDPController::ConvertToString(st.st_mtim.tv_sec);
    d["fileSize"] = Value(static_cast<long long>(st.st_size));
    d["isFolder"] = Value(S_ISDIR(st.st_mode));
  } else {
    d["LMD"] = "";
    d["fileSize"] = Value(0);
    d["isFolder"] = Value(false);
  }
}

Value itemDetails(const std::string& p) {
  platform::Dictionary d;
  addDetails(d, p);
  d["filePath"] = p;
  return Value(std::move(d));
}

// LMD, size and folder flag are read from the new path, since after a rename the item is found
// there.
Value renameDetails(const std::string& p1, const std::string& p2) {
  platform::Dictionary d;
  addDetails(d, p2);
  d["filePath"] = p1;
  d["newPath"] = p2;
  return Value(std::move(d));
}

Value record(const char* type, Value data) {
  return Value::dictionary({{"Type", Value(type)}, {"data", std::move(data)}});
}

}  // namespace

CDPController::CDPController(std::string userName, std::string profileName, std::string bckUpType)
    : profileName_(std::move(profileName)), userName_(std::move(userName)), bckUpType_(std::move(bckUpType)) {
  platform::trace(platform::TraceKind::Daemon, "CDP controller initializing " + userName_);
}

// stopCDP returns at once if a stop came earlier, and skips the join when it runs on the watch
// thread itself, so the join is made good here. The queue must then be drained because its blocks
// hold a plain pointer to this object.
CDPController::~CDPController() {
  stopCDP();
  if (mWatchThread.joinable()) mWatchThread.join();
  filesystemEventQueue_.sync([] {});  // records already queued find the watcher stopped
  platform::trace(platform::TraceKind::Daemon, "CDP controller releasing " + userName_);
}

void CDPController::setMainController(RecordSink sink) {
  std::lock_guard lock(mLock);
  mainController_ = std::move(sink);
}

void CDPController::startCDP(const std::vector<std::string>& backupSet, std::chrono::milliseconds startDelay) {
  // Cleared first: the start wait below ends early while the flag is set, and notices are dropped.
  isCDPStopped_ = false;
  // While a watch thread is still held, a second call only rebuilds the volume lists; the running
  // watch and folderWatchList_ stay as they are. After stopCDP has joined the thread, a new watch
  // can start.
  if (backupSet.empty() || mWatchThread.joinable()) {
    createFileAndFolderlist(backupSet);
    return;
  }
  createFileAndFolderlist(backupSet);
  {
    std::lock_guard lock(mLock);
    folderWatchList_ = backupSet;
  }
  mWatchThread = std::thread([this, backupSet, startDelay] {
    {
      std::unique_lock lock(mLock);
      // wait_for returns the predicate's value: true means a stop came during the delay and no
      // watch is started, false means the delay ran out.
      if (mWake.wait_for(lock, startDelay, [&] { return isCDPStopped_.load(); })) return;
    }
    mWatcher.addPaths(backupSet);
    mWatcher.SetExcludeFiles({".DS_Store"});
    mWatcher.setDelegate(this);
    mWatcher.startMonitoring();
  });
}

void CDPController::createFileAndFolderlist(const std::vector<std::string>& backupSet) {
  platform::trace(platform::TraceKind::Daemon,
                  "In CDP controller set watch list for backup set:" + text::join(backupSet, ",") + "| isQarn: 1");
  // Without "/" the old lists are left in place, which is harmless to checkForVolume because it
  // returns on the flag before reading them.
  if (std::find(backupSet.begin(), backupSet.end(), "/") == backupSet.end()) {
    mRootVolIsInBackupSet_ = false;
    return;
  }
  mFoldersInBackupSet_.clear();
  mFilesInBackupSet_.clear();
  mRootVolIsInBackupSet_ = true;
  struct stat st{};
  rootDevice_ = ::stat("/", &st) == 0 ? st.st_dev : 0;
  // For {"/", "/mnt/u/docs", "/mnt/u/a.txt"}, docs goes to the folders and a.txt to the files. The
  // choice is made from the disk now, so a path that does not exist at this moment is listed as a
  // file.
  for (const std::string& p : backupSet) {
    if (p == "/") continue;
    (isFolder(p) ? mFoldersInBackupSet_ : mFilesInBackupSet_).insert(p);
  }
}

bool CDPController::checkForVolume(const std::string& path) const {
  if (!mRootVolIsInBackupSet_ || path.empty() || path[0] != '/') return false;
  // The volume of the item, or of the nearest folder above it that is still there.
  struct stat st{};
  std::string at = path;
  // If "/mnt/u/old/x" and "/mnt/u/old" are both gone, the climb ends at "/mnt/u" and its device
  // decides. This lets deletions be placed on a volume too. The leading '/' checked above
  // guarantees that the climb reaches "/".
  while (::lstat(at.c_str(), &st) != 0) {
    if (at == "/") return false;
    at = parentOf(at);
  }
  if (st.st_dev == rootDevice_) return false;
  return !PathSet::fileHasPrefix(mFoldersInBackupSet_, path) && !mFilesInBackupSet_.count(path);
}

void CDPController::stopCDP() {
  // The exchange lets just one caller do the shutdown; later callers return without waiting for
  // it.
  if (isCDPStopped_.exchange(true)) return;
  platform::trace(platform::TraceKind::Daemon, "Stop CDP controller");
  mWatcher.addPaths({});
  {
    // Notifying under the lock closes the gap between the start wait's test of the flag and its
    // going to sleep; otherwise the wake-up could be lost and the join would last the full delay.
    std::lock_guard lock(mLock);
    mWake.notify_all();
  }
  mWatcher.close();
  // A thread cannot join itself, so a stop made from the watch thread leaves the join to the
  // destructor.
  if (mWatchThread.joinable() && mWatchThread.get_id() != std::this_thread::get_id()) mWatchThread.join();
}

void CDPController::resetFoldersWatch(const std::vector<std::string>& paths) {
  {
    std::lock_guard lock(mLock);
    folderWatchList_ = paths;
  }
  mWatcher.addPaths(paths);
}

void CDPController::setEnumerationExclusion(ExclusionTest test) {
  std::lock_guard lock(mLock);
  enumerationExclusion_ = std::move(test);
}

bool CDPController::shouldExcludeFromEnumeration(const std::string& path) const {
  ExclusionTest test;
  {
    std::lock_guard lock(mLock);
    // The test is copied so that it runs without mLock, which is not recursive; the owner's
    // function may then call back into methods that take it.
    test = enumerationExclusion_;
  }
  return test && !path.empty() && test(path);
}

// True when the old path was excluded, the new one is not, and the new one lies at or below a
// watched path. With "/home/u" watched and "/home/u/tmp" excluded, renaming tmp to "/home/u/docs"
// qualifies; the reverse rename does not.
bool CDPController::shouldReenumerateForExcludedFolder(const Value& details) const {
  const std::string oldPath = details["filePath"].asString(), newPath = details["newPath"].asString();
  if (newPath.empty() || shouldExcludeFromEnumeration(newPath) || !shouldExcludeFromEnumeration(oldPath)) return false;
  std::vector<std::string> set;
  {
    std::lock_guard lock(mLock);
    set = folderWatchList_;
  }
  bool under = false;
  for (const std::string& item : set) under = under || atOrBelow(newPath, item);
  platform::trace(platform::TraceKind::Dedup, "Start enumeration to update renamed folder " + newPath +
                                                  " isRenamedFolderNotExcluded " + (under ? "1" : "0"));
  return under;
}

void CDPController::eventOccured(const FSData& data) {
  if (isCDPStopped_) return;
  filesystemEventQueue_.async([this, data] {
    if (isCDPStopped_) return;
    Value r = filterEvents(data);
    if (!r.isNull()) deliver(std::move(r));
  });
}

void CDPController::eventsDropped(const std::vector<std::string>& folders) {
  if (isCDPStopped_) return;
  platform::trace(platform::TraceKind::Daemon,
                  "CDP: changes may have gone unseen in " + text::join(folders, ",") + "; looking at them again");
  filesystemEventQueue_.async([this, folders] {
    for (const auto& f : folders) {
      if (isCDPStopped_) return;
      // Old and new path are the same folder, and filterEvents is bypassed, so the exclusion and
      // volume rules are not applied to these records.
      deliver(record("FolderMove", renameDetails(f, f)));
    }
  });
}

void CDPController::deliver(Value r) {
  auto* d = r.dictionaryPtr();
  if (!d) return;
  (*d)["backUpType"] = bckUpType_;
  RecordSink sink;
  {
    std::lock_guard lock(mLock);
    sink = mainController_;
  }
  if (sink && !isCDPStopped_) sink(r);
}

bool CDPController::shouldExcludeFile(const std::string& path) {
  const std::string name = nameOf(path);
  // No catalog invisible flag on Linux: nothing is invisible beyond the name rules here.
  return name.rfind(".~", 0) == 0 || text::endsWith(path, ".DS_Store") || text::endsWith(path, "..namedfork/rsrc") ||
         name.find(".sb-") != std::string::npos || text::endsWith(path, "Icon\r") || text::endsWith(path, "Spotlight");
}

bool CDPController::shouldExcludeSymbolicLink(const std::string& path) {
  struct stat st{};
  return lstatOf(path, st) && (S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode));
}

// Compares names byte by byte against the parent's listing, because on a case-insensitive file
// system lstat("/d/a") also succeeds for "/d/A". An unreadable parent, or "/" with its empty name,
// gives false.
bool CDPController::isCaseSenstiveFileExist(const std::string& path) {
  const std::string parent = parentOf(path), name = nameOf(path);
  if (parent.empty() || name.empty()) return false;
  DIR* dir = ::opendir(parent.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir))
    if (name == e->d_name) {
      found = true;
      break;
    }
  ::closedir(dir);
  return found;
}

std::string CDPController::ConvertToString(std::int64_t secondsSince1970) {
  std::time_t t = static_cast<std::time_t>(secondsSince1970);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return "";
  char buf[32];
  return std::strftime(buf, sizeof buf, "%m-%d-%Y %H:%M:%S", &tm) ? buf : "";
}

Value CDPController::filterEvents(const FSData& data) const {
  if (isCDPStopped_) return {};
  std::string p1 = data.path1, p2 = data.path2;
  // Paths are compared as bytes later, so "//etc/hosts" is reduced to "/etc/hosts".
  if (p1.rfind("//", 0) == 0) p1.erase(0, 1);
  if (p2.rfind("//", 0) == 0) p2.erase(0, 1);
  // With "/" in the set, a side of the change on another volume outside what the set lists there
  // is outside the set: a rename with one such side is a move in or out, a change wholly there none.
  int type = data.type;
  if (mRootVolIsInBackupSet_) {
    const bool out1 = checkForVolume(p1), out2 = checkForVolume(p2);
    if (type == 3 && out1 && out2) return {};
    // A rename from another, unlisted volume is handled as an arrival, and one towards such a
    // volume as a departure. An arrival is otherwise judged by its destination, every other type
    // by p1.
    if (type == 3 && out1) type = FSWatcher::kMovedIn;
    else if (type == 3 && out2) type = FSWatcher::kMovedOut;
    else if (type == FSWatcher::kMovedIn ? out2 : out1) return {};
  }
  const bool p1Exact = isCaseSenstiveFileExist(p1);
  // After renaming "a" to "A" on a case-insensitive file system, "a" still answers lstat but is
  // not in the listing, so it counts as gone.
  const bool p1Gone = !exists(p1) || !p1Exact;
  switch (type) {
    case 0:
    case 7:
      if (p1.empty() || shouldExcludeSymbolicLink(p1) || shouldExcludeFile(p1)) return {};
      // An item that has vanished by now still yields a record, with an empty LMD and size 0.
      return record("Creation", itemDetails(p1));
    case 4:
    case 6:
    case 9:
      if (!p2.empty() || p1.empty() || shouldExcludeSymbolicLink(p1) || shouldExcludeFile(p1)) return {};
      return record("Content_Modified", itemDetails(p1));
    case 1: {
      if (p1.empty()) return {};
      return record("Delete", Value::dictionary({{"LMD", Value("")}, {"filePath", Value(p1)},
                                                 {"fileSize", Value("0")}, {"isFolder", Value(false)}}));
    }
    case 3: {
      // Only links and sockets are refused here; the name rules of shouldExcludeFile are not
      // applied, so a rename from ".~x" to "x" is reported.
      if (p2.empty() || shouldExcludeSymbolicLink(p2)) return {};
      // A rename is a rename in the catalogue; only a folder the walk left out and now takes in
      // is walked again.
      Value details = renameDetails(p1, p2);
      if (exists(p2) && p1Gone && isFolder(p2) && shouldReenumerateForExcludedFolder(details))
        return record("FolderMove", std::move(details));
      return record("Rename", std::move(details));
    }
    case FSWatcher::kMovedIn: {
      if (p2.empty() || shouldExcludeSymbolicLink(p2) || !exists(p2)) return {};
      // A source that is still in place under its exact name means nothing was moved, so no record
      // is made.
      if (!p1.empty() && !p1Gone) return {};
      if (isFolder(p2)) {
        // From outside the set: its contents are new to the catalogue unless the walk leaves it out.
        Value details = renameDetails(p1, p2);
        // The result is false only when the source is known and the new path is excluded from the
        // walk; the folder is then reported as a plain Rename.
        const bool walk = p1.empty() || shouldReenumerateForExcludedFolder(details) || !shouldExcludeFromEnumeration(p2);
        return record(walk ? "FolderMove" : "Rename", std::move(details));
      }
      // One ordinary name is enough for a record: moving ".~x" to "x" gives a Creation, moving
      // ".~x" to ".~y" gives none.
      if (shouldExcludeFile(p2) && (p1.empty() || shouldExcludeFile(p1))) return {};
      return record("Creation", itemDetails(p2));
    }
    case FSWatcher::kMovedOut: {
      if (p1.empty()) return {};
      if (exists(p1)) {
        platform::trace(platform::TraceKind::Dedup, "Ignore rename delete case if file exist at given path: " + p1 + "\n");
        return {};
      }
      platform::Dictionary d{{"LMD", Value("")}, {"filePath", Value(p1)}, {"fileSize", Value("0")},
                          {"isFolder", Value(isFolder(p2))}};
      if (!p2.empty()) d["newPath"] = p2;
      Value data(std::move(d));
      if (p2.empty()) return record("Delete", std::move(data));
      // False only for a new name within the same folder, such as "/a/x" to "/a/y", which goes
      // straight to Delete. A move such as "/a/x" to "/b/x" may become a FolderMove if the folder
      // was excluded before and now lies under a watched path.
      if (nameOf(p1) == nameOf(p2) || parentOf(p1) != parentOf(p2)) {
        platform::trace(platform::TraceKind::Dedup,
                        "Parent Rename case to consider for re-enuemration: " + platform::json::serialize(data) + "\n");
        if (shouldReenumerateForExcludedFolder(data)) return record("FolderMove", std::move(data));
      }
      return record("Delete", std::move(data));
    }
    default:
      return {};
  }
}

}  // namespace watch
