#include "logging/LogFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "foundation/utility/HVUtility.h"
#include "platform/FileIO.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace {

// Every open of an existing log file for appending. The logs folders are writable by local users:
// a link, FIFO or device planted under a log's name is refused (never followed, never waited on),
// so this process never appends to a file such a name points at.
int openLogForAppend(const std::string& path) { return platform::safefile::openForAppending(path).release(); }

// The status of an open file, asked for after every logged line (the cap check). The C library's
// fstat goes through fstatat with an empty path, which the kernel first reads and checks; on
// x86-64 the kernel's own fstat fills the library's struct stat as it stands and skips that.
int statOpenFile(int fd, struct stat& st) {
#if defined(__x86_64__) && !defined(__ILP32__) && defined(SYS_fstat)
  static_assert(sizeof(struct stat) == 144, "the kernel's struct stat on x86-64");
  return static_cast<int>(::syscall(SYS_fstat, fd, &st));
#else
  return ::fstat(fd, &st);
#endif
}

// What the name of a kept file leads to now: the item's kind, identity and size, never through a
// link. The times are not asked for: a file whose change time was read gets a fine-grained time
// stamp on its next write, which costs the file system an inode update for every line.
struct NameLook {
  mode_t mode = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
};

bool lookAtName(const std::string& path, NameLook& look) {
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_SIZE, &sx) == 0) {
    if ((sx.stx_mask & (STATX_TYPE | STATX_INO | STATX_SIZE)) != (STATX_TYPE | STATX_INO | STATX_SIZE)) return false;
    look.mode = sx.stx_mode;
    look.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    look.inode = sx.stx_ino;
    look.size = sx.stx_size;
    return true;
  }
  if (errno != ENOSYS) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  look.mode = st.st_mode;
  look.device = st.st_dev;
  look.inode = st.st_ino;
  look.size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

// Every write of a log writer in this process counts here, before its bytes land: a size read
// after a count was taken may be older than a write that took a later count.
std::atomic<std::uint64_t> gLogWrites{0};

void countWrite() { gLogWrites.fetch_add(1, std::memory_order_acq_rel); }

std::int64_t coarseNowNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void writeToFile(const std::string& path, std::string_view text) {
  if (path.empty() || text.empty()) return;
  // Refusals are not traced: the trace would come straight back here.
  platform::safefile::Quiet quiet;
  int fd = openLogForAppend(path);
  // A missing log is made here, never put in place whole: a second writer making it at the same
  // moment appends to the same file instead of replacing the first one's lines.
  // Traces name every account's files: root's alone (an account's program writes its own, 0600 too).
  if (fd < 0 && errno == ENOENT) fd = platform::safefile::openForAppending(path, 0600, true).release();
  if (fd >= 0) {
    countWrite();
    writeAll(fd, text);
    ::close(fd);
  }
}

// The same answer as the daemon's start-up truncation and periodic cleanup give.
bool shouldRetainLogs() { return HVUtility::shouldRetainLogs(); }

namespace {

// Puts an empty file in place of the one at `path` in one step (an empty file beside it, renamed
// over it), so a reader or appender sees either the old file or the empty one. Not flushed to
// disk: after a crash the old log or an empty one is equally right, and a flush would hold every
// writer of the kind for the disk's time.
bool replaceWithEmptyFile(const std::string& path) {
  platform::safefile::WriteOptions options;
  options.mode = 0600;
  options.sync = false;
  return platform::safefile::writeAtomically(path, "", options);
}

}  // namespace

bool clearLogsIfLarger(const std::string& path, std::uint64_t capBytes, bool consultRetention) {
  if (path.empty()) return false;
  // Called by the loggers while they write: nothing here may trace (see writeToFile).
  platform::safefile::Quiet quiet;
  // The size first: the retention file only matters for a file that is over its cap.
  const auto size = platform::fileio::fileSize(path);
  if (!size || *size <= capBytes) return false;
  if (consultRetention && shouldRetainLogs()) return false;
  return replaceWithEmptyFile(path);
}

LogFile::~LogFile() { close(); }

