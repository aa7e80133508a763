// The sign-in messages of the desktop application: "AutoLogin" and "NormalLogin".

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "daemon/FolderWatch.h"
#include "daemon/NuberoDaemonController.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/accounts/QuotaDetailsFile.h"
#include "foundation/accounts/ServiceUserHolders.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/AccountRights.h"
#include "platform/FileIO.h"
#include "platform/Groups.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace {

namespace text = platform::text;
using Value = platform::Value;

HVBackupProgressLogger& logger() { return HVBackupProgressLogger::progressLogger(); }

std::optional<std::string> textField(const Value& data, const char* key) {
  const Value& v = data[key];
  if (!v.isString()) return std::nullopt;
  return v.asString();
}

// The first of the keys that holds a text.
std::string firstText(const Value& details, const char* key, const char* fallback) {
  if (details[key].isString()) return details[key].asString();
  return details[fallback].asString();
}

// Folders root itself writes in below a service user's root folder, with the modes their writers
// make them with. They are made by root before that folder is opened to the group, so that no
// member of the group can make one first and have root write into it.
struct RootsSubfolder {
  const char* key;
  bool keyNamesAFile;  // the folder is the one the file lies in
  const char* below;   // a folder of that name inside it, when not ""
  unsigned mode;
};
constexpr RootsSubfolder kRootsSubfolders[] = {
    {"CDPTempFile", true, "", 0700},            // continuous protection's state and pending files
    {"LDBFolder", false, "", 0700},             // the account's index folder and its journals
    {"LDBMergeFolderPath", false, "", 0700},    // the index copies merged there
    {"LDBSearchMergeFolder", false, "", 0700},
    {"RootUserFolder", false, "CheckSum", 0700},  // the checksum runs' work folder (backup's)
    {"RootUserFolder", false, "Operation", 0700},  // the jobs' run folders (input lists, key files, outputs)
};

// What a finished walk left in each work folder of an account: the folder itself, still root's,
// with the same mode. Each ping asks again; while every folder is still the one the walk vouched
// for, the folder watch answers for all of them at once (or, where it cannot watch, one status
// call of each), and the walk runs again as soon as one is missing, replaced (a link, another
// account's folder) or changed.
struct WorkFolder {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
};

