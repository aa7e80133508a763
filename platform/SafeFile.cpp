/*
 * Does file work through open folder descriptors: split() cuts a path into components, walk() and
 * walkFrom() open and check them one after another, and openLeaf() opens the last one and checks
 * what was really opened. The path-based functions then use the *at calls on the Folder they hold,
 * so renaming a folder on the way cannot redirect them. Whole-file replacements and copies are
 * built in a temporary beside the target and then renamed or linked into place. errno is kept
 * intact through refusals, because openOrMake(), openWithFlags() and removeTree() choose their
 * next step from it. A per-thread flag silences trace lines while a Quiet is alive.
 */
#include "platform/SafeFile.h"
#include "platform/SafeFileOwned.h"
#include "platform/SafeFileFlags.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <vector>

#include "platform/Text.h"
#include "platform/Trace.h"

namespace platform::safefile {

using fileio::UniqueFd;

namespace {

// Per thread, so a log writer silencing itself does not hide refusals met by other threads.
thread_local bool tQuiet = false;

void note(const std::string& message) {
  if (tQuiet) return;
  Quiet quiet;  // the trace sink writes files through this layer too
  platform::trace(TraceKind::Daemon, message, true);
}

// Only its owner can change it, and the owner is root or this process's own user. A link in it is
// still checked for its own owner: the folder may have been open to others before it was closed.
bool trustedFolder(const struct stat& st) {
  // Example: a root-owned folder with mode 0755 passes; with 0775 the group bit fails it, and with
  // 1777 the write bits do, since the sticky bit is not considered.
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// `name` in `dir` opened with `flags`; in a trusted folder a link is followed only when root or this
// process made it (one an account left there, from an older install or a folder since closed, is not).
UniqueFd openMaybeFollowing(int dir, const std::string& name, int flags, bool trusted) {
  // The first try never follows, so the usual case of no link costs one call and needs no trust at
  // all.
  UniqueFd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW));
  // Opening a link with O_NOFOLLOW gives ELOOP, but ENOTDIR when O_DIRECTORY is set too. ENOTDIR
  // is also what a plain file in a folder's place gives, hence the check below that it really is a
  // link.
  if (fd.valid() || !trusted || (errno != ELOOP && errno != ENOTDIR)) return fd;
  struct stat link {};
  if (::fstatat(dir, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) return fd;
  if (link.st_uid != 0 && link.st_uid != ::geteuid()) {
    // Set again so that noteRefusal() reports the link as not followed, whichever error the first
    // open gave.
    errno = ELOOP;
    return fd;
  }
  // Here the kernel resolves the link's whole target at once. The walk goes on from the folder
  // reached, and later components are judged by that folder's owner and mode, not by those of the
  // folder holding the link.
  return UniqueFd(::openat(dir, name.c_str(), flags));
}

// What may lie in a folder others can write. A folder to be entered is the folder's owner's,
// root's or this process's own: one another member of a shared folder made before root did is
// never entered, so nothing root makes or hands on lands in it. Files of any account may lie in
// a root-owned shared folder (the users' programs write there too).
bool ownedAsExpected(const struct stat& folder, const struct stat& item) {
  // Example for a root process and a home owned by uid 1000, which is not trusted here: a file of
  // uid 1000 or of root passes, one of uid 1001 does not. In a root-owned folder with mode 1777 a
  // file of uid 1001 passes, but a folder of uid 1001 does not.
  if (trustedFolder(folder)) return true;
  const bool folderOwnersOrRoots = item.st_uid == folder.st_uid || item.st_uid == 0;
  if (S_ISDIR(item.st_mode)) return folderOwnersOrRoots || item.st_uid == ::geteuid();
  // A second name means the same file may also lie in a folder with other rules. Tested after the
  // folder case, because folders normally have several links of their own.
  if (item.st_nlink > 1) return false;
  return folder.st_uid == 0 || folderOwnersOrRoots;
}

// An open folder with its owner and mode as read through that same descriptor. `st` must be
// refreshed whenever `fd` changes, as it decides whether the next component is acceptable and who
// gets new items.
struct Folder {
  UniqueFd fd;
  struct stat st {};
};

// A path cut up by split(). `leaf` stays empty unless the caller asked for it; ".." can remain in
// `folders` and is then opened like a component of its own.
struct SplitPath {
  bool absolute = false;
  std::vector<std::string> folders;
  std::string leaf;
};

// Components of `path`; "" and "." components go. With `wantLeaf`, the last component is split off
// and must name one item.
std::optional<SplitPath> split(const std::string& path, bool wantLeaf) {
  // An embedded NUL would cut the name short at c_str(), so the path opened would differ from the
  // path checked.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  SplitPath out;
  out.absolute = path.front() == '/';
  std::size_t from = 0;
  // `<=` lets the last component through when no slash follows it. Example with `wantLeaf`:
  // "/a//./b.txt" gives the parts "", "a", "", "." and "b.txt", so `folders` is {a}, `leaf` is
  // "b.txt" and `absolute` is true.
  while (from <= path.size()) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(from, slash - from);
    if (!part.empty() && part != ".") out.folders.push_back(std::move(part));
    from = slash + 1;
  }
  if (wantLeaf) {
    // "a/b/" , "/" and "a/.." name a folder or nothing definite to work on, so they are refused
    // here instead of acting on an unexpected item.
    if (path.back() == '/' || out.folders.empty() || out.folders.back() == "..") return std::nullopt;
    out.leaf = std::move(out.folders.back());
    out.folders.pop_back();
  }
  return out;
}

// Explains a failed open in the trace and leaves errno as it found it: both fstatat and note() may
// change it, while callers still test it for ENOENT.
void noteRefusal(int dirFd, const std::string& name, const std::string& path) {
  const int saved = errno;
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // ENXIO comes, for instance, from opening a FIFO for writing without blocking while nobody
    // reads it.
    if (S_ISLNK(st.st_mode) && (saved == ELOOP || saved == ENOTDIR)) note("Link not followed: " + path);
    else if (saved == ENXIO) note("Not a plain file: " + path);
  }
  errno = saved;
}

