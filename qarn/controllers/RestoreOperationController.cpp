/*
 * Runs one restore for one user, from the job's set-up to its final report. start() leaves the
 * caller's thread, settles account, restore location, restore set and, for a local restore, the
 * drive's backup, then hands all of it to a Qarn or an rsync manager. The manager does the copying
 * and answers through the operationDid... callbacks, which turn its progress into messages,
 * session logs and log records. A refused set-up and the four end callbacks all finish in
 * deleteControllerObj, which waits for outstanding work before the daemon drops the job. State
 * shared between these threads is kept under mutex_, the log writer under loggerMutex_.
 */
#include "qarn/controllers/RestoreOperationController.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>

#include "foundation/accounts/AccountNames.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "logging/ClientHVBackupProgressLogger.h"
#include "logging/ClientOnlineLogController.h"
#include "logging/LogNode.h"
#include "logging/ViewLogsXml.h"
#include "operations/RestoreLocation.h"
#include "qarn/controllers/QarnLocalOperationController.h"
#include "platform/AccountRights.h"
#include "platform/DateFormat.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "qarn/controllers/QarnOlderStyleJobs.h"
#include "qarn/manager/QarnOperationManager.h"

namespace qarn {

using platform::Value;
namespace text = platform::text;
namespace safefile = platform::safefile;

namespace {

// Least time between two progress frames that are kept and sent; operationDidReceiveData compares
// against it in seconds.
constexpr auto kThrottle = std::chrono::milliseconds(250);
// The end report waits this long at most for searches and engines to end.
constexpr auto kEndWait = std::chrono::seconds(300);

// The text stored under the key is a path pattern whose placeholders take the arguments in order.
// A key without text gives an empty path rather than one made of arguments alone, and callers test
// for that before they append a file name.
std::string keyPath(const char* key, const std::vector<std::string>& args) {
  const std::string value = HVLocalizedString(key);
  if (value.empty()) return {};
  return text::standardizePath(text::format(value, args));
}

const QarnJobServices& services() { return qarnJobServices(); }

// The daemon's hooks are optional functions, and calling an empty std::function throws, so each
// one is tested before use here and below.
void trace(const std::string& line) {
  if (services().daemonTrace) services().daemonTrace(line);
}

// A property list in the profile's home, read without following a link in its place.
std::optional<Value> readUserPlist(const std::string& path) {
  // An empty path is what keyPath gives for an unset key. It counts as an unreadable file, so
  // callers have one failure to handle.
  if (path.empty()) return std::nullopt;
  std::optional<std::string> bytes = safefile::readFile(path, safefile::kPropertyListMaxBytes);
  if (!bytes) return std::nullopt;
  return platform::plist::parse(*bytes);
}

std::string nowText(const char* pattern) { return platform::DateFormatter(pattern).formatNow(); }

// The parameter is unsigned char because std::toupper is undefined for negative values, which a
// plain char holds for bytes above 127.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A missing Info.plist, or a version that is not a string, still yields a complete line, with
// "(null)" in the version's place.
std::string applicationVersionLine() {
  std::optional<Value> info = platform::plist::readFile(platform::hostpaths::bundleResourcesDir() + "/Info.plist");
  const std::string version =
      info && (*info)["CFBundleVersion"].isString() ? (*info)["CFBundleVersion"].asString() : std::string("(null)");
  return text::format("%@ Version: %@", {HVLocalizedString("ApplicationName"), version});
}

std::string fileNameOf(const Value& record) { return record["FileName"].toString(); }

}  // namespace

// ---- pure pieces ----

RestoreOperationController::LocalRestoreGroups RestoreOperationController::groupLocalRestoreRecords(
    const platform::Array& records) {
  // Folders are passed on whole, files are gathered under their parent folder. With files /a/x,
  // /a/y and /b/z the result holds two groups, {"/a": [x, y]} and {"/b": [z]}.
  LocalRestoreGroups out;
  std::vector<std::string> files;
  for (const Value& r : records) {
    // Only the exact type "Folder" makes a folder; a record with another type or none is treated
    // as a file.
    if (r["FileType"].asString() == "Folder") out.folders.push_back(fileNameOf(r));
    else files.push_back(fileNameOf(r));
  }
  // Sorting brings files of one folder next to each other, which the single pass below relies on.
  // A subfolder can still fall in between: /a/a, /a/b/c, /a/z gives three groups, with /a
  // occurring twice, so a reader of the groups must not expect unique parents.
  std::sort(files.begin(), files.end());
  std::string parent;
  Value names = Value::array();
  // Closes the group collected so far. The empty check matters for the first file, when the parent
  // changes before a name has been collected, and for a set without files.
  auto flush = [&] {
    if (names.size() == 0) return;
    out.fileGroups.push_back(Value::dictionary({{parent, names}}));
    names = Value::array();
  };
  for (const std::string& f : files) {
    const std::string p = text::deletingLastPathComponent(f);
    if (p != parent) {
      flush();
      parent = p;
    }
    names.push_back(Value(text::lastPathComponent(f)));
  }
  // A group is otherwise closed only when the parent changes, so the last one would be lost
  // without this call.
  flush();
  return out;
}

// Puts the wanted version into the file name: "/a/b.txt" with fileVersion 3 becomes
// "/a/b.txt_HVVER003". Records without a version keep their name. Just name, type and size are
// carried over; other keys of the record are dropped.
platform::Array RestoreOperationController::snapshotRecords(const platform::Array& records) {
  platform::Array out;
  for (const Value& r : records) {
    std::string name = fileNameOf(r);
    if (r.contains("fileVersion")) name = text::format("%@_HVVER00%@", {name, r["fileVersion"].toString()});
    out.push_back(Value::dictionary({{"FileName", name}, {"FileType", r["FileType"]}, {"fileSize", r["fileSize"]}}));
  }
  return out;
}

// Leaves a key alone that already starts with the id, so applying it twice changes nothing: with
// id "D1", "docs/x" becomes "D1/docs/x" and stays so.
std::string RestoreOperationController::withDeviceId(const std::string& deviceId, const std::string& key) {
  if (text::startsWith(key, deviceId)) return key;
  return text::format("%@/%@", {deviceId, key});
}

// Works out the mode an item gets with its new owner, who must at least be able to read and write
// it. The mask drops the file type bits. A file of mode 0444 becomes 0644; one of 0050 becomes
// 0750, because execute permission for anyone is extended to the owner; a folder always gets owner
// execute, without which it could not be entered.
unsigned RestoreOperationController::handedOverMode(unsigned mode, bool folder) {
  unsigned out = (mode & 07777) | S_IRUSR | S_IWUSR;
  if (folder || (mode & (S_IXUSR | S_IXGRP | S_IXOTH))) out |= S_IXUSR;
  return out;
}

// Walks the path one component at a time from the root, so that O_NOFOLLOW applies to each of
// them; on a single open of the whole path it would cover just the last. The caller owns the
// descriptor returned and must close it; -1 means some step failed.
int RestoreOperationController::openFolderWithoutLinks(const std::string& path) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // For "/a/b" the steps are a, then b. Once a step fails, fd stays -1 and the remaining parts are
  // skipped. An empty path has no steps and would return the root folder itself, so callers must
  // rule it out first.
  for (const std::string& part : text::split(path, "/")) {
    if (fd < 0 || part.empty()) continue;
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

// Gives the profile what root created below the folder during this run and returns how many items
// changed owner. The caller keeps ownership of folderFd. includeFolder decides whether the top
// folder itself may change hands too; its contents are treated the same either way.
std::size_t RestoreOperationController::handOverCreatedItems(int folderFd, uid_t uid, gid_t gid, std::int64_t since,
                                                             bool includeFolder) {
  std::size_t changed = 0;
  auto handOver = [&](int dirFd, const char* name, const struct stat& st) {
    // Two conditions mark an item as this run's: root owns it, and its status change time is not
    // before the start. Files the profile already owned and older root files are left as they are.
    // The comparison is inclusive, so an item made in the very second of the start still counts.
    if (st.st_uid != 0 || static_cast<std::int64_t>(st.st_ctim.tv_sec) < since) return;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return;
    // A root file with a second name may be one linked in from elsewhere: never handed over.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return;
    // An empty name stands for the top folder, which is only known by its descriptor:
    // AT_EMPTY_PATH makes the call act on that descriptor. Named entries are changed themselves,
    // never what a link of that name points to.
    const int flags = *name ? AT_SYMLINK_NOFOLLOW : AT_EMPTY_PATH;
    if (::fchownat(dirFd, name, uid, gid, flags) != 0) return;
    const unsigned mode = handedOverMode(st.st_mode, S_ISDIR(st.st_mode));
    if (*name) ::fchmodat(dirFd, name, mode, AT_SYMLINK_NOFOLLOW);
    else ::fchmod(dirFd, mode);
    ++changed;
  };
  struct stat top {};
  // The top's status is kept for later: its device number bounds the walk and its owner and times
  // decide the final step.
  if (::fstat(folderFd, &top) != 0 || !S_ISDIR(top.st_mode)) return 0;
  // Depth-first over descriptors: every step is an openat without following a link, on the
  // same file system as the top.
  std::vector<int> stack;
  // A descriptor of its own: a duplicate would share the caller's read position.
  const int first = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (first < 0) return 0;
  stack.push_back(first);
  // Each descriptor on the stack belongs to this loop, which closes it on every way out of a
  // round. Using a stack instead of recursion keeps deep trees from using up the thread's call
  // stack.
  while (!stack.empty()) {
    const int fd = stack.back();
    stack.pop_back();
    // On success the stream takes over the descriptor and closedir closes it; on failure it is
    // still ours and is closed by hand.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      continue;
    }
    const int dfd = ::dirfd(dir);
    while (struct dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Old folders, and folders of other owners, are entered as well, since the run may have put
      // new files into them. A folder on another device is not entered, though the entry itself is
      // still looked at below.
      if (S_ISDIR(st.st_mode) && st.st_dev == top.st_dev) {
        const int child = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) stack.push_back(child);
      }
      handOver(dfd, name.c_str(), st);
    }
    ::closedir(dir);
  }
  // Done last, with the status read before the walk began.
  if (includeFolder) handOver(folderFd, "", top);
  return changed;
}

