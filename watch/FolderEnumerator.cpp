#include "watch/FolderEnumerator.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "foundation/text/HVLocalizedString.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Trace.h"
#include "watch/TreeMounts.h"

namespace {

std::string childPath(const std::string& parent, const char* name) {
  if (parent == "/") return std::string("/") + name;
  std::string p;
  p.reserve(parent.size() + 1 + std::strlen(name));
  p.append(parent).push_back('/');
  p.append(name);
  return p;
}

bool isTrashName(const char* name) { return std::strcmp(name, ".Trash") == 0 || std::strcmp(name, ".Trashes") == 0; }

// True when a component of the path is ".Trash" or ".Trashes".
bool hasTrashComponent(const std::string& path) {
  for (std::size_t at = path.find("/.Trash"); at != std::string::npos; at = path.find("/.Trash", at + 1)) {
    std::size_t end = at + 7;
    if (end < path.size() && path[end] == 'e' && path.compare(end, 2, "es") == 0) end += 2;
    if (end == path.size() || path[end] == '/') return true;
  }
  return false;
}

bool isAtOrBelow(const std::string& path, const std::string& root) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  if (path.size() < r.size() || path.compare(0, r.size(), r) != 0) return false;
  return path.size() == r.size() || path[r.size()] == '/' || r == "/";
}

struct DirCloser {
  DIR* d;
  ~DirCloser() {
    if (d) ::closedir(d);
  }
};

}  // namespace

FolderEnumerator::Settings FolderEnumerator::readSettings() { return readSettings(Settings{}); }

FolderEnumerator::Settings FolderEnumerator::readSettings(const Settings& defaults) {
  Settings s = defaults;
  std::optional<platform::Value> v = platform::plist::readFile(HVLocalizedString("FileEnumerationSettings"));
  if (!v || !v->isDictionary()) return s;
  const platform::Value& d = *v;
  if (d["filedelay"].isNumber()) s.fileDelay = d["filedelay"].toReal();
  if (d["folderdelay"].isNumber()) s.folderDelay = d["folderdelay"].toReal();
  if (d["FileMultiple"].isNumber() && d["FileMultiple"].toInt() >= 1) s.fileMultiple = d["FileMultiple"].toInt();
  if (!d["FileMultiplesWithinSubFolder"].isNull()) s.withinSubFolder = d["FileMultiplesWithinSubFolder"].toBool();
  return s;
}

FolderEnumerator::FolderEnumerator() {
  Settings s = readSettings();
  sleepForFileEnum_ = s.fileDelay;
  sleepForFolderEnum_ = s.folderDelay;
  fileCount_ = s.fileMultiple;
  fileMultiplesInSubFolder_ = s.withinSubFolder;
}

void FolderEnumerator::applyEnumerationSettings() {
  Settings s = readSettings();
  sleepForFileEnum_ = s.fileDelay;
  sleepForFolderEnum_ = s.folderDelay;
}

void FolderEnumerator::applyEnumerationSettingsForWaitingBackup() {
  Settings unpaused;
  unpaused.fileDelay = 0;
  unpaused.folderDelay = 0;
  Settings s = readSettings(unpaused);
  sleepForFileEnum_ = s.fileDelay;
  sleepForFolderEnum_ = s.folderDelay;
}

void FolderEnumerator::shouldEnumerateFolder(bool run) {
  run_.store(run);
  if (!run) wake_.notify_all();
}

void FolderEnumerator::stopEnumeration() {
  {
    std::lock_guard lock(mutex_);
    run_.store(false);
    permissionDenied_.clear();
    fileList_.clear();
  }
  wake_.notify_all();
  platform::trace(platform::TraceKind::Dedup, "Enumeration Stopped in FolderEnumerator", true);
}

std::vector<std::string> FolderEnumerator::permissionDeniedFolders() const {
  std::lock_guard lock(mutex_);
  return permissionDenied_;
}

void FolderEnumerator::clearData() {
  std::lock_guard lock(mutex_);
  permissionDenied_.clear();
  fileList_.clear();
}

std::map<std::string, std::uint64_t> FolderEnumerator::fileList() const {
  std::lock_guard lock(mutex_);
  return fileList_;
}

void FolderEnumerator::noteDenied(const std::string& path) {
  std::lock_guard lock(mutex_);
  permissionDenied_.push_back(path);
}

void FolderEnumerator::setReadingAccount(std::optional<platform::AccountRights> account) {
  restricted_ = true;
  account_ = std::move(account);
  // Root reads everything: its walk needs no checks.
  if (account_ && account_->isRoot()) {
    restricted_ = false;
    account_.reset();
  }
}