bool sameAsWalked(const WorkFolder& folder, uid_t self) {
  struct stat st {};
  return ::lstat(folder.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == self &&
         st.st_dev == folder.device && st.st_ino == folder.inode && st.st_mode == folder.mode;
}

struct Walked {
  std::uint64_t keyTable = 0;  // the paths came from this key table
  std::vector<WorkFolder> folders;
  std::uint64_t watchedIn = 0;  // the folder watch's period in which every folder was watched
};
std::mutex gWalkedMutex;
std::map<std::string, Walked> gWalked;  // by service user

bool stillAsWalked(const Walked& walked) {
  const uid_t self = ::geteuid();
  return std::all_of(walked.folders.begin(), walked.folders.end(),
                     [&](const WorkFolder& folder) { return sameAsWalked(folder, self); });
}

// Has the folder watch answer for the folders from now on, when it can watch all of them and
// they are still as walked once it does.
void watchWalked(Walked& walked) {
  FolderWatch& watch = FolderWatch::shared();
  walked.watchedIn = 0;
  const std::uint64_t period = watch.quietPeriod();
  for (const WorkFolder& folder : walked.folders)
    if (!watch.watch(folder.path)) return;
  if (stillAsWalked(walked) && watch.quietPeriod() == period) walked.watchedIn = period;
}

// The service user's folder at `folder` is one root made: anything else at its name (a folder or
// link another account left while an older build kept the folder of the accounts' folders open to
// the group) is put aside under a name nothing reads, as the start-up repair does, and root makes
// its own in its place. False when neither can be done.
bool claimAccountFolder(const std::string& folder) {
  platform::fileio::UniqueFd users;
  {
    platform::safefile::Quiet quiet;  // a missing folder of the accounts' folders is made below
    users = platform::safefile::openFolder(text::deletingLastPathComponent(folder));
  }
  if (!users.valid()) return true;  // made from "/" by the walk, as root's
  const std::string name = text::lastPathComponent(folder);
  struct stat st {};
  if (::fstatat(users.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return true;
  std::string aside = name + ".from-" + std::to_string(st.st_uid);
  bool moved = false;
  for (int n = 1; !moved && n <= 100; ++n) {
    moved = ::renameat2(users.get(), name.c_str(), users.get(), aside.c_str(), RENAME_NOREPLACE) == 0;
    if (!moved && errno != EEXIST) break;
    if (!moved) aside = name + ".from-" + std::to_string(st.st_uid) + "." + std::to_string(n);
  }
  if (!moved) {
    logger().logDaemonTrace("An item not root's holds the name of the account's folder and stays: " + folder, true);
    return false;
  }
  logger().logDaemonTrace("An item of another account's was put aside: " + text::deletingLastPathComponent(folder) + "/" + aside, true);
  if (::mkdirat(users.get(), name.c_str(), 0750) != 0 && errno != EEXIST) return false;
  return true;
}

// The work folders of `user` as the full walk left them, when it made or found every one as root's.
std::optional<std::vector<WorkFolder>> walkWorkFolders(const std::string& user) {
  const std::string folder = text::standardizePath(text::format(HVLocalizedString("RootUserFolder"), {user}));
  if (!text::startsWith(folder, "/")) return std::nullopt;
  if (!claimAccountFolder(folder)) return std::nullopt;
  // The walk down to the root folder is done once, not once per folder. When that folder cannot
  // be opened (missing, refused), each folder is made from "/" as usual.
  platform::fileio::UniqueFd held;
  {
    platform::safefile::Quiet quiet;  // a refusal is named below, by the walk that makes the folder
    held = platform::safefile::openFolder(folder);
  }
  // The folders made so far, kept open: one inside another is made from it ("ldb", then "ldb/merge").
  std::vector<std::pair<std::string, platform::fileio::UniqueFd>> made;
  std::vector<WorkFolder> walked;
  bool roots = true;
  for (const RootsSubfolder& sub : kRootsSubfolders) {
    std::string path = text::standardizePath(text::format(HVLocalizedString(sub.key), {user}));
    if (sub.keyNamesAFile) path = text::deletingLastPathComponent(path);
    if (*sub.below != '\0') path = text::appendingPathComponent(path, sub.below);
    if (path == folder || !text::isPathAtOrBelow(path, folder)) continue;
    platform::fileio::UniqueFd fd;
    if (held.valid()) {
      const std::string* from = &folder;
      int fromFd = held.get();
      for (const auto& [done, doneFd] : made) {
        if (done.size() > from->size() && text::isPathAtOrBelow(path, done)) {
          from = &done;
          fromFd = doneFd.get();
        }
      }
      fd = platform::safefile::makeFoldersBelow(fromFd, *from, path, sub.mode);
    } else {
      fd = platform::safefile::makeFolders(path, sub.mode);
    }
    // Root's own folder at that very name, never one a link leads to nor another account's (only an
    // older build could have let one be put there).
    struct stat named {}, opened {};
    if (fd.valid() && (::lstat(path.c_str(), &named) != 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISDIR(named.st_mode) ||
                       named.st_dev != opened.st_dev || named.st_ino != opened.st_ino || opened.st_uid != ::geteuid())) {
      fd = platform::fileio::UniqueFd();
    }
    if (fd.valid()) {
      // Only a folder of root's own is vouched for; any other is walked to again on every call.
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) st.st_uid = static_cast<uid_t>(-1);
      walked.push_back(WorkFolder{path, st.st_dev, st.st_ino, st.st_uid == ::geteuid() ? st.st_mode : 0});
      if (held.valid()) made.emplace_back(path, std::move(fd));
      continue;
    }
    // Most often a folder of another account's there, or a link (the safe-file layer may say so too).
    logger().logDaemonTrace(path + " could not be made as root's: " + folder + " is not opened to its group", true);
    roots = false;
  }
  if (!roots) return std::nullopt;
  return walked;
}

bool makeWorkFolders(const std::string& user) {
  if (!text::isSafePathComponent(user)) return false;
  {
    std::lock_guard lock(gWalkedMutex);
    auto it = gWalked.find(user);
    if (it != gWalked.end() && it->second.keyTable == HVLocalizedStringGeneration()) {
      Walked& walked = it->second;
      if (walked.watchedIn != 0 && walked.watchedIn == FolderWatch::shared().quietPeriod()) return true;
      if (stillAsWalked(walked)) {
        watchWalked(walked);
        return true;
      }
    }
  }
  const std::uint64_t keyTable = HVLocalizedStringGeneration();
  std::optional<std::vector<WorkFolder>> walked = walkWorkFolders(user);
  std::lock_guard lock(gWalkedMutex);
  if (!walked) {
    gWalked.erase(user);
    return false;
  }
  Walked& kept = gWalked[user] = Walked{keyTable, std::move(*walked)};
  watchWalked(kept);
  return true;
}

// The service user's root folder, readable by the local users' programs (the monitor reads the
// account's details there) and written by root alone: every account is in the group. It stays as
// it is while a folder root works in there belongs to another account.
void openUserRootFolder(const std::string& user) {
  if (!makeWorkFolders(user)) return;
  const std::string folder = text::format(HVLocalizedString("RootUserFolder"), {user});
  const std::optional<gid_t> gid = platform::groupIdNamed("plomar");
  platform::safefile::protectOwnItem(folder, gid.value_or(static_cast<gid_t>(-1)),
                                     [](const struct stat& st) -> std::optional<unsigned> {
                                       if (!S_ISDIR(st.st_mode)) return std::nullopt;
                                       return 0750u;
                                     });
}

// A property list of the daemon's own in the account's folder, written as root's when it changes:
// a copy some other writer left there keeps no other owner and no group or world write.
bool writeOwnPlist(const std::string& path, const Value& now, const std::optional<Value>& before) {
  if (before && *before == now) return true;
  const std::optional<std::string> bytes = platform::plist::serialize(now);
  if (!bytes) return false;
  struct stat st {};
  platform::safefile::WriteOptions options;
  options.mode = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? (st.st_mode & 0644) : 0600;
  options.plainFileOnly = true;
  return platform::safefile::writeAtomically(path, *bytes, options);
}

// The account's kind as a sign-in gave it, kept where the account registry looks a kind up when
// it has none: after a restart backups and restores find the same kind, and so the same backup-set
// and index files, without a new sign-in. "dedup" of the account information says whether the
// server deduplicates; the deduplication settings say whether deduplication is on; an rsync-protocol
// account's information has no "dedup" and "isQarn" false, as its login details.
void keepAccountKind(const std::string& user, long kind) {
  if (!text::isSafePathComponent(user) || kind < kUserTypeQarn || kind > kUserTypeRsync) return;
  const std::string infoPath = text::standardizePath(text::format(HVLocalizedString("UserInfoPath"), {user}));
  const std::string dedupPath =
      text::standardizePath(text::format(HVLocalizedString("DeduplicationSettingFilePath"), {user}));
  if (!text::startsWith(infoPath, "/") || !text::startsWith(dedupPath, "/")) return;
  const std::optional<Value> info = platform::plist::readFile(infoPath, platform::safefile::kLoginDetailsMaxBytes);
  Value keptInfo = info && info->isDictionary() ? *info : Value::dictionary();
  if (kind == kUserTypeRsync) {
    keptInfo.erase("dedup");
    keptInfo.set("isQarn", false);
  } else {
    keptInfo.set("dedup", kind == kUserTypeQarn ? "off" : "on");
  }
  if (!writeOwnPlist(infoPath, keptInfo, info))
    logger().logDaemonTrace(infoPath + " could not be written: the account's kind stays for this run only", true);

  const std::optional<Value> dedup = platform::plist::readFile(dedupPath, platform::safefile::kLoginDetailsMaxBytes);
  const bool enabled = kind == kUserTypeDedupBySettings;
  const bool had = dedup && dedup->isDictionary();
  if (!had && !enabled) return;
  if (had && (*dedup)["deduplicationEnabled"].toBool() == enabled) return;
  Value keptDedup = had ? *dedup : Value::dictionary({{"OptimizeCpu", false}});
  keptDedup.set("deduplicationEnabled", enabled);
  if (!writeOwnPlist(dedupPath, keptDedup, dedup))
    logger().logDaemonTrace(dedupPath + " could not be written: the account's kind stays for this run only", true);
}

// Whether the account's login details in the profile's home are an rsync-protocol account's, whose
// sign-in names no kind: "isQarn" there and false, no "dedup".
bool signsInAsRsyncAccount(const std::string& user, const std::string& profile) {
  if (!text::isSafePathComponent(user) || !text::isSafePathComponent(profile)) return false;
  const std::optional<std::string> home = platform::hostpaths::homeForUser(profile);
  if (!home) return false;
  const std::string path =
      text::standardizePath(text::format(HVLocalizedString("LoginDetailsFilePath"), {*home, user}));
  const std::optional<Value> details = platform::plist::readFile(path, platform::safefile::kLoginDetailsMaxBytes);
  if (!details || !details->isDictionary() || details->contains("dedup")) return false;
  const Value& qarn = (*details)["isQarn"];
  return qarn.isBool() && !qarn.asBool();
}

// `name` in the root-owned folder open at `dir` as a file of `owner`'s own with the same bytes (a
// missing one made with `bytesWhenMissing`): written aside by root and handed to the account
// before it is renamed into place, so root only ever hands on what it has just written. A file
// another non-root account owns stays that account's: it is never read, rewritten or handed on.
bool handFileTo(int dir, const std::string& name, const platform::AccountRights& owner, const std::string& bytesWhenMissing) {
  using platform::fileio::UniqueFd;
  struct stat st {};
  std::string bytes = bytesWhenMissing;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
    if (st.st_uid == owner.uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
    if (st.st_uid != ::geteuid() && st.st_uid != owner.uid) return false;
    UniqueFd in(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in.valid()) return false;
    const std::optional<std::string> read = platform::safefile::readOpenFile(in.get(), platform::safefile::kPropertyListMaxBytes, name);
    if (!read) return false;
    bytes = *read;
  } else if (errno != ENOENT) {
    return false;
  }
  return platform::safefile::writeAtomicallyAt(dir, name, bytes, 0600, platform::safefile::FileOwner{owner.uid, owner.gid});
}

}  // namespace

bool NuberoDaemonController::makeAccountWorkFolders(const std::string& user) { return makeWorkFolders(user); }

std::vector<std::pair<std::string, bool>> NuberoDaemonController::accountOwnFiles(const std::string& user) {
  if (!text::isSafePathComponent(user)) return {};
  const std::string root = text::standardizePath(text::format(HVLocalizedString("RootUserFolder"), {user}));
  const std::string settings = text::standardizePath(text::format(HVLocalizedString("NotificationDetailsRootFilePath"), {user}));
  const std::string protection = text::standardizePath(text::format(HVLocalizedString("CDPFilePath"), {user}));
  std::vector<std::pair<std::string, bool>> files;
  for (const auto& [path, made] : {std::pair{settings, true}, std::pair{settings + ".lock", true}, std::pair{protection, false}}) {
    if (text::startsWith(root, "/") && text::isPathAtOrBelow(path, root) && path != root) files.emplace_back(path, made);
  }
  return files;
}

bool NuberoDaemonController::handAccountSettingsFiles(const std::string& user, const std::string& profile) {
  const std::optional<platform::AccountRights> owner = platform::accountRightsOf(profile);
  if (!owner || owner->isRoot()) return false;
  // The files of a service user another account holds are that account's (a root peer may name
  // any profile).
  if (ServiceUserHolders::shared().heldByAnother(user, profile)) return false;
  const std::string empty = platform::plist::serialize(Value::dictionary(), platform::plist::Format::Xml).value_or("");
  bool ok = true;
  for (const auto& [path, made] : accountOwnFiles(user)) {
    const std::string folder = text::deletingLastPathComponent(path);
    platform::safefile::Quiet quiet;  // a folder root has not made yet is no failure
    platform::fileio::UniqueFd dir = platform::safefile::openFolder(folder);
    struct stat st {};
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      continue;
    const std::string name = text::lastPathComponent(path);
    // The protection file's first form is the desktop application's: a missing one stays missing.
    if (!made && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (handFileTo(dir.get(), name, *owner, text::endsWith(name, ".lock") ? std::string() : empty)) continue;
    logger().logDaemonTrace("The account's own file could not be handed to " + profile + ": " + path, true);
    ok = false;
  }
  // The account reads its figures from its own copy of root's quota record.
  if (!QuotaDetailsFile::handCopyTo(user, owner->uid, owner->gid)) {
    logger().logDaemonTrace("The quota figures could not be handed to " + profile, true);
    ok = false;
  }
  return ok;
}

bool NuberoDaemonController::takeBackAccountSettingsFiles(const std::string& user, const std::string& profile) {
  const std::optional<platform::AccountRights> owner = platform::accountRightsOf(profile);
  if (!owner || owner->isRoot()) return false;
  const std::string empty = platform::plist::serialize(Value::dictionary(), platform::plist::Format::Xml).value_or("");
  bool ok = true;
  for (const auto& [path, made] : accountOwnFiles(user)) {
    (void)made;
    platform::safefile::Quiet quiet;
    platform::fileio::UniqueFd dir = platform::safefile::openFolder(text::deletingLastPathComponent(path));
    struct stat st {};
    if (!dir.valid() || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    const std::string name = text::lastPathComponent(path);
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != owner->uid) continue;
    // What root writes in its place is root's, with the bytes the account left (the service
    // user's settings stay as they were).
    std::optional<std::string> bytes;
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
      platform::fileio::UniqueFd in(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (in.valid()) bytes = platform::safefile::readOpenFile(in.get(), platform::safefile::kPropertyListMaxBytes, name);
    }
    // One that does not read as a plain file of one name starts afresh.
    if (!bytes) bytes = text::endsWith(name, ".lock") ? std::string() : empty;
    if (platform::safefile::writeAtomicallyAt(dir.get(), name, *bytes, 0600)) continue;
    logger().logDaemonTrace("The account's own file could not be taken back from " + profile + ": " + path, true);
    ok = false;
  }
  return ok;
}

void NuberoDaemonController::adminChannelCheck(const std::string& user, const std::string& profile,
                                               bool pullLocksWhenNone) {
  std::optional<Value> details;
  if (std::optional<std::string> home = platform::hostpaths::homeForUser(profile)) {
    details = platform::plist::readFile(
        formatWithHomeAndUser(HVLocalizedString("LastUserLoginDetailsFilePath"), home, std::nullopt),
        platform::safefile::kLoginDetailsMaxBytes);
  }
  if (details && details->isDictionary() && seams_.accountHelpers->validateUser(*details)) {
    const std::string parent = firstText(*details, "ParentAccount", "NuberoUsername");
    const std::string server = firstText(*details, "parent_remote_manage_server_https", "remote_manage_server_https");
    for (const auto& operation : seams_.remoteManagement->adminConsoleOperations()) {
      if (operation.parentAccountName != parent || operation.serverIP == server) continue;
      platform::globalQueue().async(
          [service = seams_.remoteManagement, parent, sub = (*details)["NuberoUsername"].asString(), profile] {
            service->resetAdminChannelForAdmin(parent, sub, profile);
          });
      return;
    }
  }
  if (pullLocksWhenNone) seams_.remoteManagement->pullLockDetailsForUser(user, profile);
}

void NuberoDaemonController::stopCDPOfAnotherUser(const std::string& user) {
  std::shared_ptr<CDPBackupController> cdp = qarnCDPBackupController();
  if (cdp && cdp->isCDPRunning() && cdp->userName() != user) cdp->stopCDPController();
}

void NuberoDaemonController::scheduleCDPStart(const std::string& user, const std::string& profile) {
  keepPending(platform::Timer::oneShot(
      platform::mainQueue(), env_.intervals.cdpStartDelay, [this, life = lifeline_.handle(), user, profile] {
        life.run([&] {
          if (auto cdp = qarnCDPBackupController()) {
            cdp->timerCallForInitilazeCDP(Value::dictionary({{"UserName", user}, {"Profile", profile}}));
          }
        });
      }));
}

// An rsync-protocol account names no kind at its sign-in: its login details say what it is, and
// the kind is kept as a named one is, for a restart with another account (or none) at the console.
void NuberoDaemonController::keepRsyncKindOfSignIn(const std::string& user, const std::string& profile) {
  if (!signsInAsRsyncAccount(user, profile)) return;
  registry_.setUserType(kUserTypeRsync, user);
  openUserRootFolder(user);
  keepAccountKind(user, kUserTypeRsync);
}

void NuberoDaemonController::autoLogin(const platform::Value& data) {
  const std::optional<std::string> user = textField(data, "nuberoUserName");
  const std::optional<std::string> profile = textField(data, "profileName");
  if (!user || !profile) return;
  if (data.contains("userType")) {
    const long kind = data["userType"].toInt() == 1 ? 2 : 0;
    registry_.setUserType(kind, *user);
    openUserRootFolder(*user);
    keepAccountKind(*user, kind);
  } else {
    keepRsyncKindOfSignIn(*user, *profile);
  }
  logger().logDaemonTrace(text::format("AutoLogin Received User : %@ Profile : %@", {*user, *profile}), true);

  const std::string key = text::format("%@_%@", {*user, *profile});
  const platform::Date now = platform::Date::now();
  auto last = autoLoginDetails_.find(key);
  if (last != autoLoginDetails_.end() && now.secondsSince1970 - last->second.secondsSince1970 <= 10) {
    logger().logRemoteTrace(
        text::format("AutoLogin less than 10 seconds found for user %@ profile %@\n", {*user, *profile}), true);
  } else {
    autoLoginDetails_[key] = now;
    seams_.remoteManagement->resetRemoteOnLoginForUser(*user, *profile);
    adminChannelCheck(*user, *profile, true);
  }

  seams_.operationEntry->sendProgressForOngoingCoreOperationToUser(*user, *profile);
  openUserRootFolder(*user);
  const bool cdpMayStart = !(data["Time"].isString() && data["Time"].asString() == "Second");
  replayScanState(*user, *profile, false);
  if (cdpMayStart) stopCDPOfAnotherUser(*user);
  seams_.remoteManagement->sendLastActivityStatusNotification(std::nullopt, *user, *profile);
  registry_.dbControllerForUser(*user, *profile);
  if (cdpMayStart) {
    logger().logRemoteTrace(text::format("Cdp can intialize as autologin not found within 10 secs for user %@ profile "
                                         "%@ Ignore starting CDP\n",
                                         {*user, *profile}),
                            true);
    scheduleCDPStart(*user, *profile);
  }
}

void NuberoDaemonController::normalLogin(const platform::Value& data) {
  const std::optional<std::string> user = textField(data, "nuberoUserName");
  const std::optional<std::string> profile = textField(data, "profileName");
  if (!user || !profile) return;
  if (data.contains("userType")) {
    long kind = data["userType"].toInt() == 1 ? 2 : 0;
    if (data.contains("dedup_enabled") && data["dedup_enabled"].toBool()) kind = 1;
    registry_.setUserType(kind, *user);
    openUserRootFolder(*user);
    keepAccountKind(*user, kind);
  } else {
    keepRsyncKindOfSignIn(*user, *profile);
  }
  logger().logDaemonTrace(text::format("NormalLogin Received User : %@ Profile : %@", {*user, *profile}), true);
  // The account signed in again by hand: a block from the dashboard ends.
  if (registry_.profileBlockStatus().count(*profile)) registry_.blockForProfile(*profile, false, *user);

  std::optional<std::string> previous;
  if (std::shared_ptr<RemoteSession> session = registry_.connChannelForProfile(*profile)) {
    std::string served = seams_.remoteManagement->sessionUserName(session);
    if (!served.empty()) previous = served;
  }
  if (previous && *previous != *user) seams_.remoteManagement->stopPropagationChannelforUser(*previous, *profile);
  openUserRootFolder(*user);
  seams_.remoteManagement->resetRemoteOnLoginForUser(*user, *profile);

  if (previous && *previous == *user) {
    adminChannelCheck(*user, *profile, false);
  } else {
    // A new account on the profile: after a short wait the old account's status file goes, then
    // the admin channel follows the new account.
    auto accountSwitch = [this, life = lifeline_.handle(), previous, user = *user, profile = *profile] {
      if (previous) {
        logger().logRemoteTrace(text::format("Removing last operation status file as account switch observed  "
                                             "previous user : %@ User : %@ Profile : %@",
                                             {*previous, user, profile}),
                                true);
        if (std::optional<std::string> home = platform::hostpaths::homeForUser(profile)) {
          const std::string status = formatWithHomeAndUser(HVLocalizedString("lastOperationStatus"), home, std::nullopt);
          if (text::startsWith(status, "/")) platform::fileio::removeFile(status);
        }
      }
      // On a pool thread: the controller may be going at the same time.
      life.run([&] {
        seams_.remoteManagement->stopAndStartAdminChannelforUser(user, profile, previous);
        seams_.remoteManagement->sendLastActivityStatusNotification(std::nullopt, user, profile);
        sendUpdateLockDetails(user);
      });
    };
    if (previous) {
      keepPending(
          platform::Timer::oneShot(platform::globalQueue(), env_.intervals.accountSwitchDelay, accountSwitch));
    } else {
      platform::globalQueue().async(accountSwitch);
    }
  }

  stopCDPOfAnotherUser(*user);

  std::shared_ptr<EnumerationController> online = registry_.getEnumerationControllerForProfile(*profile, *user, "Online");
  std::string onlineOwner;
  if (online) {
    for (const auto& [key, entry] : registry_.fileEnumerationControllers()) {
      if (entry.EnumerationObj == online) onlineOwner = entry.userName;
    }
  }
  if (registry_.isDedupServerForUserName(*user)) {
    if (online) {
      logger().logDedupTrace(text::format("Normal Login loggineduser: %@ in profile:  %@ olduser: %@",
                                          {*user, *profile, onlineOwner}),
                             true);
      if (online->checksumCreationStatus() == 2) {
        seams_.backupSetDatabases->copyMainDBToCacheDB(registry_.dbControllerForUser(*user, *profile));
      }
      if (onlineOwner != *user) {
        registry_.RemoveTimerDataForProfile(*profile);
        seams_.serverIndex->getLastIndexAndUpdate(*user, *profile);
      }
    }
    if (online && onlineOwner == *user) {
      replayScanState(*user, *profile, false);
    } else {
      Value request = data;
      request.set("BackupsetType", "Online");
      seams_.enumeration->startEnumeration(request);
      seams_.enumeration->updateUI(request);
    }
    keepPending(platform::Timer::oneShot(
        platform::globalQueue(), env_.intervals.syncCheckDelay,
        [service = seams_.serverIndex, data] { service->callForPerformSyncCheck(data); }));
  } else if (online && onlineOwner != *user) {
    registry_.RemoveTimerDataForProfile(*profile);
    seams_.enumeration->stopEnumeration(online);
    registry_.removeEnumerationControllerForProfile(*profile, "Online");
  }

  registry_.dbControllerForUser(*user, *profile);
  scheduleCDPStart(*user, *profile);
}