// ---- set-up ----

RestoreOperationController::RestoreOperationController(OlderStyleJobSetup setup, std::function<void()> finished)
    : setup_(std::move(setup)),
      finished_(std::move(finished)),
      onlineLog_(std::make_unique<ClientOnlineLogController>()),
      logger_(std::make_unique<ClientHVBackupProgressLogger>()),
      progressMsgTime_(platform::Date::now()) {}

RestoreOperationController::~RestoreOperationController() {
  // The managers end their threads first; no callback comes after this.
  qarnManager_.reset();
  rsyncManager_.reset();
  // Uploads use the log controller, so it must not be destroyed while one is under way.
  if (onlineLog_) onlineLog_->waitForUploads();
}

// Fills the account object from the login details in the profile's home and decides between Qarn
// and rsync. home_ must be set before, as the path is built from it. False means the details were
// missing or not a dictionary, and the restore does not start.
bool RestoreOperationController::readAccount() {
  const std::string& user = setup_.user;
  user_.setUserName(user);
  files_.setProfileName(setup_.profile);
  files_.setNuberoUserName(user);
  onlineLog_->setProfileName(setup_.profile);
  userType_ = static_cast<std::int32_t>(UserDS::userDsObject().typeOfUser(user));
  std::optional<Value> d = readUserPlist(keyPath("LoginDetailsFilePath", {home_, user}));
  if (!d || !d->isDictionary()) return false;
  // Either sign is enough: the account's details file exists, or the login details carry the flag.
  // The choice steers password key, port, key type and later the kind of manager.
  isQarn_ = platform::fileio::exists(keyPath("QarnUserDetails", {user})) || (*d)["isQarn"].toBool();
  if (isQarn_) {
    user_.setQarnUser(true);
    if ((*d)["Username"].isString()) user_.setUserName((*d)["Username"].asString());
    user_.setPassword((*d)["Password"].toString());
    // Without a configured port the argument becomes "--port=443".
    std::string port = UserDS::userDsObject().getQarnSrvPort(setup_.profile);
    user_.setPort("--port=" + (port.empty() ? std::string("443") : port));
    user_.setISDefaultKey((*d)["EncType"].asString() == "DEFAULT");
  } else {
    if ((*d)["Username"].isString()) user_.setUserName((*d)["Username"].asString());
    user_.setPassword((*d)["NuberoPassword"].toString());
    user_.setPort("--port=65368");
    user_.setISDefaultKey(true);
  }
  // The name leads into the operation's folders: it must be one plain name of this request.
  if (user_.UserName().empty() || !AccountNames::isPlain(user_.UserName())) user_.setUserName(user);
  // A drive keeps each service user's backups under that user's name: a local restore reads the
  // folders of the service user the request was checked for, never a name the asker's own login
  // details give.
  if (setup_.isLocalDiskRestore) user_.setUserName(user);
  user_.setQarnServerIP((*d)["serverName"].toString());
  user_.setServerIP((*d)["serverIP"].toString());
  if (d->contains("pvtkey")) user_.setPrivateKey((*d)["pvtkey"].toString());
  // Two cases count as a sub-account: a named parent account, or an "Unpaid" plan with a non-empty
  // planspecial entry. lastActivityNotice acts on this flag.
  user_.setIsSubAccount(d->contains("ParentAccount") ||
                        ((*d)["Plan"].asString() == "Unpaid" && !(*d)["planspecial"].asString().empty()));
  user_.setMPCName(setup_.mpcName);
  return true;
}