void FolderEnumerator::noteUnreadable(const std::string& path) {
  platform::trace(platform::TraceKind::Dedup, "Skipped, the account may not read it: " + path);
  noteDenied(path);
}

bool FolderEnumerator::accountMayUsePath(const std::string& path, bool folder) const {
  if (!restricted_) return true;
  if (!account_) return false;
  return platform::accountMayAccess(*account_, AT_FDCWD, path.c_str(), folder ? R_OK | X_OK : R_OK);
}

int FolderEnumerator::openEntryFolder(const std::string& path) const {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (!restricted_) return ::open(path.c_str(), kFlags);
  if (!account_) return -2;
  // Opened as the account: the folder is the one its own path lookup reaches.
  int fd = -1;
  int error = 0;
  {
    platform::ActingAsAccount as(*account_);
    if (!as.active()) return -2;
    fd = ::open(path.c_str(), kFlags);
    error = errno;
  }
  if (fd < 0 && (error == EACCES || error == EPERM)) return -2;
  errno = error;
  return fd;
}

std::vector<FolderEnumerator::Entry> FolderEnumerator::nextEntries(DIR* dir, const std::string& path) {
  constexpr std::size_t kBatch = 256;
  std::vector<Entry> out;
  while (out.size() < kBatch) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) platform::trace(platform::TraceKind::Dedup, "Enum error  " + path + ": " + std::strerror(errno));
      break;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    Entry entry;
    entry.name = name;
    if (::fstatat(::dirfd(dir), name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) entry.statError = errno;
    out.push_back(std::move(entry));
  }
  if (!restricted_ || out.empty()) return out;
  if (!account_) {
    for (Entry& entry : out) entry.readable = false;
    return out;
  }
  // One identity switch for the whole batch; nothing but the checks runs inside it.
  platform::ActingAsAccount as(*account_);
  for (Entry& entry : out) {
    const int mode = entry.statError == 0 && S_ISDIR(entry.st.st_mode) ? R_OK | X_OK : R_OK;
    entry.readable = as.active() && platform::accountMayAccessHere(::dirfd(dir), entry.name.c_str(), mode);
  }
  return out;
}

void FolderEnumerator::pause(double seconds) {
  if (seconds <= 0) return;
  ++pauses_;
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !run_.load(); });
}

bool FolderEnumerator::underMediaRoot(const std::string& path) const {
  for (const std::string& root : mediaRoots_)
    if (isAtOrBelow(path, root)) return true;
  return false;
}