void LogFile::close() {
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

std::optional<std::uint64_t> LogFile::append(const std::string& path, std::string_view text) {
  if (path.empty() || text.empty()) return std::nullopt;
  platform::safefile::Quiet quiet;
  struct stat st {};
  NameLook look;
  const int kept = fd_.load();
  if (kept >= 0 && lookAtName(path, look) && S_ISREG(look.mode) && look.device == device_.load() &&
      look.inode == inode_.load()) {
    countWrite();
    const std::uint64_t writes = gLogWrites.load(std::memory_order_acquire);
    writeAll(kept, text);
    const std::uint64_t size = look.size + text.size();
    keepSize(writes, size);
    return size;
  }
  close();
  countWrite();
  if (!platform::fileio::exists(path)) {
    // A new file is written whole and atomically (root's alone, as every trace); the next append opens it.
    platform::fileio::atomicWrite(path, text, 0600);
    return text.size();
  }
  const int fd = openLogForAppend(path);
  if (fd < 0) return std::nullopt;
  writeAll(fd, text);
  if (!adopt(fd) || ::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool LogFile::appendToExisting(const std::string& path, std::string_view text) {
  if (path.empty()) return false;
  NameLook look;
  const int kept = fd_.load();
  if (kept >= 0 && lookAtName(path, look) && S_ISREG(look.mode) && look.device == device_.load() &&
      look.inode == inode_.load()) {
    countWrite();
    writeAll(kept, text);
    return true;
  }
  close();
  const int fd = openLogForAppend(path);
  if (fd < 0) return false;
  countWrite();
  writeAll(fd, text);
  adopt(fd);
  return true;
}

bool LogFile::adopt(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  device_ = st.st_dev;
  inode_ = st.st_ino;
  fd_ = fd;
  known_.store(~std::uint64_t{0}, std::memory_order_release);  // another file: read its size anew
  return true;
}

void LogFile::reopen(const std::string& path) {
  platform::safefile::Quiet quiet;
  close();
  if (path.empty() || !platform::fileio::exists(path)) return;
  const int fd = openLogForAppend(path);
  if (fd >= 0) adopt(fd);
}

bool LogFile::emptyIfLarger(const std::string& path, std::uint64_t capBytes) {
  if (path.empty()) return false;
  platform::safefile::Quiet quiet;
  const std::optional<std::uint64_t> current = size(path);
  if (!current || *current <= capBytes || shouldRetainLogs()) return false;
  struct stat st {};
  const int kept = fd_.load();
  // Cutting in place costs a fraction of making a new file. Only the file this logger opened
  // itself (never through a link) and that has no other name is cut through its descriptor.
  if (kept >= 0 && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
      st.st_dev == device_.load() && st.st_ino == inode_.load() && ::ftruncate(kept, 0) == 0) {
    known_.store(~std::uint64_t{0}, std::memory_order_release);
    return true;
  }
  if (!replaceWithEmptyFile(path)) return false;
  reopen(path);
  return true;
}

void LogFile::keepSize(std::uint64_t writesBefore, std::uint64_t size) const {
  constexpr std::uint64_t mask = (std::uint64_t{1} << kCountBits) - 1;
  if (size >= (std::uint64_t{1} << (64 - kCountBits))) return;  // too large to keep: always read
  known_.store((size << kCountBits) | (writesBefore & mask), std::memory_order_release);
  knownAt_.store(coarseNowNs(), std::memory_order_release);
}

std::optional<std::uint64_t> LogFile::sizeForCap(const std::string& path) const {
  constexpr std::uint64_t mask = (std::uint64_t{1} << kCountBits) - 1;
  const std::uint64_t writes = gLogWrites.load(std::memory_order_acquire);
  const std::uint64_t known = known_.load(std::memory_order_acquire);
  const std::int64_t now = coarseNowNs();
  if (known != ~std::uint64_t{0} && (known & mask) == (writes & mask) && fd_.load() >= 0 &&
      now - knownAt_.load(std::memory_order_acquire) < std::chrono::nanoseconds(kRefreshSizeAfter).count())
    return known >> kCountBits;
  const std::optional<std::uint64_t> size = this->size(path);
  if (size && fd_.load() >= 0) keepSize(writes, *size);
  return size;
}

std::optional<std::uint64_t> LogFile::size(const std::string& path) const {
  struct stat st;  // filled by the call that succeeds
  const int fd = fd_.load();
  // A file that lost its name was replaced or removed; a descriptor closed and reused meanwhile
  // names another file. Either way the name decides.
  if (fd >= 0 && statOpenFile(fd, st) == 0 && st.st_nlink > 0 && st.st_dev == device_.load() &&
      st.st_ino == inode_.load())
    return static_cast<std::uint64_t>(st.st_size);
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}