// Confirms that the drive is present and that the profile itself can read the user's backup on it.
// On success it records the drive for startManager; on failure it fills in the refusal text that
// the user gets to see.
bool RestoreOperationController::checkDriveBackup(std::string* refusal) {
  const std::string& user = setup_.user;
  std::optional<std::string> drive;
  if (setup_.destDrive) {
    // A Wi-Fi disk is reached by its own mount; any other drive must be a mounted volume.
    drive = HVUtility::isWifiDiskForUser(user) ? std::optional<std::string>(text::standardizePath(*setup_.destDrive))
                                               : QarnLocalOperationController::drivePath(*setup_.destDrive);
  }
  if (!drive || !AccountNames::isPlain(user)) {
    *refusal = "The backup drive '" + setup_.destDrive.value_or("") + "' is not a mounted drive";
    return false;
  }
  // For drive /d, application name App and user u this is /d/AppLocal/u. startManager builds its
  // source folder by the same pattern, so the two must stay in step.
  const std::string backup = text::format("%@/%@Local/%@", {*drive, HVLocalizedString("ApplicationName"), user});
  // The restore hands the profile what the drive holds: only what the profile itself may read.
  std::optional<platform::AccountRights> who = platform::accountRightsOf(setup_.profile);
  // The folder is opened with the profile's rights because the daemon's own would succeed where
  // the profile's do not. An unknown profile leaves the descriptor at -1 and ends in the refusal
  // below.
  const int folder = who ? platform::openFolderAsAccount(*who, backup) : -1;
  // Entering a folder needs execute permission and listing it needs read permission, hence both.
  const bool readable = folder >= 0 && platform::accountMayAccess(*who, folder, "", R_OK | X_OK);
  if (folder >= 0) ::close(folder);
  if (!readable) {
    // Missing as the profile itself sees it: the drive holds no backup, so no index, of the user.
    bool missing = false;
    // Tells "no backup there" from "not allowed to read it", which get different messages. The
    // account's identity is held only within this block.
    if (who) {
      platform::ActingAsAccount as(*who);
      struct stat st {};
      // If the switch of identity failed, lstat would answer with the daemon's view, so the result
      // then does not count as missing. errno is read straight after lstat, before another call
      // can change it.
      missing = as.active() && ::lstat(backup.c_str(), &st) != 0 && errno == ENOENT;
    }
    if (missing) {
      trace("Local restore of " + user + " refused: " + backup + " does not exist");
      *refusal = "No backup index of " + user + " was found on the drive '" + *drive +
                 "'. Reason: Unable to read the backup index of the selected disk.";
      return false;
    }
    trace("Local restore of " + user + " refused: " + backup + " is not readable by " + setup_.profile);
    *refusal = "The backup of " + user + " on the drive '" + *drive + "' cannot be read by this account";
    return false;
  }
  driveFolder_ = *drive;
  files_.setDestinationDrive(*drive, false);
  return true;
}

// Picks the restore folder: first the one in the request, then the one saved in the user's
// RestorePath file, then the default. A location that is refused ends the restore; there is no
// falling back to the next choice. Returns the path as the preparation step reports it.
std::optional<std::string> RestoreOperationController::settleRestoreLocation(std::string* refusal) {
  const std::string userFolder = keyPath("UserFolder", {home_, setup_.user});
  const std::string pathFile = userFolder.empty() ? std::string() : userFolder + "/RestorePath";
  std::string location;
  if (setup_.restoreLocation) {
    isDragDrop_ = true;
    location = *setup_.restoreLocation;
  } else if (!pathFile.empty()) {
    // An unreadable file becomes an empty text and a trailing newline is trimmed off, so both lead
    // to a clean decision below.
    location = text::trim(safefile::readFile(pathFile).value_or(""));
  }
  bool isDefault = false;
  // Also reached when the request carried an empty location, not only when nothing was saved.
  if (location.empty()) {
    location = keyPath("DefaultRestoreLocation", {home_});
    isDefault = true;
  }
  // Root creates and fills it: it must lie where the profile itself may write.
  operations::RestoreLocationResult r = operations::prepareRestoreLocation(location, setup_.profile);
  if (!r.accepted) {
    *refusal = text::format("The restore location '%@' cannot be used: %@", {location, r.reason});
    return std::nullopt;
  }
  // The default is saved for next time, but only if no RestorePath file exists, so a choice
  // already stored is not overwritten.
  if (isDefault && !pathFile.empty() && !platform::fileio::exists(pathFile)) {
    platform::fileio::UniqueFd folder = safefile::openFolder(userFolder);
    // The file is written and then given to its owner through the same open folder, so both steps
    // hit the same place even if the path is changed meanwhile. Failing to save it does not stop
    // the restore.
    if (folder.valid() && safefile::writeAtomicallyAt(folder.get(), "RestorePath", r.path, 0644)) {
      if (std::optional<platform::AccountRights> who = platform::accountRightsOf(setup_.profile))
        ::fchownat(folder.get(), "RestorePath", who->uid, who->gid, AT_SYMLINK_NOFOLLOW);
    }
  }
  return r.path;
}

// Fills restoreSet_ (name to size) and records_ (name, type and size for the managers) from the
// request or from two property lists. The members are assigned at the very end, so a failed load
// leaves them untouched.
bool RestoreOperationController::loadRestoreSet(std::string* error) {
  // The order of the tests below is the order of precedence. A search restore keeps these two
  // default keys, and its empty branch is there so that the dedup trash and snapshot tests are not
  // reached.
  const char* setKey = "RestoresetPath";
  const char* sizeKey = "RestoreSetSizePath";
  if (setup_.isLocalDiskRestore) {
    setKey = "LocalRestoresetPath";
    sizeKey = "LocalRestoreSetSizePath";
  } else if (setup_.isSearchRestore) {
  } else if (isDedupTrashRestore()) {
    setKey = "RestoresetPathTS";
    sizeKey = "RestoreSetSizePathTS";
  } else if (setup_.isSnapShot) {
    setKey = "RestoresetPathSnapShot";
    sizeKey = "RestoresetSizePathSnapShot";
  }
  // What the request carries replaces the files.
  platform::Array requestRecords;
  for (const Value& r : setup_.restoreFilesSize.asArray())
    if (r.isDictionary()) requestRecords.push_back(r);
  // Without full records in the request, they are built from the plain name list and a parallel
  // list of sizes. Names "/a/" and "/b" with sizes [5] give folder /a with size 5 and file /b with
  // size 0.
  if (requestRecords.empty()) {
    for (std::size_t i = 0; i < setup_.restoreFiles.size(); ++i) {
      std::string name = setup_.restoreFiles[i];
      // A trailing slash marks a folder and is removed. The length check spares a lone "/", whose
      // name would otherwise become empty and be dropped below.
      const bool folder = name.size() > 1 && name.back() == '/';
      if (folder) name.pop_back();
      const auto& sizes = setup_.restoreFilesSize.asArray();
      requestRecords.push_back(Value::dictionary(
          {{"FileName", name}, {"FileType", folder ? "Folder" : "File"}, {"fileSize", i < sizes.size() ? sizes[i] : Value(0)}}));
    }
  }
  platform::Dictionary set;
  platform::Array records;
  if (!requestRecords.empty()) {
    // A name that occurs twice has one entry in the set, with the size seen last, while both
    // records stay.
    for (const Value& r : requestRecords) set[fileNameOf(r)] = r["fileSize"];
    records = requestRecords;
  } else {
    const std::string setPath = keyPath(setKey, {home_, setup_.user});
    const std::string sizePath = keyPath(sizeKey, {home_, setup_.user});
    std::optional<Value> s = readUserPlist(setPath);
    std::optional<Value> z = readUserPlist(sizePath);
    // Both files are needed: the set must be a dictionary and the size list an array. The message
    // names the first one that failed.
    if (!s || !s->isDictionary() || !z || !z->isArray()) {
      *error = text::format("Unable to read the restore set ('%@')", {(!s || !s->isDictionary()) ? setPath : sizePath});
      return false;
    }
    set = s->asDictionary();
    records = z->asArray();
    // Applies only to a local restore whose request carries a device id, and only to what came
    // from the files.
    const bool localDedup = setup_.isLocalDiskRestore && setup_.onlineDeviceId && !setup_.onlineDeviceId->empty();
    if (localDedup) {
      // The set is rebuilt because the names are its keys. Set and records get the same prefix, so
      // that a name still means the same item in both.
      platform::Dictionary prefixed;
      for (const auto& [k, v] : set) prefixed[withDeviceId(*setup_.onlineDeviceId, k)] = v;
      set = std::move(prefixed);
      for (Value& r : records)
        if (r.isDictionary()) r.set("FileName", withDeviceId(*setup_.onlineDeviceId, fileNameOf(r)));
    }
  }
  // A record without a name points to nothing that could be restored.
  records.erase(std::remove_if(records.begin(), records.end(), [](const Value& r) { return fileNameOf(r).empty(); }),
                records.end());
  if (records.empty()) {
    *error = "The restore set is empty";
    return false;
  }
  restoreSet_ = std::move(set);
  records_ = std::move(records);
  restoreFilesList_.clear();
  // Keeps the names in the set's order; operationDidStart writes them into the log.
  for (const auto& [k, v] : restoreSet_) restoreFilesList_.push_back(k);
  return true;
}

