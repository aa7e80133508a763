/*
 * Measures backup set entries on a detached thread and hands the results to the delegate.
 * calculateSizeForFilePaths starts run, which calls measure on the listed entries from the back,
 * and measure sums a folder through walkFolder. mCalState_ goes from 0 (idle) to 1 (running), to 2
 * when a stop is asked for, and back to 0 at the end; the exchange from 0 to 1 keeps two runs
 * apart. Stop and change flags are atomics polled between entries and folder items, while mutex_
 * guards filePaths_, consoleUser_ and rights_.
 */
#include "watch/NBSizeCalculator.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "platform/AccountRights.h"
#include "platform/SafeFile.h"
#include "foundation/text/HVLocalizedString.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "watch/TreeMounts.h"

namespace text = platform::text;

namespace {

// FAT32's largest file is one byte shorter than this, which is why measure compares with >=.
constexpr std::int64_t kFourGiB = 4294967296LL;

// A key-table path whose leading "%@" is an account's home folder and whose other "%@" is the
// account name.
std::string accountPath(const std::string& value, const std::string& account) {
  if (account.empty()) return {};
  if (text::startsWith(value, "%@")) {
    auto home = platform::hostpaths::homeForUser(account);
    if (!home) return {};
    return text::format(value, {*home, account});
  }
  return text::format(value, {account});
}

}  // namespace

NBSizeCalculator::NBSizeCalculator(sizeCalculatorDelegateProtocol* delegate) : delegate_(delegate) {}

void NBSizeCalculator::initializeExcludeControllerWithUserName(const std::string& user, const std::string& profile) {
  {
    std::lock_guard lock(mutex_);
    rights_ = platform::accountRightsOf(profile);
  }
  // Filled outside mutex_, though measure reads it on the run's thread, so call this before a run
  // starts.
  excludeController_.setUserName(user);
  excludeController_.setProfileName(profile);
  excludeController_.initializeExcludeDictionary();
}

void NBSizeCalculator::setProfileAccount(const std::string& profile) {
  std::optional<platform::AccountRights> rights = platform::accountRightsOf(profile);
  std::lock_guard lock(mutex_);
  rights_ = std::move(rights);
}

void NBSizeCalculator::setConsoleUserName(std::string v) {
  std::lock_guard lock(mutex_);
  consoleUser_ = std::move(v);
}

// Answers from the list, not from mCalState_: a run that ends early leaves its unmeasured entries
// listed, so this can be true while the state is 0.
bool NBSizeCalculator::isCalculatingSize() const {
  std::lock_guard lock(mutex_);
  return !filePaths_.empty();
}

void NBSizeCalculator::calculateSizeForFilePaths(const std::vector<std::string>& paths) {
  platform::trace(platform::TraceKind::Daemon,
                  "Backupset Size calculation statrted for filepaths :" + text::join(paths, ", "), true);
  stop_.store(false);
  // The captured shared_ptr keeps the calculator alive until the thread ends, so a shared_ptr must
  // already own it here. The delegate is a raw pointer and has to outlive the run.
  std::thread([self = shared_from_this(), paths] { self->run(paths); }).detach();
}

bool NBSizeCalculator::stopping() const { return stop_.load() || onlineChanged_.load() || localChanged_.load(); }

// True means there is no request: an unknown account, an unreadable file and a blank one all count
// as empty.
bool NBSizeCalculator::flagFileEmpty() const {
  std::string console;
  {
    std::lock_guard lock(mutex_);
    console = consoleUser_;
  }
  const std::string path =
      accountPath(HVLocalizedString(mIsLocalBackup_ ? "LocalBackupsetSizeFlagPath" : "BackupsetSizeFlagPath"), console);
  if (path.empty()) return true;
  std::optional<std::string> flagText = platform::safefile::readFile(path, 4096);
  return !flagText || text::trim(*flagText).empty();
}

// State 2 ends the run after the entry in hand, and stop_ also breaks off a folder walk. An idle
// calculator stays at 0, so the wait returns at once.
void NBSizeCalculator::setShouldStopSizeCalculation(bool stop) {
  int running = 1;
  mCalState_.compare_exchange_strong(running, 2);
  if (delegate_) delegate_->Cancel();
  stop_.store(stop);
  cv_.notify_all();
  // Wait for the run to end rather than for a fixed time.
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::seconds(3), [this] { return mCalState_.load() == 0; });
}

