/*
 * Keeps the simulated server's files: finds the store root, copies content in, and manages each
 * account's versions, objects and journal. copyInto() builds a complete file before giving it its
 * name, and addObject() can then hard-link that file under its checksum. Folders are reached
 * through descriptors and lists of path components, not joined path strings. The way of naming
 * finished copies and the copy buffer are shared by the whole process, so copies must not run in
 * parallel threads. Journal appends are locked against other runs.
 */
#include "tools/engine-sim/SimStore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "tools/engine-sim/SimSupport.h"

namespace enginesim {

static int countEntries(int dirFd);

// The environment wins over the configuration file, where the last "store=" line counts. A
// relative root is refused, so the store doesn't depend on the working directory. On failure the
// result is empty and `error` is set.
std::string resolveStoreRoot(const std::string& executable, std::string* error) {
  std::string root = env("ENGINE_SIM_STORE");
  if (root.empty()) {
    std::string conf = env("ENGINE_SIM_CONFIG");
    if (conf.empty()) {
      std::size_t slash = executable.rfind('/');
      conf = (slash == std::string::npos ? std::string(".") : executable.substr(0, slash)) + "/engine-sim.conf";
    }
    if (std::optional<std::string> text = readSmallFile(conf, 65536)) {
      for (const std::string& l : split(*text, "\n")) {
        std::string t = trim(l);
        if (startsWith(t, "store=")) root = trim(t.substr(6));
      }
    }
  }
  if (root.empty() || root[0] != '/') {
    *error = "engine-sim: no store root (set ENGINE_SIM_STORE, or store=/path in engine-sim.conf)";
    return "";
  }
  ::mkdir(root.c_str(), 0700);
  std::string canonical = ensureFolder(root);
  if (canonical.empty()) *error = "engine-sim: cannot use the store root " + root;
  return canonical;
}

namespace {

// The read buffer of every copy in this process (one thread copies).
std::vector<char>& copyBuffer() {
  static std::vector<char> buffer(256 * 1024);
  return buffer;
}

// How a complete copy takes its name: an unnamed file linked in by descriptor (nothing partial
// is ever visible, even when the run is killed), else a hidden temporary file renamed.
enum class LinkWay { EmptyPath, ProcPath, None };
// Only ever moves forward, EmptyPath to ProcPath to None, so a way that failed once isn't tried
// again for each file.
LinkWay linkWay = LinkWay::EmptyPath;

// On false, the caller looks at linkWay first: None means no unnamed file can be named here.
// Otherwise errno holds the reason, with EEXIST for a name already taken.
bool linkUnnamed(int fd, int dirFd, const char* name) {
  while (linkWay != LinkWay::None) {
    int rc;
    if (linkWay == LinkWay::EmptyPath) {
      rc = ::linkat(fd, "", dirFd, name, AT_EMPTY_PATH);
    } else {
      const std::string proc = "/proc/self/fd/" + std::to_string(fd);
      rc = ::linkat(AT_FDCWD, proc.c_str(), dirFd, name, AT_SYMLINK_FOLLOW);
    }
    if (rc == 0) return true;
    // EEXIST and real failures such as a full disk leave linkWay as it is, since another way of
    // linking wouldn't help.
    if (errno != ENOENT && errno != EPERM && errno != EINVAL && errno != EOPNOTSUPP) return false;
    // Not allowed this way here (no privilege, no /proc): the next way, for this and later files.
    linkWay = linkWay == LinkWay::EmptyPath ? LinkWay::ProcPath : LinkWay::None;
  }
  errno = EOPNOTSUPP;
  return false;
}

}  // namespace

CopyOutcome copyInto(int srcFd, int dstDirFd, const std::string& name, const struct stat& srcStat, Run& run,
                     const std::function<void(std::uint64_t)>& progress, const std::function<void()>& beforeReplace,
                     bool digestWanted) {
  CopyOutcome out;
  // Only the permission bits are taken, and the owner can always read and write: a 0444 source
  // asks for 0644, before the umask.
  const mode_t mode = (srcStat.st_mode & 0777) | 0600;
  std::string temp;  // the hidden name, when the file has one while it is written
  int dst = linkWay == LinkWay::None ? -1 : ::openat(dstDirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  // These errors say that the kernel or file system has no unnamed files, so later copies go
  // straight to a hidden name. After any other error only this copy uses one.
  if (dst < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) linkWay = LinkWay::None;
  if (dst < 0) {
    temp = temporaryName();
    dst = ::openat(dstDirFd, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  if (dst < 0) {
    out.error = errno;
    return out;
  }
  // `err` arrives by value, so callers can pass errno before close and unlink change it. The
  // hidden file is removed here; an unnamed one vanishes with its descriptor.
  auto fail = [&](int err, bool cancelled) {
    ::close(dst);
    if (!temp.empty()) ::unlinkat(dstDirFd, temp.c_str(), 0);
    out.error = err;
    out.cancelled = cancelled;
    return out;
  };
  std::vector<char>& buf = copyBuffer();
  // Zero also stands for sources whose size isn't known, such as /proc files. These are read until
  // pread returns nothing, without looking for holes.
  const std::uint64_t expected = srcStat.st_size > 0 ? static_cast<std::uint64_t>(srcStat.st_size) : 0;
  double lastReport = nowSeconds();
  std::uint64_t sinceReport = 0;
  std::optional<Md5> digest;  // of the bytes written, so the checksum matches what is stored
  if (digestWanted) digest.emplace();
  // The copy takes the size the stat saw (so the size reported, the bytes and their checksum
  // agree even for a file that grows meanwhile); reading by offset needs no seek and no final
  // empty read. Holes of the source stay holes: only its data regions are read and written (the
  // checksum still covers the zeros of a hole).
  off_t dataEnd = expected > 0 ? -1 : std::numeric_limits<off_t>::max();  // end of the region being copied
  // A file with as many blocks as its size needs has no holes: one region, no search for them.
  if (expected > 0 && static_cast<std::uint64_t>(srcStat.st_blocks) * 512 >= expected) dataEnd = static_cast<off_t>(expected);
  std::uint64_t writtenEnd = 0;  // the copy is a new, empty file: its length so far
  while (expected == 0 || out.bytes < expected) {
    const off_t at = static_cast<off_t>(out.bytes);
    // Looks for the next data region when the last one is used up. For a 1 MiB file whose first
    // half is a hole, at 0 gives data 524288 and dataEnd 1048576. The skip adds 524288 to
    // out.bytes, and the next round reads from there without a new search.
    if (at >= dataEnd || dataEnd < 0) {
      off_t data = ::lseek(srcFd, at, SEEK_DATA);
      // Any other error, as from a file system that can't search for holes, treats the rest as
      // data.
      if (data < 0) data = errno == ENXIO ? static_cast<off_t>(expected) : at;  // ENXIO: a hole to the end
      data = std::min(data, static_cast<off_t>(expected));
      off_t hole = data < static_cast<off_t>(expected) ? ::lseek(srcFd, data, SEEK_HOLE) : -1;
      // Without a usable hole position the region runs to the expected end. The cap keeps out
      // bytes added since the stat.
      dataEnd = hole > data ? std::min(hole, static_cast<off_t>(expected)) : static_cast<off_t>(expected);
      if (data > at) {
        std::uint64_t skip = static_cast<std::uint64_t>(data - at);
        if (digest) {
          static const std::vector<char> zeros(256 * 1024, '\0');
          for (std::uint64_t left = skip; left > 0;) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
            digest->update(zeros.data(), piece);
            left -= piece;
          }
        }
        out.bytes += skip;
        if (progress) progress(out.bytes);
        continue;
      }
    }
    std::size_t want = buf.size();
    if (expected > 0) want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(want), dataEnd - at));
    ssize_t n = ::pread(srcFd, buf.data(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno, false);
    // The source became shorter than its stat; out.bytes tells how much was copied.
    if (n == 0) break;
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      // Writing at the source's own offset is what leaves the skipped holes unwritten in the copy.
      ssize_t w = ::pwrite(dst, buf.data() + done, static_cast<std::size_t>(n) - done, at + static_cast<off_t>(done));
      if (w < 0 && errno == EINTR) continue;
      // A write of 0 bytes sets no errno, so EIO stands in for it and the loop can't spin.
      if (w <= 0) return fail(w < 0 ? errno : EIO, false);
      done += static_cast<std::size_t>(w);
    }
    writtenEnd = static_cast<std::uint64_t>(at) + static_cast<std::uint64_t>(n);
    if (digest) digest->update(buf.data(), static_cast<std::size_t>(n));
    out.bytes += static_cast<std::uint64_t>(n);
    sinceReport += static_cast<std::uint64_t>(n);
    // Error 0 with `cancelled` set lets the caller tell a cancelled run from a failed copy.
    if (!run.pace(static_cast<std::uint64_t>(n))) return fail(0, true);
    run.flushIfDue();
    if (progress && (sinceReport >= (1u << 20) || nowSeconds() - lastReport > 0.5)) {
      progress(out.bytes);
      sinceReport = 0;
      lastReport = nowSeconds();
    }
  }
  // A hole at the end is the file's length, not written bytes.
  if (writtenEnd != out.bytes && ::ftruncate(dst, static_cast<off_t>(out.bytes)) != 0) return fail(errno, false);
  // Set after the last write, which would change the modification time, and before naming, so the
  // file appears with its source's times.
  struct timespec times[2] = {srcStat.st_atim, srcStat.st_mtim};
  ::futimens(dst, times);
  if (digest) out.md5 = digest->hex();
  // If this call moves the old file away, the link below finds the name free and needs no
  // replacing.
  if (beforeReplace) beforeReplace();
  if (temp.empty()) {
    if (!linkUnnamed(dst, dstDirFd, name.c_str())) {
      if (linkWay == LinkWay::None) {
        // No way to name an unnamed file here after all: this file again, the other way.
        ::close(dst);
        // The second pass takes a hidden name from the start, so it can't come back here. It gets
        // no beforeReplace, because that has already run, and pread starts again from offset 0.
        return copyInto(srcFd, dstDirFd, name, srcStat, run, progress, nullptr, digestWanted);
      }
      // linkat never replaces an existing name, but renameat does, in one step. That is why
      // replacing takes a second name.
      if (errno != EEXIST) return fail(errno, false);
      // Replacing a file: the complete copy gets a hidden name, then takes the target's at once.
      temp = temporaryName();
      if (!linkUnnamed(dst, dstDirFd, temp.c_str())) {
        // The hidden name wasn't made by this copy, so fail() must not unlink it.
        temp.clear();
        return fail(errno, false);
      }
      if (::renameat(dstDirFd, temp.c_str(), dstDirFd, name.c_str()) != 0) return fail(errno, false);
    }
    temp.clear();
  } else if (::renameat(dstDirFd, temp.c_str(), dstDirFd, name.c_str()) != 0) {
    return fail(errno, false);
  }
  // Some file systems report a failed write only at close. The copy has its final name by then, so
  // that name is removed again.
  if (::close(dst) != 0) {
    out.error = errno;
    ::unlinkat(dstDirFd, name.c_str(), 0);
    return out;
  }
  out.ok = true;
  return out;
}

// The cache owns the descriptor it returns; callers must not close it, nor keep it past forget()
// or later calls that may push the entry out. Failures are kept with their errno, so asking again
// for a missing folder costs no system call.
int FolderCache::get(int rootFd, const std::vector<std::string>& comps, bool create) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.comps == comps; });
  // A folder cached as missing is a hit only when it needn't be made. With `create` the old entry
  // is dropped and the folder opened anew.
  if (it != entries_.end() && (it->fd.valid() || !create)) {
    if (it != entries_.begin()) std::rotate(entries_.begin(), it, it + 1);
    if (!entries_.front().fd.valid()) errno = entries_.front().error;
    return entries_.front().fd.get();
  }
  if (it != entries_.end()) entries_.erase(it);
  if (entries_.size() >= kKept) entries_.pop_back();
  Entry e;
  e.comps = comps;
  e.fd = UniqueFd(openDirBelow(rootFd, comps, create));
  e.error = e.fd.valid() ? 0 : errno;
  // Saved apart, because `e` is moved away and the insertion may change errno before the caller
  // reads it.
  const int error = e.error;
  entries_.insert(entries_.begin(), std::move(e));
  errno = error;
  return entries_.front().fd.get();
}