// Returns at once; the outcome arrives through messages. The captured shared pointer keeps the
// controller alive until the set-up has ended.
void RestoreOperationController::start() {
  // The set-up reads files in the profile's home and the manager starts its threads: off the
  // daemon's main loop.
  platform::globalQueue().async([self = shared_from_this()] {
    // The daemon's own answer comes first and the system's account data second. If both fail,
    // home_ stays empty and the following steps work with that.
    self->home_ = services().homeOfProfile ? services().homeOfProfile(self->setup_.profile) : std::string();
    if (self->home_.empty()) self->home_ = platform::hostpaths::homeForUser(self->setup_.profile).value_or("");
    // The order matters: the account needs home_, the location is settled before records are
    // loaded, and the manager needs all of them. The first failure reports its reason and ends the
    // job.
    if (!self->readAccount())
      return self->failBeforeStart("The login details of " + self->setup_.user + " could not be read");
    std::string refusal;
    std::optional<std::string> location = self->settleRestoreLocation(&refusal);
    if (!location) return self->failBeforeStart(refusal);
    self->destination_ = *location;
    std::string error;
    if (!self->loadRestoreSet(&error)) return self->failBeforeStart(error);
    if (self->setup_.isLocalDiskRestore && !self->checkDriveBackup(&refusal)) return self->failBeforeStart(refusal);
    self->startManager();
  });
}

// Reports a restore that never reached a manager. It takes the mutex itself, so callers must have
// released it. It ends the way the failure callback does, so the application hears of the failure
// and the daemon can remove the job.
void RestoreOperationController::failBeforeStart(const std::string& reason) {
  trace("Restore of " + setup_.user + " not started: " + reason);
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  sendProgress("FailWithError", [&] {
    // With no manager all counts in the data are "0", and the considered files are set to match.
    Value d = endData(nullptr);
    d.set("ErrorString", reason);
    d.set("filesConsideredForBackup", "0");
    return d;
  }());
  onlineLog_->setOperationStatus("Failure");
  postLogNotification("Failed", true);
  deleteControllerObj();
}

// Chooses run folders, log file and device, then creates and configures the one manager this
// account needs and starts it. Only called after the whole set-up has succeeded.
void RestoreOperationController::startManager() {
  // The job's run folders lie in root's own folder of the account, never in the home it owns.
  const std::string userFolder = keyPath("RootUserFolder", {setup_.user});
  const bool dedupKind = userType_ == 1 || userType_ == 2;
  const std::string executor = HVLocalizedString(dedupKind ? "ExecuterPathDedupQarn" : "ExecuterPathQarn");
  // Rounded down to whole seconds because permissionStep compares it with whole file seconds. A
  // start at 1000.7 is kept as 1000, so a file made within second 1000 is still recognised as this
  // run's.
  runStart_ = static_cast<std::int64_t>(std::floor(platform::Date::now().secondsSince1970));
  const std::string sessionFolder = keyPath("SessionLogsNewFolderPath", {home_});
  // Without a session folder sessionFile_ stays empty, and the functions writing session lines
  // then do nothing.
  if (!sessionFolder.empty()) {
    safefile::createFolders(sessionFolder + "/Restore", 0755);
    sessionFile_ = sessionFolder + "/Restore/" + HVUtility::getLogTime();
  }
  if (dedupKind && !setup_.onlineDeviceId) {
    // The application names no device: a deduplicating account's files are those of this
    // computer's device, as its backups stored them.
    const std::optional<Value> device = platform::plist::readFile(keyPath("DeviceInfoPath", {setup_.user}));
    if (device && device->isDictionary() && (*device)["device_id"].isString() && !(*device)["device_id"].asString().empty())
      setup_.onlineDeviceId = (*device)["device_id"].asString();
  }
  // Checking for a stop and storing the manager happen under one lock. A stop that came earlier is
  // seen here; a later one finds the stored manager and cancels it. Without this, a stop during
  // the set-up would go unnoticed.
  std::unique_lock lock(mutex_);
  if (stopRequested_) {
    lock.unlock();
    return failBeforeStart("Restore operation cancelled by the user");
  }
  if (isQarn_) {
    auto m = std::make_unique<QarnOperationManager>();
    m->setUserType(userType_);
    // A dedup account's transfers name its device and its server root.
    m->setIsDedupServer(dedupKind);
    m->setUserobject(user_);
    m->setProfile(setup_.profile);
    m->setFileManager(std::make_shared<NBSupportFileManager>(files_));
    m->setDelegate(this);
    m->setRelativeOperation(true);
    m->setApplicationSupportFolder(userFolder);
    m->setRestore(true);
    m->setDestinationPath("/");
    // The manager's names follow a backup: its source folder is given the place the files are
    // restored to, and its destination path the place they are read from. That is why a local
    // restore replaces "/" below with the drive's backup folder.
    m->setBackupSourceFolder(destination_);
    m->deleteTempFilePaths();
    m->createTempFilePaths();
    m->setForOB(true);
    m->setCancel(false);
    m->setExecutorPath(executor);
    // The engines get the throttle file that a pause writes.
    m->initBandwidthThrottle();
    m->setPausableRestore(true);
    // Starts with empty sets; only a local restore fills them, while an online one passes its
    // records in a single list.
    m->setFolderSetForRelativeRestore({});
    m->setFileSetForRestore({});
    if (setup_.isLocalDiskRestore) {
      m->setMIsLocalRestore(true);
      m->setMIsWifiDevice(HVUtility::isWifiDiskForUser(user_.UserName()));
      // A local restore takes folders and files apart, with files grouped by parent.
      LocalRestoreGroups g = groupLocalRestoreRecords(records_);
      m->setFolderSetForRelativeRestore(g.folders);
      m->setFileSetForRestore(g.fileGroups);
      m->setDestinationPath(text::format("%@/%@Local/%@", {driveFolder_, HVLocalizedString("ApplicationName"), user_.UserName()}));
    } else {
      m->setMIsLocalRestore(false);
      m->setMIsWifiDevice(false);
      // Snapshot records need the version in the name; the others are passed as loaded.
      m->setFileFolderSetForOperation(setup_.isSnapShot ? snapshotRecords(records_) : records_);
    }
    m->setIsFolderVersionRestore(setup_.isFolderVersionRestore);
    if (setup_.isFolderVersionRestore) m->setFolderVersion(setup_.folderVersion);
    m->setRemoteProfileName(setup_.profile);
    if (setup_.onlineDeviceId) m->setUserDeviceID(*setup_.onlineDeviceId);
    qarnManager_ = std::move(m);
    QarnOperationManager* run = qarnManager_.get();
    // steer() could only note a pause while there was no manager, so the wish is read under the
    // lock and carried out once the run has started.
    const bool paused = paused_;
    // Released before the start, because the manager's callbacks take this mutex.
    lock.unlock();
    run->startRestore();
    if (paused) run->pause(true);
  } else {
    // Non-Qarn accounts run over rsync, with the same folders and the records unchanged. The
    // controller is both main controller and delegate, so results arrive through the same
    // callbacks.
    auto m = std::make_unique<RsyncOperationManager>();
    m->setMainController(this);
    m->setDelegate(this);
    m->setRelativeOperation(true);
    m->setApplicationSupportFolder(userFolder);
    m->setRestore(true);
    m->setDestinationPath("/");
    m->setBackupSourceFolder(destination_);
    m->deleteTempFilePaths();
    m->createTempFilePaths();
    m->setForOB(true);
    m->setCancel(false);
    m->setExecutorPath(executor);
    m->setFileFolderSetForOperation(records_);
    rsyncManager_ = std::move(m);
    RsyncOperationManager* run = rsyncManager_.get();
    lock.unlock();
    run->startRestore();
  }
}