// The folders of `folders` one by one from the opened folder `cur` (owned), or from the caller's
// descriptor `startFd` when one is given.
std::optional<Folder> walkFrom(Folder cur, const std::vector<std::string>& folders, bool create, unsigned mode,
                               const std::string& path, int startFd = -1) {
  // Each round opens one component relative to the folder before it, checks it against that
  // folder's `st`, then makes it the current folder. The replaced descriptor is closed by the
  // move, so a deep path does not pile up open descriptors.
  const uid_t self = ::geteuid();
  for (const std::string& name : folders) {
    // The caller's descriptor serves the first component only and is never owned here, so it stays
    // open for the caller.
    const int dir = startFd >= 0 ? startFd : cur.fd.get();
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    UniqueFd next = openMaybeFollowing(dir, name, flags, trustedFolder(cur.st));
    bool made = false;
    if (!next.valid() && errno == ENOENT && create) {
      // Made closed to others at first; the final mode is set below through the descriptor, where
      // the umask has no say. EEXIST means someone else made it in the meantime: it is then opened
      // and checked like any folder found there.
      if (::mkdirat(dir, name.c_str(), 0700) == 0) made = true;
      else if (errno != EEXIST) return std::nullopt;
      // Opened without following even in a trusted folder, as a link here cannot be the folder
      // just made.
      next = UniqueFd(::openat(dir, name.c_str(), flags | O_NOFOLLOW));
    }
    if (!next.valid()) {
      noteRefusal(dir, name, path);
      return std::nullopt;
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return std::nullopt;
    // If the name was swapped between mkdirat and openat for an item of another account, the owner
    // differs and nothing is changed on it; the owner check below then decides.
    if (made && st.st_uid == self) {
      // Ours, just made and empty: it goes to whoever owns the folder it is in.
      if (self == 0 && (st.st_uid != cur.st.st_uid || st.st_gid != cur.st.st_gid) &&
          ::fchown(next.get(), cur.st.st_uid, cur.st.st_gid) != 0) {
        return std::nullopt;
      }
      // After fchown, since a change of owner can clear set-id bits. World-write is dropped: a
      // `mode` of 0777 gives 0775.
      if (::fchmod(next.get(), static_cast<mode_t>(mode & 07777 & ~S_IWOTH)) != 0) return std::nullopt;
      // Read again because owner and mode have just changed, and both the check below and the next
      // component rely on the current values.
      if (::fstat(next.get(), &st) != 0) return std::nullopt;
    }
    if (!ownedAsExpected(cur.st, st)) {
      note("Unexpected owner, not used: " + path);
      // Set after note(), which may change errno while writing the trace line.
      errno = EPERM;
      return std::nullopt;
    }
    cur.fd = std::move(next);
    cur.st = st;
    startFd = -1;
  }
  // Nothing was walked, so the result would have no descriptor. A duplicate gives the caller one
  // to close without closing `startFd`.
  if (startFd >= 0) {
    cur.fd = UniqueFd(::fcntl(startFd, F_DUPFD_CLOEXEC, 0));
    if (!cur.fd.valid()) return std::nullopt;
  }
  return cur;
}

// Opens the starting point and reads its `st`, which is needed to judge the first component. With
// no folders in `parts`, as for "/" or a bare file name, the starting point itself is the result.
std::optional<Folder> walk(const SplitPath& parts, bool create, unsigned mode, const std::string& path) {
  Folder cur;
  cur.fd = UniqueFd(::open(parts.absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (!cur.fd.valid() || ::fstat(cur.fd.get(), &cur.st) != 0) return std::nullopt;
  return walkFrom(std::move(cur), parts.folders, create, mode, path);
}

// Opens the folder holding the last component and leaves that component's name in `parts.leaf`,
// for use with the *at calls. A path that names no single item fails with EINVAL, which keeps it
// apart from ENOENT.
std::optional<Folder> parentOf(const std::string& path, SplitPath& parts, bool create = false, unsigned mode = 0755) {
  std::optional<SplitPath> split_ = split(path, true);
  if (!split_) {
    errno = EINVAL;
    return std::nullopt;
  }
  parts = std::move(*split_);
  return walk(parts, create, mode, path);
}

// The last component as a plain file. errno tells why not. Writers never go through a link, even
// one root made: a log or report is written where it is named.
UniqueFd openLeaf(const Folder& folder, const std::string& name, int flags, const std::string& path) {
  // Any access mode that can write switches link following off, whatever the folder.
  const bool follow = (flags & O_ACCMODE) == O_RDONLY && trustedFolder(folder.st);
  flags |= O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  UniqueFd fd = openMaybeFollowing(folder.fd.get(), name, flags, follow);
  if (!fd.valid()) {
    noteRefusal(folder.fd.get(), name, path);
    return fd;
  }
  struct stat st {};
  // From here on the checks look at the opened item, not at the name, so replacing the name
  // afterwards does not change what was checked.
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    note("Not a plain file: " + path);
    errno = EINVAL;
    return UniqueFd();
  }
  if (!ownedAsExpected(folder.st, st)) {
    note("Unexpected owner, not used: " + path);
    errno = EPERM;
    return UniqueFd();
  }
  const int fl = ::fcntl(fd.get(), F_GETFL);
  // O_NONBLOCK was only there to keep the open from hanging on a FIFO or device; callers get a
  // descriptor with ordinary blocking behaviour.
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Reads from the descriptor's current position to the end, or gives nothing at all: a file over
// the cap is never returned in part. Exactly `maxBytes` bytes are still accepted.
std::optional<std::string> readAll(int fd, std::size_t maxBytes, const std::string& path) {
  const auto tooLarge = [&] {
    note(path + " is larger than " + std::to_string(maxBytes) + " bytes, not read");
    return std::nullopt;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // The size is only a hint for files without blocks (sysfs files all say 4096): for those what is
  // read is what counts.
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes && st.st_blocks > 0) return tooLarge();
  std::string out;
  // Limited by the cap, so a misleading size cannot reserve more than the caller allows.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), maxBytes)));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    // `out` never exceeds the cap, so the subtraction cannot wrap. Example: with a cap of 10 and 8
    // bytes held, a read of 2 is added and a read of 3 is refused.
    if (static_cast<std::size_t>(n) > maxBytes - out.size()) return tooLarge();  // grew while read, or a size that said nothing
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// write() may take fewer bytes than offered, so the rest is offered again until none is left. On
// failure part of the bytes may already be in the file, which is why the callers that replace
// files write to a temporary.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// "state" becomes something like ".state.3f9a01c2de". The 12 added characters count towards the
// file system's limit on name length.
std::string temporaryName(const std::string& name) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* kDigits = "0123456789abcdef";
  std::string out = "." + name + ".";
  for (int i = 0; i < 10; ++i) out.push_back(kDigits[rng() % 16]);
  return out;
}

// A new file of this process's only, made beside `name` in the opened folder `dir`; its name in `temp`.
UniqueFd makeTemporaryBeside(int dir, const std::string& name, std::string& temp) {
  UniqueFd out;
  // O_EXCL makes sure the file is new and not one already lying there. A clash of names leads to
  // another random name, up to 8 tries in all; any other error would only repeat, so it ends the
  // loop.
  for (int attempt = 0; attempt < 8 && !out.valid(); ++attempt) {
    temp = temporaryName(name);
    out = UniqueFd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!out.valid() && errno != EEXIST) break;
  }
  return out;
}

// A file this process has just made goes to the folder's owner, with exactly `mode`.
bool handOver(int fd, unsigned mode, uid_t uid, gid_t gid) {
  // Only root gives files away; for any other user the file stays its own. The owner is changed
  // before the mode, since fchown can clear set-id bits.
  if (::geteuid() == 0 && ::fchown(fd, uid, gid) != 0) return false;
  return ::fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0;
}

}  // namespace

// The former value is kept and put back, so Quiets nest: when an inner one ends, an outer one on
// the same thread still silences the trace.
Quiet::Quiet() : was_(tQuiet) { tQuiet = true; }
Quiet::~Quiet() { tQuiet = was_; }

UniqueFd openFolder(const std::string& path) {
  std::optional<SplitPath> parts = split(path, false);
  if (!parts) return UniqueFd();
  std::optional<Folder> folder = walk(*parts, false, 0, path);
  return folder ? std::move(folder->fd) : UniqueFd();
}

UniqueFd makeFolders(const std::string& path, unsigned mode) {
  std::optional<SplitPath> parts = split(path, false);
  if (!parts) return UniqueFd();
  std::optional<Folder> folder = walk(*parts, true, mode, path);
  return folder ? std::move(folder->fd) : UniqueFd();
}

bool createFolders(const std::string& path, unsigned mode) { return makeFolders(path, mode).valid(); }

UniqueFd makeFoldersBelow(int folderFd, const std::string& folderPath, const std::string& path, unsigned mode) {
  if (!platform::text::isPathAtOrBelow(path, folderPath)) return UniqueFd();
  // Only the rest of the path is split: "/srv/a/b" below "/srv" leaves "/a/b". Its leading slash
  // does not matter, because walkFrom() starts at the given folder and does not look at
  // `absolute`.
  std::optional<SplitPath> parts = split(path.substr(folderPath.size()), false);
  if (!parts) return UniqueFd();
  for (const std::string& name : parts->folders) {
    // Refused before anything is made, since ".." could climb out of the folder the caller holds.
    if (name == "..") return UniqueFd();
  }
  Folder start;
  // Read from the descriptor itself, so the first component is judged by the folder really held,
  // not by what `folderPath` names now.
  if (::fstat(folderFd, &start.st) != 0 || !S_ISDIR(start.st.st_mode)) return UniqueFd();
  std::optional<Folder> folder = walkFrom(std::move(start), parts->folders, true, mode, path, folderFd);
  return folder ? std::move(folder->fd) : UniqueFd();
}

namespace {

// True for a name that stays directly inside the folder it is used in: no separator, no step up,
// and no NUL to cut it short.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// Unlike walkFrom(), this never gives a folder away and never follows a link, even in a trusted
// folder. With no components the result is a duplicate of `rootFd`, so the caller always owns what
// it gets.
UniqueFd makeOwnFoldersBelow(int rootFd, const std::vector<std::string>& components, unsigned mode) {
  UniqueFd current(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  for (const std::string& name : components) {
    if (!current.valid() || !plainName(name)) return UniqueFd();
    // An existing item is accepted for now; the open and the owner check below decide whether it
    // may be used. Its mode is left as it is, and for a new folder the umask applies to `mode`.
    if (::mkdirat(current.get(), name.c_str(), static_cast<mode_t>(mode & 0777)) != 0 && errno != EEXIST)
      return UniqueFd();
    UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!next.valid() || ::fstat(next.get(), &st) != 0 || st.st_uid != ::geteuid()) {
      note("Refused a folder not made by this process: " + name);
      return UniqueFd();
    }
    current = std::move(next);
  }
  return current;
}

namespace {

// Shared by both writeAtomicallyAt() overloads. Owner, mode and contents are all settled before
// the rename, so nothing half-ready is ever visible under `name`. Without an `owner` the file
// stays with this process's user and is not flushed to disk.
bool writeAsideAndRename(int folderFd, const std::string& name, std::string_view bytes, unsigned mode,
                         const std::optional<FileOwner>& owner) {
  if (!plainName(name)) return false;
  std::string temp;
  UniqueFd fd = makeTemporaryBeside(folderFd, name, temp);
  if (!fd.valid()) return false;
  bool ok = writeAll(fd.get(), bytes);
  if (owner) ok = ok && ::fchown(fd.get(), owner->uid, owner->gid) == 0;
  // Follows fchown, which could otherwise undo part of the mode, and precedes fsync, so the flush
  // covers the final state.
  ok = ok && ::fchmod(fd.get(), static_cast<mode_t>(mode & 0777)) == 0;
  if (owner) ok = ok && ::fsync(fd.get()) == 0;
  if (!ok || ::renameat(folderFd, temp.c_str(), folderFd, name.c_str()) != 0) {
    ::unlinkat(folderFd, temp.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace

bool writeAtomicallyAt(int folderFd, const std::string& name, std::string_view bytes, unsigned mode) {
  return writeAsideAndRename(folderFd, name, bytes, mode, std::nullopt);
}

bool writeAtomicallyAt(int folderFd, const std::string& name, std::string_view bytes, unsigned mode,
                       const FileOwner& owner) {
  return writeAsideAndRename(folderFd, name, bytes, mode, owner);
}

UniqueFd openForReading(const std::string& path) {
  SplitPath parts;
  std::optional<Folder> folder = parentOf(path, parts);
  if (!folder) return UniqueFd();
  return openLeaf(*folder, parts.leaf, O_RDONLY, path);
}

std::optional<std::string> readFile(const std::string& path, std::size_t maxBytes) {
  UniqueFd fd = openForReading(path);
  if (!fd.valid()) return std::nullopt;
  return readAll(fd.get(), maxBytes, path);
}

std::optional<std::string> readFileOwnedBy(const std::string& path, std::optional<uid_t> owner, std::size_t maxBytes) {
  // The ownership test below is stricter than that of openLeaf(), which accepts files of other
  // accounts in some folders.
  UniqueFd fd = openForReading(path);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  // With no `owner` given only root's files pass. A file with mode 0664 is refused even when root
  // owns it, because its group may write it.
  if (!(st.st_uid == 0 || (owner && st.st_uid == *owner)) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    note("Not read, as another account may have written it: " + path);
    return std::nullopt;
  }
  return readAll(fd.get(), maxBytes, path);
}

std::optional<std::string> readOpenFile(int fd, std::size_t maxBytes, const std::string& path) {
  return readAll(fd, maxBytes, path);
}

bool writeAtomically(const std::string& path, std::string_view bytes, unsigned mode) {
  WriteOptions options;
  options.mode = mode;
  return writeAtomically(path, bytes, options);
}

bool writeAtomically(const std::string& path, std::string_view bytes, const WriteOptions& options) {
  SplitPath parts;
  std::optional<Folder> folder = parentOf(path, parts, options.makeFolders, 0755);
  if (!folder) return false;
  const int dir = folder->fd.get();
  // The defaults for a new file: the folder's owner and group. They also apply when an existing
  // file has an owner that is not expected in this folder, so such a file cannot pass its owner
  // on.
  uid_t uid = folder->st.st_uid;
  gid_t gid = folder->st.st_gid;
  unsigned mode = options.mode;
  struct stat existing {};
  if (::fstatat(dir, parts.leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(existing.st_mode)) return false;
    if (options.plainFileOnly && (!S_ISREG(existing.st_mode) || !ownedAsExpected(folder->st, existing))) return false;
    if (options.keepExisting && S_ISREG(existing.st_mode) && ownedAsExpected(folder->st, existing)) {
      uid = existing.st_uid;
      gid = existing.st_gid;
      // Example: an existing mode of 04757 becomes 0757 by the first mask and 0755 by the second.
      mode = existing.st_mode & 0777 & ~S_IWOTH;  // never a set-id bit on what root wrote
    }
  }
  std::string temp;
  UniqueFd out = makeTemporaryBeside(dir, parts.leaf, temp);
  if (!out.valid()) return false;
  // The chain stops at the first failure. fsync comes before the rename, so after a crash the name
  // does not point to contents that never reached the disk.
  bool ok = writeAll(out.get(), bytes) && handOver(out.get(), mode, uid, gid) && (!options.sync || ::fsync(out.get()) == 0);
  // Some write errors show up only at close, so it happens before the rename, while the old file
  // is still in place. release() keeps the UniqueFd from closing the descriptor a second time.
  if (::close(out.release()) != 0) ok = false;
  if (ok) ok = ::renameat(dir, temp.c_str(), dir, parts.leaf.c_str()) == 0;
  if (!ok) {
    ::unlinkat(dir, temp.c_str(), 0);
    return false;
  }
  // Flushes the folder entry, that is, the rename itself. The new file is already in place by now,
  // so the result does not change the answer.
  if (options.sync) ::fsync(dir);
  return true;
}

namespace {

// The plain file at `path` opened with `flags` (O_WRONLY and more); a missing one is made with
// `newFileMode` and handed to the folder's owner.
UniqueFd openOrMake(const std::string& path, int flags, unsigned newFileMode, bool create) {
  SplitPath parts;
  std::optional<Folder> folder = parentOf(path, parts);
  if (!folder) return UniqueFd();
  UniqueFd fd = openLeaf(*folder, parts.leaf, flags, path);
  // Tried as an existing file first, then made with O_EXCL, so a file handed to the folder's owner
  // is surely one made here. If another process makes it in between, EEXIST leads back to
  // openLeaf() and its checks.
  if (!fd.valid() && errno == ENOENT && create) {
    fd = UniqueFd(::openat(folder->fd.get(), parts.leaf.c_str(),
                           flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (fd.valid()) {
      if (!handOver(fd.get(), newFileMode, folder->st.st_uid, folder->st.st_gid)) return UniqueFd();
    } else if (errno == EEXIST) {
      fd = openLeaf(*folder, parts.leaf, flags, path);
    }
  }
  return fd;
}

}  // namespace

UniqueFd openWithFlags(const std::string& path, int flags, unsigned newFileMode) {
  SplitPath parts;
  std::optional<Folder> folder = parentOf(path, parts);
  if (!folder) return UniqueFd();
  // Creation and truncation are taken out and done by hand: a file is emptied only after it passed
  // the checks. Example: O_WRONLY | O_CREAT | O_TRUNC leaves O_WRONLY for the open, with `create`
  // set and `exclusive` not.
  const int plain = flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  const bool create = (flags & O_CREAT) != 0, exclusive = create && (flags & O_EXCL) != 0;
  UniqueFd fd;
  // An exclusive request skips this, as an existing file must make it fail.
  if (!exclusive) fd = openLeaf(*folder, parts.leaf, plain, path);
  if (!fd.valid() && create && (exclusive || errno == ENOENT)) {
    fd = UniqueFd(::openat(folder->fd.get(), parts.leaf.c_str(), plain | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                           0600));
    if (fd.valid()) {
      if (!handOver(fd.get(), newFileMode & ~static_cast<unsigned>(S_IWOTH), folder->st.st_uid, folder->st.st_gid))
        return UniqueFd();
    } else if (errno == EEXIST && !exclusive) {
      fd = openLeaf(*folder, parts.leaf, plain, path);
    }
  }
  if (fd.valid() && (flags & O_TRUNC) && (plain & O_ACCMODE) != O_RDONLY && ::ftruncate(fd.get(), 0) != 0)
    return UniqueFd();
  return fd;
}

UniqueFd openForWriting(const std::string& path, unsigned newFileMode) {
  UniqueFd fd = openOrMake(path, O_WRONLY, newFileMode, true);
  // Emptied here and not with O_TRUNC, so a file that openLeaf() refuses keeps its contents.
  if (fd.valid() && ::ftruncate(fd.get(), 0) != 0) return UniqueFd();
  return fd;
}

UniqueFd openForAppending(const std::string& path, unsigned newFileMode, bool create) {
  return openOrMake(path, O_WRONLY | O_APPEND, newFileMode, create);
}

bool append(const std::string& path, std::string_view bytes, unsigned newFileMode, bool create) {
  UniqueFd fd = openOrMake(path, O_WRONLY | O_APPEND, newFileMode, create);
  if (!fd.valid()) return false;
  const bool ok = writeAll(fd.get(), bytes);
  // The close comes first in the expression, so the descriptor is closed even when writing failed,
  // and an error from either makes the result false.
  return ::close(fd.release()) == 0 && ok;
}

// Works on the file itself, not on a temporary: a reader may see it empty or half written, and a
// failure after the ftruncate loses the old contents.
bool overwrite(const std::string& path, std::string_view bytes) {
  SplitPath parts;
  std::optional<Folder> folder = parentOf(path, parts);
  if (!folder) return false;
  UniqueFd fd = openLeaf(*folder, parts.leaf, O_WRONLY, path);
  if (!fd.valid() || ::ftruncate(fd.get(), 0) != 0) return false;
  const bool ok = writeAll(fd.get(), bytes);
  return ::close(fd.release()) == 0 && ok;
}

bool removeFile(const std::string& path) {
  SplitPath parts;
  std::optional<Folder> folder = parentOf(path, parts);
  // With flags 0 unlinkat does not remove folders; removeTree() is for those.
  return folder && ::unlinkat(folder->fd.get(), parts.leaf.c_str(), 0) == 0;
}

namespace {

// Empties the folder open at `dir` (consumed) and then removes `name` from `parent`.
bool removeEntry(int parent, const std::string& name, int depth) {
  // Unlinking comes first, so files and links go without being opened. A folder answers EISDIR on
  // Linux or EPERM by POSIX, and only then is it opened and emptied.
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  // Every level keeps a descriptor open and uses stack, so very deep trees are given up. The top
  // item has depth 0.
  if (depth > 256) return false;
  UniqueFd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!dir.valid()) return false;
  std::vector<std::string> names;
  {
    // The directory stream takes over the descriptor it gets, so it is given a duplicate and `dir`
    // stays usable for removing the entries.
    UniqueFd listing(::dup(dir.get()));
    if (!listing.valid()) return false;
    DIR* d = ::fdopendir(listing.release());
    if (d == nullptr) return false;
    while (const dirent* e = ::readdir(d)) {
      // All names are collected before anything is removed, so that removals do not disturb the
      // listing and the stream is closed before going deeper.
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  bool ok = true;
  // The call stands before `&& ok`, so one entry that cannot be removed does not stop the others
  // from being tried.
  for (const std::string& n : names) ok = removeEntry(dir.get(), n, depth + 1) && ok;
  // Reads as (removed or already gone) ? ok : false.
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? ok : false;
}

}  // namespace

bool removeTree(const std::string& path) {
  SplitPath parts;
  std::optional<Folder> folder = parentOf(path, parts);
  // A missing folder on the way means there is nothing to remove, which counts as success; any
  // other error does not.
  if (!folder) return errno == ENOENT;
  return removeEntry(folder->fd.get(), parts.leaf, 0);
}

bool rename(const std::string& from, const std::string& to) {
  SplitPath a, b;
  std::optional<Folder> fa = parentOf(from, a);
  if (!fa) return false;
  std::optional<Folder> fb = parentOf(to, b);
  if (!fb) return false;
  // An existing file at `to` is replaced in the same step. Between file systems this fails with
  // EXDEV, which move() handles.
  return ::renameat(fa->fd.get(), a.leaf.c_str(), fb->fd.get(), b.leaf.c_str()) == 0;
}

bool move(const std::string& from, const std::string& to, unsigned mode) {
  SplitPath a, b;
  std::optional<Folder> fa = parentOf(from, a);
  if (!fa) return false;
  std::optional<Folder> fb = parentOf(to, b);
  if (!fb) return false;
  // The file itself is held open, so what ends up at `to` is that file whatever is swapped in meanwhile.
  UniqueFd source = openLeaf(*fa, a.leaf, O_RDONLY, from);
  if (!source.valid()) return false;
  struct stat st {};
  if (::fstat(source.get(), &st) != 0) return false;
  // Whether `from` still has to be removed after copying: true when the rename failed for lying
  // across file systems.
  bool copyRemoves = true;
  if (::renameat(fa->fd.get(), a.leaf.c_str(), fb->fd.get(), b.leaf.c_str()) == 0) {
    struct stat moved {};
    // The name could have been given to another item between openLeaf() and renameat, so device
    // and inode numbers are compared with the opened file's. After a plain rename the file keeps
    // its own mode; `mode` is used only when copying.
    if (::fstatat(fb->fd.get(), b.leaf.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && moved.st_dev == st.st_dev &&
        moved.st_ino == st.st_ino) {
      return true;
    }
    ::unlinkat(fb->fd.get(), b.leaf.c_str(), 0);  // not the file that was opened
    // The rename has already emptied the name `from`, so whatever lies there now is someone else's
    // and must stay.
    copyRemoves = false;
  } else if (errno != EXDEV) {
    return false;
  }
  // Read through the descriptor held since the start. A file over the cap fails here, before
  // anything is written, and across file systems `from` is then still in place.
  const std::optional<std::string> bytes = readAll(source.get(), kTextMaxBytes, from);
  if (!bytes || !writeAtomically(to, *bytes, mode)) return false;
  if (copyRemoves) ::unlinkat(fa->fd.get(), a.leaf.c_str(), 0);
  return true;
}

bool copyFile(const std::string& from, const std::string& to) {
  SplitPath a, b;
  std::optional<Folder> fa = parentOf(from, a);
  if (!fa) return false;
  std::optional<Folder> fb = parentOf(to, b);
  if (!fb) return false;
  UniqueFd source = openLeaf(*fa, a.leaf, O_RDONLY, from);
  struct stat st {};
  if (!source.valid() || ::fstat(source.get(), &st) != 0) return false;
  const int dir = fb->fd.get();
  struct stat existing {};
  // An early way out before copying; a link counts as existing even when its target is missing.
  // The linkat at the end is what settles it, because it fails if the name has been taken by then.
  if (::fstatat(dir, b.leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return false;
  std::string temp;
  UniqueFd out = makeTemporaryBeside(dir, b.leaf, temp);
  if (!out.valid()) return false;
  bool ok = true;
  for (;;) {
    // With null offsets both descriptors advance by what was copied, so the next call carries on
    // from there. A call copies at most 1 GiB, and 0 means the end of the source.
    const ssize_t n = ::copy_file_range(source.get(), nullptr, out.get(), nullptr, 1u << 30, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
  }
  // The source's mode less set-id, sticky and world-write bits: 0666 becomes 0664. Done while the
  // file still has only its temporary name.
  ok = ok && handOver(out.get(), st.st_mode & 0777 & ~S_IWOTH, fb->st.st_uid, fb->st.st_gid);
  if (::close(out.release()) != 0) ok = false;
  // A second name, not a rename: whatever appeared at `to` meanwhile stays as it is.
  if (ok) ok = ::linkat(dir, temp.c_str(), dir, b.leaf.c_str(), 0) == 0;
  ::unlinkat(dir, temp.c_str(), 0);
  return ok;
}

bool shareLikeFolder(const std::string& path, unsigned fileMode, unsigned folderMode) {
  SplitPath parts;
  std::optional<Folder> folder = parentOf(path, parts);
  if (!folder) return false;
  // Never through a link, whoever made it.
  UniqueFd fd(::openat(folder->fd.get(), parts.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
  const mode_t want = static_cast<mode_t>((S_ISDIR(st.st_mode) ? folderMode : fileMode) & 07777);
  // `self` is true when running as root. Only then are owner and group compared and changed; for
  // another user the mode alone decides.
  const bool self = ::geteuid() == 0;
  const bool already = (st.st_mode & 07777) == want && (!self || (st.st_uid == folder->st.st_uid && st.st_gid == folder->st.st_gid));
  if (already) return true;
  // An item that is already right was accepted above whoever owns it; one that needs a change must
  // be this process's own. The link count is tested for files only, as folders have several links
  // anyway.
  if (st.st_uid != ::geteuid() || (S_ISREG(st.st_mode) && st.st_nlink > 1)) return false;
  if (self && ::fchown(fd.get(), folder->st.st_uid, folder->st.st_gid) != 0) return false;
  return ::fchmod(fd.get(), want) == 0;
}

bool protectOwnItem(const std::string& path, gid_t gid, unsigned mode) {
  return protectOwnItem(path, gid, [mode](const struct stat&) { return std::optional<unsigned>(mode); });
}

bool protectOwnItem(const std::string& path, gid_t gid,
                    const std::function<std::optional<unsigned>(const struct stat&)>& modeFor) {
  SplitPath parts;
  std::optional<Folder> folder = parentOf(path, parts);
  if (!folder) return false;
  UniqueFd fd(::openat(folder->fd.get(), parts.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) return false;
  // The function is given the state read through the same descriptor that is changed below, so its
  // answer applies to exactly that item.
  const std::optional<unsigned> mode = modeFor(st);
  if (!mode) return false;
  // The mask also drops file type bits, so the function may return a changed `st_mode`: 0100640
  // gives 0640.
  const mode_t want = static_cast<mode_t>(*mode & 07777);
  const bool groupOk = gid == static_cast<gid_t>(-1) || st.st_gid == gid;
  if (groupOk && (st.st_mode & 07777) == want) return true;
  if (st.st_uid != ::geteuid() || (S_ISREG(st.st_mode) && st.st_nlink > 1)) return false;
  // An owner of -1 leaves the owner as it is and changes the group only. The mode follows, as the
  // change of group can clear set-id bits.
  if (!groupOk && ::fchown(fd.get(), static_cast<uid_t>(-1), gid) != 0) return false;
  return ::fchmod(fd.get(), want) == 0;
}

bool removeTreeBelow(int folderFd, const std::string& name) {
  // A negative number must not get through, since AT_FDCWD is one and would mean the working
  // folder.
  if (folderFd < 0 || !plainName(name)) return false;
  return removeEntry(folderFd, name, 0);
}

bool makeEmptyFileFor(int folderFd, const std::string& name, uid_t uid, gid_t gid, unsigned mode) {
  if (folderFd < 0 || !plainName(name)) return false;
  struct stat st {};
  // An existing plain file with one name counts as success and keeps its contents, owner and mode;
  // only a missing one is made for `uid` and `gid`.
  if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) {
      note("Refused an existing item in place of a file to make: " + name);
      return false;
    }
    return true;
  }
  if (errno != ENOENT) return false;
  // Made empty just now: the file and its contents are this process's own to hand on.
  return writeAtomicallyAt(folderFd, name, std::string_view(), mode, FileOwner{uid, gid});
}

}  // namespace platform::safefile
