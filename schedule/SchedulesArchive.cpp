#include "schedule/SchedulesArchive.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "foundation/CollectionExtensions.h"
#include "foundation/HVLocalizedString.h"
#include "platform/FileIO.h"
#include "platform/KeyedArchive.h"
#include "platform/Text.h"
#include "platform/Trace.h"

namespace {

using platform::fileio::UniqueFd;

constexpr unsigned kSharedFolderMode = 0770;
constexpr unsigned kLockFileMode = 0660;
constexpr const char* kSharedGroup = "plomar";

void note(const std::string& line) { platform::trace(platform::TraceKind::Schedule, line, true); }

std::optional<gid_t> sharedGroup() {
  group grp{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrnam_r(kSharedGroup, &grp, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return found->gr_gid;
}

// The store's folder, made for the local users' programs when missing (only root can hand it to
// the shared group; a user's program makes it for itself).
void ensureFolder(const std::string& folder) {
  if (folder.empty() || platform::fileio::isDirectory(folder)) return;
  if (!platform::fileio::createDirectories(folder, kSharedFolderMode)) return;
  if (const std::optional<gid_t> gid = sharedGroup()) (void)::lchown(folder.c_str(), static_cast<uid_t>(-1), *gid);
  (void)::chmod(folder.c_str(), kSharedFolderMode);
}

// One open of the lock file: a regular file, never reached through a link, never a FIFO.
UniqueFd openLockFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kLockFileMode));
  if (!fd.valid()) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
  // A lock file just made by root goes to the shared group so the monitors can lock it too.
  if (st.st_uid == ::geteuid() && (st.st_mode & 0777) != kLockFileMode) (void)::fchmod(fd.get(), kLockFileMode);
  if (::geteuid() == 0 && st.st_uid == 0) {
    if (const std::optional<gid_t> gid = sharedGroup(); gid && st.st_gid != *gid) (void)::fchown(fd.get(), -1, *gid);
  }
  return fd;
}

// Holds flock on the lock file for its lifetime. In-process callers are ordered by the mutex as
// well, so threads of one process never wait on each other through the kernel only.
class StoreLock {
 public:
  StoreLock(const std::string& storePath, bool exclusive) : guard_(mutex()) {
    ensureFolder(platform::text::deletingLastPathComponent(storePath));
    fd_ = openLockFile(storePath + ".lock");
    if (!fd_.valid()) return;
    int rc;
    do {
      rc = ::flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH);
    } while (rc != 0 && errno == EINTR);
    locked_ = rc == 0;
  }
  ~StoreLock() {
    if (locked_) (void)::flock(fd_.get(), LOCK_UN);
  }
  bool locked() const { return locked_; }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  std::unique_lock<std::mutex> guard_;
  UniqueFd fd_;
  bool locked_ = false;
};

}  // namespace

SchedulesArchive::SchedulesArchive(std::string path) : path_(path.empty() ? defaultPath() : std::move(path)) {}

std::string SchedulesArchive::defaultPath() {
  // A table without the key answers the key itself: no store then, never a file in the
  // working folder.
  const std::string path = platform::text::standardizePath(HVLocalizedString("SchedulerSettingsFile"));
  return platform::text::startsWith(path, "/") ? path : std::string();
}

std::optional<std::string> SchedulesArchive::encode(const Items& items) {
  platform::Array array;
  array.reserve(items.size());
  for (const NuberoScheduleItem& item : items) array.push_back(item.encodeWithCoder());
  return platform::archive::encodeRoot(kRootKey, platform::Value(std::move(array)),
                                       {{NuberoScheduleItem::kClassName, {"NSObject"}}});
}

std::optional<SchedulesArchive::Items> SchedulesArchive::decode(const std::string& bytes) {
  const std::optional<platform::Dictionary> top = platform::archive::decode(bytes, {NuberoScheduleItem::kClassName});
  if (!top) return std::nullopt;
  const auto it = top->find(kRootKey);
  if (it == top->end() || it->second.isNull()) return Items{};
  if (!it->second.isArray()) return std::nullopt;
  Items items;
  for (const platform::Value& record : it->second.asArray()) {
    if (std::optional<NuberoScheduleItem> item = NuberoScheduleItem::initWithCoder(record)) {
      items.push_back(std::move(*item));
    }
  }
  return items;
}

std::optional<SchedulesArchive::Items> SchedulesArchive::readUnlocked() const {
  if (path_.empty()) return std::nullopt;
  UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::size_t>(st.st_size) > kMaximumStoreBytes) {
    note("Schedule store is too large to read: " + path_);
    return std::nullopt;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaximumStoreBytes) return std::nullopt;
  }
  return decode(bytes);
}

bool SchedulesArchive::writeUnlocked(const Items& items) const {
  platform::Array array;
  array.reserve(items.size());
  for (const NuberoScheduleItem& item : items) array.push_back(item.encodeWithCoder());
  // Written aside and renamed into place (a link at the store's name is replaced, not followed),
  // 0660 with the shared group.
  return CollectionExtensions::writeToArchivedFile(array, path_, kRootKey,
                                                   {{NuberoScheduleItem::kClassName, {"NSObject"}}});
}

std::optional<SchedulesArchive::Items> SchedulesArchive::read() const {
  if (path_.empty()) return std::nullopt;
  StoreLock lock(path_, false);
  if (!lock.locked()) return std::nullopt;
  return readUnlocked();
}

bool SchedulesArchive::write(const Items& items) const {
  if (path_.empty()) return false;
  StoreLock lock(path_, true);
  if (!lock.locked()) return false;
  return writeUnlocked(items);
}

bool SchedulesArchive::edit(const std::function<bool(Items&)>& change) const {
  if (path_.empty()) return false;
  StoreLock lock(path_, true);
  if (!lock.locked()) {
    note("Schedule store could not be locked: " + path_);
    return false;
  }
  std::optional<Items> items = readUnlocked();
  if (!items) return false;
  if (!change(*items)) return true;
  return writeUnlocked(*items);
}