// ---- steering ----

void RestoreOperationController::stopProcess() {
  // Only notes the wish and returns. If no manager exists yet, the flag alone counts and
  // startManager acts on it.
  std::lock_guard lock(mutex_);
  stopRequested_ = true;
  // The manager's cancel waits for its engines: off the main loop.
  platform::globalQueue().async([self = shared_from_this()] {
    // The pointer is fetched under the lock but used outside it, since the cancel leads to
    // operationDidCancel, which locks the same mutex.
    QarnManagerBase* m = nullptr;
    {
      std::lock_guard l(self->mutex_);
      if (self->qarnManager_) m = self->qarnManager_.get();
      else if (self->rsyncManager_) m = self->rsyncManager_.get();
    }
    // The managers live as long as the controller; the cancel calls back into it.
    if (m) m->CancelRestoreProcess();
  });
}

// Serves both pause (true) and resume (false). The wish is always recorded, and is passed on at
// once if a manager exists. The call is made after unlocking for the same reason as in
// stopProcess.
void RestoreOperationController::steer(bool pause) {
  QarnManagerBase* m = nullptr;
  {
    std::lock_guard lock(mutex_);
    paused_ = pause;
    if (qarnManager_) m = qarnManager_.get();
    else if (rsyncManager_) m = rsyncManager_.get();
  }
  if (m) m->pause(pause);
}

bool RestoreOperationController::mBackupPaused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

bool RestoreOperationController::isRetry() const {
  std::lock_guard lock(mutex_);
  return retrying_;
}

Value RestoreOperationController::getPauseStateInfo() const {
  std::lock_guard lock(mutex_);
  return pauseStateData_;
}

void RestoreOperationController::addToRestoreSet(const std::string& item) {
  std::lock_guard lock(mutex_);
  finalRestoreSet_.push_back(item);
}

void RestoreOperationController::setIsSearchRunning(bool running) {
  std::lock_guard lock(mutex_);
  searchRunning_ = running;
  // Wakes the wait in deleteControllerObj, which holds back the job's removal while a search runs.
  changed_.notify_all();
}

// Despite its name, true reports an engine that started and false one that ended. The number still
// running is what deleteControllerObj waits to see at zero.
void RestoreOperationController::setEnginesStopped(bool started) {
  std::lock_guard lock(mutex_);
  enginesRunning_ += started ? 1 : -1;
  // An end reported without a matching start must not leave a negative count, which would make the
  // final wait run into its time limit.
  if (enginesRunning_ < 0) enginesRunning_ = 0;
  changed_.notify_all();
}

// ---- messages ----

std::string RestoreOperationController::operationName() const {
  // A local disk restore is called "Local Restore" only on a Qarn account. The name decides
  // whether a log is uploaded and which type the log record gets.
  return isQarn_ && setup_.isLocalDiskRestore ? "Local Restore" : "Restore";
}

Value RestoreOperationController::progressMessage(const std::string& state, Value data) const {
  return Value::dictionary({{"type", "Progress"},
                            {"operation", progressOperation()},
                            {"State", state},
                            {"UserName", setup_.user},
                            {"data", std::move(data)}});
}

void RestoreOperationController::sendProgress(const std::string& state, Value data) {
  if (services().sendToUser) services().sendToUser(progressMessage(state, std::move(data)), 100, setup_.user);
}

// Collects the closing figures for the end messages. The manager may be null when the run never
// started; sizes and counts are then zero. Numbers are sent as text.
Value RestoreOperationController::endData(QarnManagerBase* m) const {
  std::uint64_t size = 0;
  // The size is read from the concrete manager, as the two classes offer it under different names;
  // comparing addresses finds out which of them is reporting.
  if (qarnManager_ && m == qarnManager_.get()) size = qarnManager_->mTotalBackedupSizeValue();
  if (rsyncManager_ && m == rsyncManager_.get()) size = rsyncManager_->mTotalBackedupSize();
  // Takes a pointer to one of the base class's counters, so the null check is written once for all
  // three.
  auto count = [&](std::int32_t (QarnManagerBase::*f)() const) { return std::to_string(m ? (m->*f)() : 0); };
  return Value::dictionary({{"restoreSize", std::to_string(size)},
                            {"incSuccessFileCount", count(&QarnManagerBase::incSuccessFileCount)},
                            {"succesFileCount", count(&QarnManagerBase::succesFileCount)},
                            {"failureFileCount", count(&QarnManagerBase::failureFileCount)},
                            {"StartTime", onlineLog_->operationStartTime()},
                            {"Profile", setup_.profile},
                            {"isRemoteStart", setup_.isRemoteStart ? "1" : "0"},
                            {"isDedupTrashRestore", isDedupTrashRestore()}});
}

// Tells the user's application about the log entry of this run, at the start with end false and at
// the finish with end true.
void RestoreOperationController::postLogNotification(const std::string& status, bool end) {
  if (!services().sendToUser) return;
  std::int32_t total;
  {
    // Copied in a short block of its own, so the lock is not held while the message is sent.
    std::lock_guard lock(mutex_);
    total = totalFileCount_;
  }
  std::string logfile;
  if (!sessionFile_.empty()) {
    // Shortens the session file's name to its first three dash-separated parts: "a-b-c-d" becomes
    // "a-b-c". With fewer parts the short name stays empty, while the full path is sent
    // regardless.
    const std::vector<std::string> parts = text::split(text::lastPathComponent(sessionFile_), "-");
    if (parts.size() >= 3)
      logfile = text::format("%@-%@-%@", {text::trim(parts[0]), text::trim(parts[1]),
                                          text::trim(parts[2])});
  }
  const std::string start = onlineLog_->operationStartTime();
  std::string duration = "--:--:--";
  // The placeholder "--:--:--" remains while the run is going, and also when the duration comes
  // out empty or zero. If no start time is known, the message has no duration at all.
  if (end && !start.empty()) {
    const std::string d = HVUtility::getSessionDurationWithStartDate(start, upper(HVUtility::getSessionLogTime()));
    if (!d.empty() && d != "00:00:00") duration = d;
  }
  Value data = Value::dictionary({{"opType", setup_.isLocalDiskRestore ? "Local Restore" : "Restore"},
                                  {"Status", status},
                                  {"TotalFileCount", std::to_string(total)},
                                  {"SyncFileCount", "0"},
                                  {"logFilePath", sessionFile_},
                                  {"logfile", logfile},
                                  {"StartTime", nowText("MMM dd, yyyy hh:mm:ss a")},
                                  {"username", setup_.user}});
  if (!start.empty()) data.set("duration", duration);
  services().sendToUser(Value::dictionary({{"type", "InProgressLog"}, {"data", data}}), 10, setup_.user);
}

