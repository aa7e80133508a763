/*
 * Gives each desktop account a folder of its own, and lets root work in it without trusting what
 * the account may have placed there. open() is the centre: it checks or makes the folder and
 * returns a descriptor, and write, read and remove then act relative to that descriptor, so a
 * folder swapped at the path cannot redirect them. ensure() puts a memory of the last folder seen
 * in front of open(). Making is serialized by one mutex, remembering by another.
 */
#include "foundation/accounts/DesktopAccountFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "foundation/text/HVLocalizedString.h"
#include "platform/AccountRights.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace text = platform::text;
using platform::fileio::UniqueFd;

namespace {

// O_NOFOLLOW with O_DIRECTORY makes the open fail on a symbolic link or a plain file at the name,
// and O_CLOEXEC keeps the descriptor out of programs the daemon starts.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;

void note(const std::string& line) { platform::trace(platform::TraceKind::Daemon, line, true); }

// Others may read but not write: a folder of the account with mode 0755 passes, one with 0775 does
// not.
bool isAccountsOwn(const struct stat& st, uid_t uid) {
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Moves the entry `name` of the folder `dir` to a name nothing reads, tagged with its owner.
bool putAside(int dir, const std::string& name, uid_t owner) {
  // For "alice" left by uid 501 the names tried are "alice.from-501", then "alice.from-501.1" up
  // to "alice.from-501.99".
  const std::string base = name + ".from-" + std::to_string(owner);
  for (int n = 0; n < 100; ++n) {
    const std::string aside = n == 0 ? base : base + "." + std::to_string(n);
    // RENAME_NOREPLACE makes the test for a free name and the move one step, so an item put aside
    // earlier is never overwritten. Only a taken name leads to another try; a different error ends
    // the attempt.
    if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0) {
      note("An item not made for its account was put aside: " + aside);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

std::mutex gMakeMutex;  // one maker at a time: two pings of one account make one folder

}  // namespace

// A template without "%@" is refused, since it would give all accounts one folder.
std::string DesktopAccountFolder::path(const std::string& account) {
  if (!text::isSafePathComponent(account)) return {};
  const std::string value = HVLocalizedString("DesktopAccountFolderPath");
  if (value.find("%@") == std::string::npos) return {};
  const std::string folder = text::standardizePath(text::format(value, {account}));
  return text::startsWith(folder, "/") ? folder : std::string();
}

// The steps run under the lock from the parent's check to the handover. A folder that already fits
// is returned as it is; an item that does not fit is first moved away, and then the making below
// goes on as for a missing one.
UniqueFd DesktopAccountFolder::open(const std::string& account) {
  const std::string folder = path(account);
  if (folder.empty() || ::geteuid() != 0) return UniqueFd();
  const std::optional<platform::AccountRights> owner = platform::accountRightsOf(account);
  if (!owner || owner->isRoot()) return UniqueFd();
  std::lock_guard lock(gMakeMutex);
  // The folder of the accounts' folders is root's alone: made so when missing, refused otherwise.
  UniqueFd parent = platform::safefile::makeFolders(text::deletingLastPathComponent(folder), 0755);
  struct stat st {};
  if (!parent.valid() || ::fstat(parent.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    note("The folder of the accounts' folders is not root's alone: " + text::deletingLastPathComponent(folder));
    return UniqueFd();
  }
  const std::string name = text::lastPathComponent(folder);
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // The look at the name spares opening a foreign item. The same test is repeated on the opened
    // descriptor, because only that says what is really held.
    if (isAccountsOwn(st, owner->uid)) {
      UniqueFd fd(::openat(parent.get(), name.c_str(), kFolderFlags));
      if (fd.valid() && ::fstat(fd.get(), &st) == 0 && isAccountsOwn(st, owner->uid)) return fd;
      return UniqueFd();
    }
    if (!putAside(parent.get(), name, st.st_uid)) return UniqueFd();
  } else if (errno != ENOENT) {
    return UniqueFd();
  }
  // Made by root, handed over while nobody else can have reached it yet.
  if (::mkdirat(parent.get(), name.c_str(), 0700) != 0) return UniqueFd();
  // The new folder must still be root's when opened, which shows it is the one just made. Owner
  // and mode are set through the descriptor, not the name, and fchmod gives exactly 0700 whatever
  // the umask took away from mkdirat.
  UniqueFd fd(::openat(parent.get(), name.c_str(), kFolderFlags));
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      ::fchown(fd.get(), owner->uid, owner->gid) != 0 || ::fchmod(fd.get(), 0700) != 0) {
    return UniqueFd();
  }
  return fd;
}

// Remembers device and inode by folder path. The quick way needs the same inode, still owned by
// the account's present uid and writable by nobody else; a folder replaced meanwhile has another
// identity and goes through open() again.
bool DesktopAccountFolder::ensure(const std::string& account) {
  struct Seen {
    dev_t device;
    ino_t inode;
  };
  static std::mutex seenMutex;
  static std::map<std::string, Seen> seen;
  const std::string folder = path(account);
  if (folder.empty() || ::geteuid() != 0) return false;
  // The account as it is now: one re-made under the same name is another owner.
  const std::optional<platform::AccountRights> owner = platform::accountRightsOf(account);
  if (!owner || owner->isRoot()) return false;
  struct stat st {};
  {
    // This lock ends before open() takes gMakeMutex, so the two mutexes are never held together
    // and cannot deadlock.
    std::lock_guard lock(seenMutex);
    auto it = seen.find(folder);
    if (it != seen.end() && ::lstat(folder.c_str(), &st) == 0 && isAccountsOwn(st, owner->uid) &&
        st.st_dev == it->second.device && st.st_ino == it->second.inode)
      return true;
  }
  const UniqueFd fd = open(account);
  std::lock_guard lock(seenMutex);
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    // A failed folder is forgotten, so the next call makes the full check.
    seen.erase(folder);
    return false;
  }
  seen[folder] = Seen{st.st_dev, st.st_ino};
  return true;
}

// The owner for the new file is read from the open folder, so file and folder have the same uid
// and gid. As open() makes a missing folder, a first write needs no preparation.
bool DesktopAccountFolder::write(const std::string& account, const std::string& name, std::string_view bytes) {
  if (!text::isSafePathComponent(name)) return false;
  const UniqueFd dir = open(account);
  struct stat st {};
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0) return false;
  return platform::safefile::writeAtomicallyAt(dir.get(), name, bytes, 0600, platform::safefile::FileOwner{st.st_uid, st.st_gid});
}

std::optional<std::string> DesktopAccountFolder::read(const std::string& account, const std::string& name, std::size_t maxBytes) {
  if (!text::isSafePathComponent(name)) return std::nullopt;
  const UniqueFd dir = open(account);
  struct stat folder {};
  if (!dir.valid() || ::fstat(dir.get(), &folder) != 0) return std::nullopt;
  // O_NONBLOCK keeps the open from hanging on a FIFO left under this name; the S_ISREG test then
  // refuses it. The link count must be 1, so a hard link to a file that also has a name elsewhere
  // is not read.
  const UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      (st.st_uid != folder.st_uid && st.st_uid != 0)) {
    return std::nullopt;
  }
  return platform::safefile::readOpenFile(fd.get(), maxBytes, path(account) + "/" + name);
}

bool DesktopAccountFolder::remove(const std::string& account, const std::string& name) {
  if (!text::isSafePathComponent(name)) return false;
  const UniqueFd dir = open(account);
  if (!dir.valid()) return false;
  // With flags 0 a directory under this name is not removed and gives false, while a symbolic link
  // is removed itself and its target left alone.
  return ::unlinkat(dir.get(), name.c_str(), 0) == 0 || errno == ENOENT;
}
