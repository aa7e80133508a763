/*
 * Finds the ids of a local account and lends them to the calling thread, so that the kernel itself
 * decides what the account may do with a path. The two look-ups yield an AccountRights;
 * accountMayAccess and openFolderAsAccount put an ActingAsAccount made from it on the stack, make
 * their one call and hand the old identity back on return. The saved ids live in that object, so
 * it must be destroyed on the thread that made it.
 */
#include "platform/AccountRights.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/HostPaths.h"
#include "platform/Text.h"

namespace platform {

namespace {

// The raw calls: glibc's setgroups changes every thread of the process, and its faccessat falls
// back to a stat-based guess from the effective ids when the kernel lacks faccessat2.
long setThreadGroups(const std::vector<gid_t>& groups) {
  return ::syscall(SYS_setgroups, groups.size(), groups.data());
}
// The return value is the previous id whether or not the change was taken. A caller learns of a
// refusal only by asking again.
uid_t swapFsuid(uid_t uid) { return static_cast<uid_t>(::syscall(SYS_setfsuid, uid)); }
gid_t swapFsgid(gid_t gid) { return static_cast<gid_t>(::syscall(SYS_setfsgid, gid)); }

std::vector<gid_t> groupsOf(const char* name, gid_t primary) {
  int n = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  // When the array is too small the call fails and sets n to the size it needs: an account in 100
  // groups fails with 64 and fits the second time. If that fails too, the primary group alone
  // counts.
  if (::getgrouplist(name, primary, groups.data(), &n) < 0) {
    groups.resize(static_cast<std::size_t>(n));
    if (n <= 0 || ::getgrouplist(name, primary, groups.data(), &n) < 0) return {primary};
  }
  groups.resize(static_cast<std::size_t>(n));
  return groups;
}

}  // namespace

std::optional<AccountRights> accountRightsOf(const std::string& account) {
  if (account.empty()) return std::nullopt;
  const std::optional<std::string> home = hostpaths::homeForUser(account);
  // A name without a home has no rights: asked before the passwd database, whose look-up of an
  // unknown name goes through every source the system names.
  if (!home) return std::nullopt;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      text::standardizePath(*home) == text::standardizePath(pw.pw_dir)) {
    return AccountRights{pw.pw_uid, pw.pw_gid, groupsOf(pw.pw_name, pw.pw_gid)};
  }
  return accountRightsOfHomeOwner(*home);
}

std::optional<AccountRights> accountRightsOfHomeOwner(const std::string& home) {
  struct stat st {};
  if (home.empty() || ::stat(home.c_str(), &st) != 0) return std::nullopt;
  // The folder's own group serves only while its owner has no passwd entry; otherwise the entry's
  // group and list replace it.
  AccountRights r{st.st_uid, st.st_gid, {st.st_gid}};
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    r.gid = pw.pw_gid;
    r.groups = groupsOf(pw.pw_name, pw.pw_gid);
  }
  return r;
}

ActingAsAccount::ActingAsAccount(const AccountRights& rights) {
  // Nothing is switched here and ok_ stays true, so the checks go ahead with the thread's own
  // rights.
  if (rights.isRoot() || ::geteuid() != 0) return;
  const int n = ::getgroups(0, nullptr);
  if (n > 0) {
    savedGroups_.resize(static_cast<std::size_t>(n));
    if (::getgroups(n, savedGroups_.data()) != n) savedGroups_.clear();
  }
  // -1 is no valid id: the call changes nothing and just returns the current one.
  savedUid_ = swapFsuid(static_cast<uid_t>(-1));
  savedGid_ = swapFsgid(static_cast<gid_t>(-1));
  const std::vector<gid_t> groups = rights.groups.empty() ? std::vector<gid_t>{rights.gid} : rights.groups;
  // Set before the first change, so that the destructor restores the thread even when a later step
  // fails.
  switched_ = true;
  ok_ = setThreadGroups(groups) == 0;
  if (ok_) {
    swapFsgid(rights.gid);
    ok_ = swapFsgid(static_cast<gid_t>(-1)) == rights.gid;
  }
  if (ok_) {
    swapFsuid(rights.uid);
    ok_ = swapFsuid(static_cast<uid_t>(-1)) == rights.uid;
  }
}

ActingAsAccount::~ActingAsAccount() {
  if (!switched_) return;
  // The uid first: it gives the thread back root's file capabilities.
  swapFsuid(savedUid_);
  swapFsgid(savedGid_);
  setThreadGroups(savedGroups_);
}

bool accountMayAccessHere(int dirFd, const char* name, int mode) {
  // AT_EACCESS makes the kernel judge by the switched ids. Without it the real ids would count,
  // and those are still root's.
  int flags = AT_EACCESS | AT_SYMLINK_NOFOLLOW;
  if (name[0] == '\0') {
    if (dirFd == AT_FDCWD) return false;  // no path at all, never the current folder
    flags |= AT_EMPTY_PATH;
  }
  return ::syscall(SYS_faccessat2, dirFd, name, mode, flags) == 0;
}

bool accountMayAccess(const AccountRights& rights, int dirFd, const char* name, int mode) {
  ActingAsAccount as(rights);
  return as.active() && accountMayAccessHere(dirFd, name, mode);
}

int openFolderAsAccount(const AccountRights& rights, const std::string& path) {
  ActingAsAccount as(rights);
  if (!as.active()) return -1;
  return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool accountMayReplaceEntry(const AccountRights& rights, int dirFd, const char* name) {
  if (!accountMayAccess(rights, dirFd, "", W_OK | X_OK)) return false;
  if (rights.isRoot()) return true;
  struct stat folder {};
  if (::fstat(dirFd, &folder) != 0) return false;
  if (!(folder.st_mode & S_ISVTX) || folder.st_uid == rights.uid) return true;
  struct stat entry {};
  // A name that does not exist has no owner to object, so ENOENT allows it; other errors refuse.
  if (::fstatat(dirFd, name, &entry, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return entry.st_uid == rights.uid;
}

}  // namespace platform