// Callbacks and set-up can run on different threads, so the writer is used under its own mutex.
// The callers have let go of mutex_ by then.
void RestoreOperationController::sessionLine(const std::string& line, bool flush) {
  if (sessionFile_.empty()) return;
  std::lock_guard lock(loggerMutex_);
  logger_->writeSessionLog(line, sessionFile_, flush);
}

// Goes to a second file beside the session log, with ".summary" added to its name.
void RestoreOperationController::summaryLine(const std::string& line, bool flush) {
  if (sessionFile_.empty()) return;
  std::lock_guard lock(loggerMutex_);
  logger_->writeSessionLog(line, sessionFile_ + ".summary", flush);
}

// Adds this run to the day's list of log records. It reads the status from the online log, so
// setOperationStatus has to come first.
void RestoreOperationController::viewLogsRecord(const std::string& total, const std::string& sync) {
  const std::string sessionFolder = keyPath("SessionLogsNewFolderPath", {home_});
  if (sessionFolder.empty()) return;
  const std::string name = operationName();
  const std::string status = onlineLog_->operationStatus();
  const std::string end = upper(nowText("MM/dd/yyyy hh:mm:ss a"));
  // "!!!" separates the fields within the single content text; the upload record below uses the
  // same layout.
  std::string content = text::format(
      "Ref : Username - %@!!!%@!!!Computer Name : %@!!!%@!!!%@ Start Time : %@!!!%@ End Time : %@!!!",
      {setup_.user, applicationVersionLine(), HVUtility::machineName(), status, name,
       upper(onlineLog_->operationStartTime()), name, end});
  content += text::format("Files considered for %@: %@!!!", {name, total});
  content += text::format("Files already present in the restore location: %@!!!", {sync});
  LogNode record;
  record.setUname(setup_.user);
  record.setStatus(status);
  record.setDuration(HVUtility::getSessionDurationWithStartDate(onlineLog_->operationStartTime(),
                                                                upper(HVUtility::getSessionLogTime())));
  record.setFiles(total);
  record.setFilesinsync(sync);
  record.setContent(content);
  record.setOptype(name == "Local Restore" ? "15" : "3");
  record.setLogfile(sessionFile_.empty() ? std::string("No File") : sessionFile_);
  // The name of the uploaded log is recorded only for runs that are not local restores.
  // uploadSessionLog sets it, which is why the success and failure callbacks call that one first.
  if (name != "Local Restore") record.setLpath(onlineLogSessionFile_);
  const std::string day = ViewLogsXml::dayFilePath(ViewLogsXml::folderInSessionLogs(sessionFolder), false);
  ViewLogsXml::writeRecord(day, record, false);
}

// Passes account, server and executable to the online log and then queues the upload. It has to
// run after the final status is set, because the record includes it.
void RestoreOperationController::uploadSessionLog(QarnManagerBase& m) {
  const std::string session = onlineLog_->OperationSessionFile();
  onlineLogSessionFile_ = session.empty() ? std::string("No File") : text::lastPathComponent(session);
  // Local restores are not uploaded.
  if (operationName() == "Local Restore") return;
  std::string computer = setup_.mpcName;
  // The ending is four characters long: "office_MAC" becomes "office". With the slash added below,
  // the logs go to "/backup_restore_logs_do_not_delete/office".
  if (text::endsWith(computer, "_MAC")) computer.resize(computer.size() - 4);
  // For these two user types a nickname given in the request replaces the computer name.
  if ((userType_ == 1 || userType_ == 2) && setup_.onlineNickName) computer = *setup_.onlineNickName;
  if (!computer.empty() && computer.front() != '/') computer = "/" + computer;
  onlineLog_->setUserName(user_.UserName());
  // An rsync server takes the password as the account gave it; the account copy keeps it scrambled.
  onlineLog_->setPassword(isQarn_ ? user_.EncodedPwd() : NSStringHalvernExtension::decryptedString(user_.Password()));
  // The upload goes the way the run went: through the tunnel when the run had one.
  onlineLog_->setIsSSL(!isQarn_ && rsyncManager_ && rsyncManager_->isSSL());
  onlineLog_->setServerIP(user_.QarnServerIP());
  onlineLog_->setNewServerIP(user_.serverIP());
  onlineLog_->setPort(user_.Port());
  onlineLog_->setExecuterPath(
      HVLocalizedString(userType_ == 1 || userType_ == 2 ? "ExecuterPathDedupQarn" : "ExecuterPathQarn"));
  onlineLog_->setIsQarnUser(isQarn_);
  onlineLog_->setIsDefaultKey(user_.isDefaultKey());
  const std::string record = text::format(
      "<record><DateTime>%@</DateTime><uname>%@</uname><status>%@</status><content><![CDATA[%@]]></content>"
      "<optype>%@</optype><lpath><![CDATA[%@]]></lpath>        \n</record>        \n",
      {nowText("yyyy-MM-dd HH:mm:ss"), ViewLogsXml::xmlSafe(setup_.user), onlineLog_->operationStatus(),
       text::format("Ref : Username - %@!!!%@!!!Computer Name : %@!!!%@!!!%@ Start Time : %@!!!%@ End Time : %@!!!",
                    {setup_.user, applicationVersionLine(), HVUtility::machineName(), onlineLog_->operationStatus(),
                     "Restore", upper(onlineLog_->operationStartTime()), "Restore",
                     nowText("MM/dd/yyyy hh:mm:ss a")}),
       "Restore", onlineLogSessionFile_});
  const std::string root = keyPath("RootUserFolder", {user_.UserName()});
  // Without a root folder there is no place to stage the log, and without a computer name no
  // folder to send it to, so nothing is uploaded.
  if (root.empty() || computer.empty()) return;
  onlineLog_->AppendMessageSessionUpload(record, text::format("%@/SessionUpload/%@/", {root, computer}),
                                         text::standardizePath("/backup_restore_logs_do_not_delete" + computer));
  (void)m;
}

// Sent for sub-accounts only, and only if the daemon has set a notification hook.
void RestoreOperationController::lastActivityNotice() {
  if (!user_.isSubAccount() || !services().postNotification) return;
  services().postNotification(
      "logOperationStatus",
      Value::dictionary({{"UserName", setup_.user}, {"ProfileName", setup_.profile}, {"Type", "LastActivity"}}));
}

// Hands the restored files over to the profile, since the daemon creates them as root. The end
// callbacks do this before sending their message, so the files already belong to the user when the
// application hears of the end.
void RestoreOperationController::permissionStep(bool withFolderException) {
  // No start time means that no manager was started, so there is nothing of this run to hand over.
  if (destination_.empty() || runStart_ == 0) return;
  if (withFolderException) {
    // After the loop the flag is true only if the destination is exactly one of these folders in
    // the home. For Documents the first round clears it and the second sets it and stops; for
    // Documents/x no round matches, and the folder itself is included.
    for (const char* f : {"Desktop", "Documents", "Pictures", "Music", "Library"}) {
      // The folder keeps its own rights; what the restore made in it is still the profile's.
      if (destination_ == home_ + "/" + f) {
        withFolderException = true;
        break;
      }
      withFolderException = false;
    }
  }
  std::optional<platform::AccountRights> who = platform::accountRightsOf(setup_.profile);
  // If the profile is root, the files already have the right owner.
  if (!who || who->uid == 0) return;
  // The location was checked to lie in the profile's home or on a volume it may write; it is
  // opened again without following a link on the way.
  if (!operations::checkRestoreLocation(destination_, setup_.profile).accepted) return;
  const int fd = openFolderWithoutLinks(destination_);
  if (fd < 0) return;
  const std::size_t n = handOverCreatedItems(fd, who->uid, who->gid, runStart_, !withFolderException);
  ::close(fd);
  trace(text::format("Restore: %@ items handed to %@", {std::to_string(n), setup_.profile}));
}