// Each file with earlier versions has a folder of its own name there, holding one entry per
// version.
int versionsIn(int versionsFolderFd, const std::string& name) {
  if (versionsFolderFd < 0) return 0;
  int dir = ::openat(versionsFolderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return 0;
  int n = countEntries(dir);
  ::close(dir);
  return n;
}

// A user or device that isn't a single path component leaves fd_ at -1, so valid() must be checked
// before use. An empty device is allowed and means the account folder itself.
Account::Account(int storeFd, std::string user, std::string device) : user_(std::move(user)), device_(std::move(device)) {
  if (!isSafePathComponent(user_) || (!device_.empty() && !isSafePathComponent(device_))) return;
  fd_ = openDirBelow(storeFd, {user_}, true);
}

Account::~Account() {
  if (journalFd_ >= 0) ::close(journalFd_);
  if (objectsFd_ >= 0) ::close(objectsFd_);
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> Account::deviceComps() const {
  if (device_.empty()) return {};
  return {"device-" + device_};
}

std::vector<std::string> Account::dataComps(const std::string& module) const {
  auto c = deviceComps();
  c.push_back(module);
  return c;
}

std::vector<std::string> Account::versionsComps(const std::string& module) const {
  auto c = deviceComps();
  c.push_back("versions");
  c.push_back(module);
  return c;
}

std::vector<std::string> Account::trashComps(const std::string& module) const {
  auto c = deviceComps();
  c.push_back("trash");
  c.push_back(module);
  return c;
}

std::vector<std::string> Account::thumbnailComps(const std::string& module) const {
  auto c = deviceComps();
  c.push_back("thumbnails");
  c.push_back(module);
  return c;
}

// Names starting with "." are not counted. closedir() closes the duplicate, and the caller keeps
// its own descriptor. Both share one read position, so pass a freshly opened folder, as both
// callers do.
static int countEntries(int dirFd) {
  int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return 0;
  }
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// Counts names rather than reading them, so it relies on versions being numbered from 1 without
// gaps. With "1" and "2" kept the current file is version 3; with no folder it is 1. Whether a
// current file exists isn't checked.
int Account::currentVersion(const std::string& module, const std::vector<std::string>& rel) const {
  auto c = versionsComps(module);
  c.insert(c.end(), rel.begin(), rel.end());
  int dir = openDirBelow(fd_, c, false);
  if (dir < 0) return 1;
  int n = countEntries(dir);
  ::close(dir);
  return n + 1;
}

// The file keeps its number when it moves: with two versions kept, the current one is 3 and
// becomes "3", and the next file stored is 4. The number must be taken before the move. Nothing
// remains under the old name afterwards.
bool Account::keepAsVersion(const std::string& module, const std::vector<std::string>& rel) {
  if (rel.empty()) return false;
  int v = currentVersion(module, rel);
  auto vc = versionsComps(module);
  vc.insert(vc.end(), rel.begin(), rel.end());
  int vdir = openDirBelow(fd_, vc, true);
  auto dc = dataComps(module);
  dc.insert(dc.end(), rel.begin(), rel.end() - 1);
  int ddir = openDirBelow(fd_, dc, false);
  bool ok = vdir >= 0 && ddir >= 0 &&
            ::renameat(ddir, rel.back().c_str(), vdir, std::to_string(v).c_str()) == 0;
  if (vdir >= 0) ::close(vdir);
  if (ddir >= 0) ::close(ddir);
  return ok;
}

// With versions 1 and 2 kept, n = 3 or n <= 0 opens the current file, 1 and 2 open the kept ones,
// and 4 finds nothing. For trash `n` is ignored. The caller closes the descriptor; -1 means it
// couldn't be opened.
int Account::openVersion(const std::string& module, const std::vector<std::string>& rel, int n, bool trash) const {
  if (rel.empty()) return -1;
  int current = trash ? 0 : currentVersion(module, rel);
  if (n <= 0 || n == current || trash) {
    auto c = trash ? trashComps(module) : dataComps(module);
    c.insert(c.end(), rel.begin(), rel.end() - 1);
    int dir = openDirBelow(fd_, c, false);
    if (dir < 0) return -1;
    // O_NONBLOCK keeps the open from waiting if the name turns out to be a FIFO.
    int f = ::openat(dir, rel.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    ::close(dir);
    return f;
  }
  auto c = versionsComps(module);
  c.insert(c.end(), rel.begin(), rel.end());
  int dir = openDirBelow(fd_, c, false);
  if (dir < 0) return -1;
  int f = ::openat(dir, std::to_string(n).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  ::close(dir);
  return f;
}

bool Account::hasObject(const std::string& md5) const {
  int f = openObject(md5);
  if (f < 0) return false;
  ::close(f);
  return true;
}

int Account::openObject(const std::string& md5) const {
  // The checksum becomes a file name, so it must have 32 characters and no slash; its digits
  // aren't checked.
  if (md5.size() != 32 || md5.find('/') != std::string::npos) return -1;
  int dir = openDirBelow(fd_, {"objects"}, false);
  if (dir < 0) return -1;
  int f = ::openat(dir, md5.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(dir);
  return f;
}

// False has the single meaning that the object was there already. An unusable checksum or a
// failure to store gives true as well, so true doesn't prove that the object now exists.
bool Account::addObject(int dirFd, const std::string& name, const std::string& md5) {
  if (md5.size() != 32 || md5.find('/') != std::string::npos) return true;
  if (objectsFd_ < 0) objectsFd_ = openDirBelow(fd_, {"objects"}, true);
  if (objectsFd_ < 0) return true;
  // Stored files are never changed in place (always replaced), so a hard link is a safe copy;
  // an object of that checksum already there (EEXIST) is the same content.
  if (::linkat(dirFd, name.c_str(), objectsFd_, md5.c_str(), 0) == 0) return true;
  if (errno == EEXIST) return false;
  // Where no hard link can be made, the content is copied instead, through memory as a whole.
  int src = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (src >= 0) {
    std::string bytes;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(src, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
    ::close(src);
    writeAt(objectsFd_, md5, bytes);
  }
  return true;
}

// Returns the line's index, from 1, or 0 when the journal can't be opened. The lock covers
// everything from reading the size to the write; otherwise two runs could take the same number.
std::uint64_t Account::appendJournal(char type, const std::string& path) {
  if (journalFd_ < 0) {
    int dir = openDirBelow(fd_, deviceComps(), true);
    if (dir < 0) return 0;
    journalFd_ = ::openat(dir, "journal", O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    ::close(dir);
    if (journalFd_ < 0) return 0;
  }
  const int fd = journalFd_;
  ::flock(fd, LOCK_EX);
  // The next index follows the last line's; only the journal's tail is read, and only when
  // another run appended since this one's last line.
  struct stat st{};
  ::fstat(fd, &st);
  std::uint64_t index = 1;
  // An unchanged size means no other run has appended, so the remembered index still holds.
  if (journalIndex_ > 0 && st.st_size == journalEnd_) {
    index = journalIndex_ + 1;
  } else if (st.st_size > 0) {
    char tail[4096];
    off_t from = st.st_size > static_cast<off_t>(sizeof tail) ? st.st_size - static_cast<off_t>(sizeof tail) : 0;
    ssize_t n = ::pread(fd, tail, sizeof tail, from);
    std::string text(tail, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // For a tail ending in "7\tF\ta\n8\tD\tb\n", the final line end is dropped, the text after the
    // last remaining one starts with 8, and strtoull stops at the tab. The new index is 9.
    std::size_t start = text.rfind('\n');
    index = std::strtoull(text.substr(start == std::string::npos ? 0 : start + 1).c_str(), nullptr, 10) + 1;
  }
  std::string line = std::to_string(index) + "\t" + type + "\t" + path + "\n";
  const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // After an incomplete write the index is forgotten, so the next append reads the tail again.
  journalIndex_ = whole ? index : 0;
  journalEnd_ = st.st_size + static_cast<off_t>(line.size());
  ::flock(fd, LOCK_UN);
  return index;
}

std::vector<std::tuple<std::uint64_t, char, std::string>> Account::journal() const {
  std::vector<std::tuple<std::uint64_t, char, std::string>> out;
  int dir = openDirBelow(fd_, deviceComps(), false);
  if (dir < 0) return out;
  std::optional<std::string> text = readAt(dir, "journal", 256u << 20);
  ::close(dir);
  if (!text) return out;
  for (const std::string& l : split(*text, "\n")) {
    auto parts = split(l, "\t");
    // Lines without three fields or a one-character type are skipped. A missing journal gives an
    // empty list.
    if (parts.size() < 3 || parts[1].size() != 1) continue;
    out.emplace_back(std::strtoull(parts[0].c_str(), nullptr, 10), parts[1][0], parts[2]);
  }
  return out;
}

std::string Account::recreateTime() {
  int dir = openDirBelow(fd_, deviceComps(), true);
  if (dir < 0) return "0";
  std::optional<std::string> text = readAt(dir, "index-created", 64);
  // The first call fixes the time by writing it to the file, and later calls and runs read the
  // same value back. "0" means the device folder couldn't be opened.
  if (!text || trim(*text).empty()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    text = std::to_string(ns);
    writeAt(dir, "index-created", *text);
  }
  ::close(dir);
  return trim(*text);
}

// With an empty prefix paths start with "/", as in "/a/b", and `skip` must have that form. Names
// are gathered and sorted first, so the order doesn't depend on the file system and the listing is
// finished before `visit` runs.
void walkTree(int dirFd, const std::string& prefix,
              const std::function<void(const std::string&, const struct stat&)>& visit, const std::string& skip) {
  int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || startsWith(n, ".") ) continue;  // temporary files start with "."
    names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string path = prefix + "/" + n;
    if (!skip.empty() && path == skip) continue;
    struct stat st{};
    // An entry that has gone since the listing is passed over.
    if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    visit(path, st);
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        walkTree(sub, path, visit, skip);
        ::close(sub);
      }
    }
  }
}

// Walks the whole account folder, so every device's files count, and with them earlier versions,
// trash and thumbnails. Sizes are file lengths, so holes count in full. `files` may be null.
std::uint64_t Account::usedBytes(std::uint64_t* files) const {
  std::uint64_t bytes = 0, count = 0;
  int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  walkTree(dup, "", [&](const std::string& path, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return;
    // Content objects and bookkeeping are not the user's files.
    if (endsWith(path, "/journal") || endsWith(path, "/index-created") || path == "/password" || path == "/pvtkey")
      return;
    bytes += static_cast<std::uint64_t>(st.st_size);
    ++count;
  }, "/objects");
  ::close(dup);
  if (files) *files = count;
  return bytes;
}

}  // namespace enginesim