void NBSizeCalculator::run(std::vector<std::string> paths) {
  int idle = 0;
  if (!mCalState_.compare_exchange_strong(idle, 1)) return;
  {
    std::lock_guard lock(mutex_);
    filePaths_ = paths;
  }
  if (delegate_) delegate_->sizeCalculationDidStart(mIsLocalBackup_);
  std::set<std::string> measured;
  for (std::size_t i = paths.size(); i-- > 0 && mCalState_.load() == 1;) {
    if (stopping()) break;
    if (isBackground_ && flagFileEmpty()) {
      if (delegate_) delegate_->Cancel();
      stop_.store(true);
      break;
    }
    const std::string& p = paths[i];
    // The erase below drops every copy from filePaths_, so for D, f, D the last D is measured and
    // the first is skipped here.
    if (measured.count(p)) continue;  // an equal entry was measured already
    measured.insert(p);
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0) {
      Result r = measure(p);
      // A negative size marks an entry that vanished or whose walk was cut short; it is not
      // reported.
      if (r.size > 0 || (r.size == 0 && !localChanged_.load())) {
        if (delegate_) delegate_->didCalculateSize(r.size, r.count, p, mIsLocalBackup_, r.fileStatus);
      }
    }
    std::lock_guard lock(mutex_);
    filePaths_.erase(std::remove(filePaths_.begin(), filePaths_.end(), p), filePaths_.end());
  }
  onlineChanged_.store(false);
  localChanged_.store(false);
  {
    // Stored under mutex_ so that a stopping caller cannot miss the change between testing its
    // condition and going to sleep.
    std::lock_guard lock(mutex_);
    mCalState_.store(0);
  }
  cv_.notify_all();
  if (delegate_) delegate_->didFinishSizeCalculation(mIsLocalBackup_);
}

// Takes ownership of fd and closes it on both ways out. When interrupted is set the returned sum
// is partial.
std::int64_t NBSizeCalculator::walkFolder(int fd, dev_t device, bool topIsRoot, const watch::TreeMounts& mounts,
                                          bool& interrupted) {
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return 0;
  }
  std::int64_t total = 0;
  long items = 0;
  while (struct dirent* e = ::readdir(dir)) {
    if (localChanged_.load() || stop_.load() || onlineChanged_.load()) {
      interrupted = true;
      break;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += st.st_size;
    } else if (S_ISDIR(st.st_mode) && mounts.takesIn(topIsRoot, device, st.st_dev)) {
      int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) total += walkFolder(child, device, topIsRoot, mounts, interrupted);
      if (interrupted) break;
    }
    // items is local to one call, so each folder counts its own: at 501, a folder of 1002 files
    // pauses twice, while ten folders of 100 never pause.
    if (pauseEvery_ > 0 && ++items >= pauseEvery_ && pauseFor_.count() > 0) {
      items = 0;
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, pauseFor_, [this] { return stop_.load(); });
    }
  }
  ::closedir(dir);
  return total;
}

NBSizeCalculator::Result NBSizeCalculator::measure(const std::string& path) {
  Result r;
  if (stop_.load() || path.empty() || NuberoOperationFileExcludeController::isAlias(path) ||
      excludeController_.isPathExcluded(path))
    return r;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return {-1, -1, true};
  // Readable means readable by the profile's account, as the backup will read it.
  std::optional<platform::AccountRights> rights;
  {
    std::lock_guard lock(mutex_);
    rights = rights_;
  }
  const auto accountMay = [&](int mode) {
    // Without known rights the question is asked for the daemon process itself.
    return rights ? platform::accountMayAccess(*rights, AT_FDCWD, path.c_str(), mode) : ::access(path.c_str(), mode) == 0;
  };
  if (!S_ISDIR(st.st_mode)) {
    if (!accountMay(R_OK)) r.fileStatus = false;
    if (mIsLocalBackup_ && mIsFat32_.load() && st.st_size >= kFourGiB) return {0, 0, r.fileStatus};
    return {st.st_size, 1, r.fileStatus};
  }
  if (!accountMay(R_OK | X_OK)) {
    r.fileStatus = false;
    return r;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    r.fileStatus = !(errno == EACCES || errno == EPERM);
    return r;
  }
  bool interrupted = false;
  std::int64_t total = 0;
  const watch::TreeMounts mounts = watch::TreeMounts::current();
  // walkFolder would have closed fd; when it is not called, the descriptor is closed here and the
  // total stays 0.
  if (onlineChanged_.load() || !mounts.holdsFiles(st.st_dev)) ::close(fd);
  else total = walkFolder(fd, st.st_dev, path == "/", mounts, interrupted);
  if (interrupted || stopping()) return {-1, -1, r.fileStatus};
  return {total, 0, r.fileStatus};
}