// Clears the temporary folder below root's folder for this user. Called on failure and cancel, and
// without effect for an online restore.
void RestoreOperationController::removeWifiTemporaryLocation() {
  if (!setup_.isLocalDiskRestore) return;
  const std::string userFolder = keyPath("RootUserFolder", {setup_.user});
  if (!userFolder.empty()) safefile::removeTree(userFolder + "/TempWifiRestoreLocation");
}

// ---- callbacks ----

void RestoreOperationController::operationDidStart(QarnManagerBase&) {
  {
    std::lock_guard lock(mutex_);
    // Resets what the progress handler consults. The time stamp also means that the first frame is
    // sent only once the throttle interval has passed.
    ended_ = false;
    showPercentage_ = false;
    progressMsgTime_ = platform::Date::now();
  }
  sendProgress("Start", Value::dictionary({{"isDedupTrashRestore", isDedupTrashRestore()}}));
  // Creates an empty log before the first lines are added.
  if (!sessionFile_.empty()) safefile::writeAtomically(sessionFile_, "", 0644);
  const std::string root = keyPath("RootUserFolder", {user_.UserName()});
  if (!root.empty()) onlineLog_->setSessionPath(root + "/SessionUpload/Int");
  const std::string startTime = upper(HVUtility::getSessionLogTime());
  // Must come before the notification, which reads the start time back from the online log.
  onlineLog_->setOperationStartTime(startTime);
  postLogNotification("Inprogress", false);
  onlineLog_->setOperationStatus("InProgress");
  sessionLine(applicationVersionLine(), true);
  sessionLine("Username: " + setup_.user, true);
  sessionLine("Start Time: " + startTime, false);
  sessionLine("Restore location: '" + destination_ + "'", false);
  std::string block = "\nRestore set content:\n";
  std::string keys;
  // The session log shows each path with a leading slash, the online log shows the names exactly
  // as they are in the set.
  for (const std::string& k : restoreFilesList_) {
    block += (text::startsWith(k, "/") ? "" : "/") + k + "\n";
    keys += (keys.empty() ? "" : "\n") + k;
  }
  sessionLine(block, true);
  onlineLog_->AppendOperationMessage(
      "Restore set content:\n" + keys + "\n-----------------------------------------------------------------------\n");
}

void RestoreOperationController::backupsetSizeCalculationDidFinishSuccessfully() {
  sendProgress("SizeCalculated", Value::dictionary({{"isDedupTrashRestore", isDedupTrashRestore()}}));
}

void RestoreOperationController::operationDidFinishFileListGeneration() {
  if (!setup_.user.empty())
    sendProgress("SizeCalculated", Value::dictionary({{"isDedupTrashRestore", isDedupTrashRestore()}}));
  std::lock_guard lock(mutex_);
  // Percentages make sense once the file list is complete, so frames carry the flag only from here
  // on.
  showPercentage_ = true;
}

// Called for each progress record. Messages to the application are throttled, whereas file counts
// and log lines take in every record.
void RestoreOperationController::operationDidReceiveData(const QarnProgressRecord& progress, QarnManagerBase&) {
  using F = QarnProgressRecord;
  const bool hasName = progress.has(F::filename);
  std::string name = progress.toString(F::filename);
  if (hasName && !text::startsWith(name, "/")) name.insert(0, "/");
  std::optional<Value> message;
  {
    std::lock_guard lock(mutex_);
    retrying_ = false;
    const platform::Date now = platform::Date::now();
    // With the last kept frame at 0 ms, frames at 100 and 200 ms are passed over and one at 300 ms
    // goes out; the next must then come after 550 ms.
    if (now.secondsSince1970 - progressMsgTime_.secondsSince1970 > std::chrono::duration<double>(kThrottle).count()) {
      // Only a frame kept or sent needs the dictionary form.
      Value d = progress.value();
      if (showPercentage_) d.set("showPercentage", "Yes");
      d.set("isDedupTrashRestore", isDedupTrashRestore());
      if (hasName) d.set("filename", name);
      // The frame is also what getPauseStateInfo returns. It is stored even after the end, but no
      // longer sent, so no progress message follows the closing one.
      pauseStateData_ = progressMessage("InProgress", d);
      if (!ended_) message = pauseStateData_;
      progressMsgTime_ = now;
    }
    // Outside the throttle, so that the total in the final report does not lag behind a skipped
    // frame. Records without a file name do not touch it.
    if (hasName) totalFileCount_ = static_cast<std::int32_t>(progress.toInt(F::totalFileCount));
  }
  // Only the profile's own application hears the running counts.
  if (message && services().sendToApplication) services().sendToApplication(*message, 100, setup_.profile, setup_.user);
  // One line for each finished file. Those marked "[Sync File]" are left out of the log.
  if (progress.toString(F::fileTransferedStatus) == "Done" && progress.toString(F::tansferMode) != "[Sync File]") {
    const std::string line = text::format(" %@ [%@] File: %@ File size: %@",
                                          {progress.toString(F::tansferMode), upper(HVUtility::getSessionLogTime()),
                                           name, progress.toString(F::filesize)});
    sessionLine(line, false);
    onlineLog_->AppendOperationMessage(line);
  }
}

void RestoreOperationController::operationStartedRetrying(QarnManagerBase&) {
  {
    std::lock_guard lock(mutex_);
    // Holds until the next progress record, which clears it again.
    retrying_ = true;
  }
  sendProgress("Retry", Value::dictionary({{"isDedupTrashRestore", isDedupTrashRestore()}}));
}

void RestoreOperationController::operationDidReceiveErrors(const std::string& message, const std::string&,
                                                           QarnManagerBase&) {
  sessionLine(message, true);
  onlineLog_->AppendOperationMessage(message);
}

// Closes a successful run: files first, then the message, the logs and the records, and finally
// the job's removal. The upload and the log record need the status "Success", so it is set before
// them.
void RestoreOperationController::operationDidFinishSuccessfully(QarnManagerBase& m) {
  permissionStep(true);
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  sendProgress("Success", endData(&m));
  const std::string t = upper(HVUtility::getSessionLogTime());
  sessionLine("\nEnd Time: " + t + "\n", true);
  {
    std::lock_guard lock(loggerMutex_);
    logger_->logInteractiveTrace("Restored  successfully", true);
    logger_->logSyncInteractiveSession("Restored successfully", true);
  }
  sessionLine("Restored successfully", true);
  sessionLine("--------------------------------------------------\n", true);
  const std::int32_t total = [&] {
    std::lock_guard lock(mutex_);
    return totalFileCount_;
  }();
  summaryLine("Files considered for restore: " + std::to_string(total), false);
  summaryLine(std::string(setup_.isLocalDiskRestore ? "Files already present in your device: "
                                                    : "Files already present in the restore location: ") +
                  std::to_string(m.syncFileCount()),
              false);
  summaryLine("Files restored now: " + std::to_string(m.succesFileCount()), true);
  onlineLog_->AppendOperationMessage(text::format(
      "Restored successfully,\n--------------------------------------------------\nFiles considered for restore "
      ":%@\nFiles already present in the restore location :%@\nFiles restored now :%@",
      {std::to_string(total), std::to_string(m.incSuccessFileCount()), std::to_string(m.succesFileCount())}));
  onlineLog_->setOperationStatus("Success");
  uploadSessionLog(m);
  viewLogsRecord(std::to_string(total), std::to_string(m.incSuccessFileCount()));
  postLogNotification("Success", true);
  lastActivityNotice();
  deleteControllerObj();
}