void FolderEnumerator::walkDedupFolder(int dirFd, const std::string& path, dev_t device, bool isRootVolume,
                                       long& counter) {
  DirCloser dir{::fdopendir(dirFd)};
  if (!dir.d) {
    ::close(dirFd);
    return;
  }
  std::vector<Entry> batch;
  std::size_t at = 0;
  while (running()) {
    if (at == batch.size()) {
      batch = nextEntries(dir.d, path);
      at = 0;
      if (batch.empty()) break;
    }
    const Entry& entry = batch[at++];
    const char* name = entry.name.c_str();
    const struct stat& st = entry.st;
    const std::string item = childPath(path, name);
    if (entry.statError != 0) {
      platform::trace(platform::TraceKind::Dedup, "Enum error  " + item + ": " + std::strerror(entry.statError));
    } else if (S_ISDIR(st.st_mode)) {
      if (fileMultiplesInSubFolder_) counter = 0;
      bool enter = true;
      if (delegate_ && delegate_->shouldExcludeFromEnumerationForItem(item, st)) {
        enter = false;
      } else if ((isRootVolume && underMediaRoot(item)) || !mounts_.takesIn(isRootVolume, device, st.st_dev)) {
        platform::trace(platform::TraceKind::Dedup, "skip others volumes files, file name -  " + item);
        enter = false;
      } else if (!entry.readable && !isTrashName(name)) {
        noteUnreadable(item);
        enter = false;
      }
      if (isTrashName(name)) enter = false;
      if (enter) {
        int fd = ::openat(::dirfd(dir.d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          if (errno == EACCES || errno == EPERM) noteDenied(item);
          else platform::trace(platform::TraceKind::Dedup, "Enum error  " + item + ": " + std::strerror(errno));
        } else {
          walkDedupFolder(fd, item, device, isRootVolume, counter);
        }
      }
      pause(sleepForFolderEnum_);
    } else if (!isTrashName(name)) {
      if (isRootVolume && underMediaRoot(item)) {
        platform::trace(platform::TraceKind::Dedup, " skip others volumes , volume name -  " + item);
      } else if (!delegate_ || !delegate_->shouldExcludeFromEnumerationForItem(item, st)) {
        if (!entry.readable) noteUnreadable(item);
        else if (delegate_) delegate_->didFoundFile(item, &st);
      }
    }
    ++counter;
    if (fileCount_ > 0 && counter % fileCount_ == 0) pause(sleepForFileEnum_);
  }
}

void FolderEnumerator::getFolderSizeForDedup(const std::vector<std::string>& items) {
  mediaRoots_ = platform::hostpaths::mediaRoots();
  mounts_ = watch::TreeMounts::current();
  for (const std::string& p : items) {
    const bool isRootVolume = p == "/";
    if (delegate_) delegate_->resetFileSizeCount();
    if (!running()) break;
    if (delegate_ && delegate_->isAlias(p)) {
      delegate_->writeSizeInPlist(p);
      continue;
    }
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
      if (delegate_) delegate_->backupsetFileFolderDoesNotExistDuringEnumeration(p);
    } else if (S_ISDIR(st.st_mode)) {
      if (!mounts_.holdsFiles(st.st_dev)) {
        platform::trace(platform::TraceKind::Dedup, "skip others volumes files, file name -  " + p);
      } else if (!(delegate_ && delegate_->shouldExcludeFromEnumerationForItem(p, st)) && !hasTrashComponent(p)) {
        int fd = accountMayUsePath(p, true) ? openEntryFolder(p) : -2;
        if (fd == -2) {
          noteUnreadable(p);
        } else if (fd < 0) {
          if (errno == EACCES || errno == EPERM) noteDenied(p);
        } else {
          long counter = 0;
          walkDedupFolder(fd, p, st.st_dev, isRootVolume, counter);
        }
      }
    } else if (!hasTrashComponent(p)) {
      if (delegate_ && !delegate_->shouldExcludeFromEnumerationForItem(p, st)) {
        if (!accountMayUsePath(p, false)) noteUnreadable(p);
        else delegate_->didFoundFile(p, &st);
      }
    }
    if (delegate_) delegate_->didCalculateSizeofFolder(p, 0);
    if (!running()) break;
    if (delegate_) delegate_->writeSizeInPlist(p);
  }
  if (delegate_) delegate_->didEndCalculation();
}

std::uint64_t FolderEnumerator::walkCatalogFolder(int dirFd, const std::string& path, dev_t device, bool isRootVolume) {
  DirCloser dir{::fdopendir(dirFd)};
  if (!dir.d) {
    ::close(dirFd);
    return 0;
  }
  std::uint64_t total = 0;
  while (running()) {
    struct dirent* e = ::readdir(dir.d);
    if (!e) break;
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    if (isTrashName(name)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir.d), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string item = childPath(path, name);
    if (S_ISDIR(st.st_mode)) {
      if (!mounts_.takesIn(isRootVolume, device, st.st_dev)) continue;
      int fd = ::openat(::dirfd(dir.d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) total += walkCatalogFolder(fd, item, device, isRootVolume);
    } else if (S_ISREG(st.st_mode)) {
      if (delegate_) delegate_->didFoundFile(item, &st);
      total += static_cast<std::uint64_t>(st.st_size);
      std::lock_guard lock(mutex_);
      fileList_[item] = static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

void FolderEnumerator::getFolderSize(const std::vector<std::string>& items) {
  mounts_ = watch::TreeMounts::current();
  for (const std::string& p : items) {
    if (!running()) break;
    if (delegate_ && delegate_->isAlias(p)) continue;
    if (delegate_) delegate_->willStartSizeCalculationForFolder(p);
    std::uint64_t size = 0;
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
      if (delegate_) delegate_->backupsetFileFolderDoesNotExistDuringEnumeration(p);
    } else if (S_ISDIR(st.st_mode)) {
      if (mounts_.holdsFiles(st.st_dev) && !(delegate_ && delegate_->shouldExcludeFromEnumerationForFolder(p)) &&
          !hasTrashComponent(p)) {
        int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) size = walkCatalogFolder(fd, p, st.st_dev, p == "/");
      }
    } else {
      size = static_cast<std::uint64_t>(st.st_size);
      {
        std::lock_guard lock(mutex_);
        fileList_[p] = size;
      }
      if (delegate_) delegate_->didFoundFile(p, &st);
    }
    if (delegate_) delegate_->didCalculateSizeofFolder(p, size);
    if (!running()) break;
  }
  if (delegate_) delegate_->didEndCalculation();
}