// Closes a failed run. The manager's counts are still valid here and go into message and summary,
// because part of the files may have been restored.
void RestoreOperationController::operationDidFailWithError(const std::string& message, QarnManagerBase& m) {
  removeWifiTemporaryLocation();
  permissionStep(true);
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  Value data = endData(&m);
  data.set("ErrorString", message);
  data.set("filesConsideredForBackup", std::to_string(m.filesConsideredForBackup()));
  sendProgress("FailWithError", data);
  // The callback may come from either manager; the running state is reset only if it is the Qarn
  // one.
  if (qarnManager_ && &m == qarnManager_.get()) qarnManager_->setRunningState(false);
  // The logs get a short general sentence for unexpected errors, while the application has already
  // received the manager's full text in ErrorString.
  const std::string e = message.find("Unexpected error") != std::string::npos
                            ? "\nUnable to continue the restore operation. Reason : Unexpected error."
                            : message;
  sessionLine(e, true);
  onlineLog_->setOperationStatus("Failure");
  uploadSessionLog(m);
  const std::int32_t total = [&] {
    std::lock_guard lock(mutex_);
    return totalFileCount_;
  }();
  summaryLine("Files considered for restore: " + std::to_string(total), false);
  summaryLine(std::string(setup_.isLocalDiskRestore ? "Files already present in your device: "
                                                    : "Files already present in the restore location: ") +
                  std::to_string(m.incSuccessFileCount()),
              false);
  summaryLine("Files restored now: " + std::to_string(m.succesFileCount()), true);
  if (m.failureFileCount() != 0) summaryLine("Files failed to restore: " + std::to_string(m.failureFileCount()), true);
  summaryLine(e, true);
  sessionLine("\nEnd Time: " + upper(HVUtility::getSessionLogTime()) + "\n", true);
  viewLogsRecord(std::to_string(total), std::to_string(m.incSuccessFileCount()));
  postLogNotification("Failed", true);
  lastActivityNotice();
  deleteControllerObj();
}

// Closes a run that was stopped, either by request or because the disk went away.
void RestoreOperationController::operationDidCancel(QarnManagerBase& m) {
  removeWifiTemporaryLocation();
  permissionStep(true);
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  // Reads and clears the mark in one step. An ejected disk ends in a cancel too, but is recorded
  // as a failure and, for a local restore, explained as such in the summary.
  const bool ejected = diskEjected_.exchange(false);
  onlineLog_->AppendOperationMessage("Restore operation cancelled");
  onlineLog_->setOperationStatus(ejected ? "Failure" : "Cancelled");
  if (qarnManager_ && &m == qarnManager_.get()) qarnManager_->setRunningState(false);
  sessionLine("Restore operation cancelled by the user", true);
  sessionLine("--------------------------------------------------\n", true);
  const std::int32_t total = [&] {
    std::lock_guard lock(mutex_);
    return totalFileCount_;
  }();
  summaryLine(ejected && setup_.isLocalDiskRestore
                  ? "Restore failed since the selected disk for local restore was ejected. Kindly load the disk again to "
                    "continue restore.\n"
                  : "Restore operation cancelled by the user",
              true);
  summaryLine("Files considered for restore: " + std::to_string(total), true);
  summaryLine(std::string(operationName() == "Local Restore" ? "Files already present in your device: "
                                                             : "Files already present in the restore location: ") +
                  std::to_string(m.incSuccessFileCount()),
              false);
  summaryLine("Files restored now: " + std::to_string(m.succesFileCount()), true);
  sessionLine("\nEnd time: " + upper(HVUtility::getSessionLogTime()), true);
  viewLogsRecord(std::to_string(total), std::to_string(m.incSuccessFileCount()));
  postLogNotification("Cancelled", true);
  // Sent after logs and records are written, so the application finds them complete when it reacts
  // to the cancel.
  sendProgress("Cancel", endData(&m));
  deleteControllerObj();
}

// Closes a run that ended for lack of quota. No manager is passed in, so the message holds no file
// counts, and false here means that the destination folder itself is handed over even if it is one
// of the home's standard folders.
void RestoreOperationController::operationDidFailWithOverQuota(const std::string& message) {
  permissionStep(false);
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  sendProgress("FailWithOverQuota", Value::dictionary({{"ErrorString", message},
                                                       {"Profile", setup_.profile},
                                                       {"isRemoteStart", setup_.isRemoteStart ? "1" : "0"},
                                                       {"isDedupTrashRestore", isDedupTrashRestore()}}));
  if (qarnManager_) qarnManager_->setRunningState(false);
  const std::int32_t total = [&] {
    std::lock_guard lock(mutex_);
    return totalFileCount_;
  }();
  summaryLine(message, true);
  summaryLine("Files considered for restore: " + std::to_string(total), true);
  sessionLine("End time: " + upper(HVUtility::getSessionLogTime()), true);
  onlineLog_->setOperationStatus("Failure");
  // The number of files already present is recorded as "0" in this case.
  viewLogsRecord(std::to_string(total), "0");
  postLogNotification("Failed", true);
  deleteControllerObj();
}

// The last step of each ending. It returns at once; the captured shared pointer keeps the
// controller and its managers alive through the waits.
void RestoreOperationController::deleteControllerObj() {
  // The manager is still in its end callback here: the report waits on a thread of its own.
  platform::globalQueue().async([self = shared_from_this()] {
    {
      std::unique_lock lock(self->mutex_);
      // Woken by each change of the search flag or the engine count. When the time runs out, that
      // is only traced and the removal goes on, so a count that never reaches zero cannot keep the
      // job forever.
      if (!self->changed_.wait_for(lock, kEndWait, [&] { return !self->searchRunning_ && self->enginesRunning_ == 0; }))
        trace("Restore of " + self->setup_.user + ": searches or engines still counted at the end");
    }
    if (self->qarnManager_) self->qarnManager_->cancleAllperformSelector();
    self->onlineLog_->waitForUploads();
    // The daemon removes the job under the type it registered it with, on its main loop, where
    // the next request for the job is read: no request sees the job half removed.
    platform::mainQueue().async([self] {
      // The pointer captured here outlasts the call, so the controller still exists while the
      // daemon lets go of it.
      if (self->finished_) self->finished_();
    });
  });
}

// Both job types create the same class; whether the restore is local is read from the set-up. The
// factory must return a shared pointer, because the controller calls shared_from_this in its
// asynchronous steps.
void registerRestoreOperationJobs() {
  for (const char* type : {"IntRestore", "LocalIntRestore"}) {
    registerQarnJob(type, [](const OlderStyleJobSetup& setup, std::function<void()> finished) {
      return std::make_shared<RestoreOperationController>(setup, std::move(finished));
    });
  }
}

}  // namespace qarn
