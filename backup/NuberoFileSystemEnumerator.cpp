/*
 * Adapts the folder walker's notices to the calls a backup's delegate expects. enumerateSet()
 * installs a fresh walker, hands it the set and blocks until the walk returns; meanwhile
 * WalkerEvents forwards the notices, and the end is reported however the walk went. The stop flag
 * is atomic and the walker pointer sits behind the mutex, so another thread can stop a walk in
 * progress. The delegate and the reading account are read without a lock and must be in place
 * before the walk begins.
 */
#include "backup/NuberoFileSystemEnumerator.h"

#include "walk/NuberoOperationFileExcludeController.h"
#include "platform/Trace.h"

// The folder walker's notices, as the live walk reports them.
class NuberoFileSystemEnumerator::WalkerEvents : public folderEnumeratorDelegateProtocol {
 public:
  explicit WalkerEvents(NuberoFileSystemEnumerator& owner) : owner_(owner) {}

  void startSet(const std::vector<std::string>& set) {
    set_ = set;
    next_ = 0;
    current_.clear();
  }

  // The walker starts each entry with this call.
  void resetFileSizeCount() override {
    // Steps through the set in parallel with the walker: for {a, b} the first call makes current_
    // a, the second b, and a third leaves it empty. The pairing holds only while the walker makes
    // this call once for each entry, in order.
    current_ = next_ < set_.size() ? set_[next_] : std::string();
    ++next_;
    if (auto* d = owner_.delegate_) d->resetFileSizeCount();
  }
  bool shouldExcludeFromEnumerationForFolder(const std::string& path) override {
    auto* d = owner_.delegate_;
    return d && d->shouldExcludeFromEnumerationForFolder(path);
  }
  void didFoundFile(const std::string& path, const struct stat* st) override {
    auto* d = owner_.delegate_;
    // After a stop, files the walker still finds are dropped here.
    if (!d || owner_.stop_.load()) return;
    // A backup-set entry that is itself a file.
    if (path == current_) d->didConsiderBackupsetContentFileForBackup(path);
    d->didFoundFile(path, st);
  }
  void backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& path) override {
    if (auto* d = owner_.delegate_) d->backupsetFileFolderDoesNotExistDuringEnumeration(path);
  }
  void didCalculateSizeofFolder(const std::string& path, std::uint64_t) override {
    if (auto* d = owner_.delegate_) d->didCalculateSizeofFolder(platform::Value::dictionary({{path, 0}}));
  }
  void writeSizeInPlist(const std::string& path) override {
    if (auto* d = owner_.delegate_) d->writeSizeInPlist(path);
  }
  bool isAlias(const std::string& path) override { return NuberoFileSystemEnumerator::isAlias(path); }
  void didEndCalculation() override {}

 private:
  NuberoFileSystemEnumerator& owner_;
  std::vector<std::string> set_;
  std::size_t next_ = 0;
  std::string current_;
};

NuberoFileSystemEnumerator::NuberoFileSystemEnumerator(FolderWalkerFactory walkerFactory)
    : walkerFactory_(std::move(walkerFactory)), events_(std::make_unique<WalkerEvents>(*this)) {}

NuberoFileSystemEnumerator::~NuberoFileSystemEnumerator() = default;

bool NuberoFileSystemEnumerator::isAlias(const std::string& path) {
  return NuberoOperationFileExcludeController::isAlias(path);
}

void NuberoFileSystemEnumerator::initializeEnumeration() {
  platform::trace(platform::TraceKind::Interactive, "Initialize Enumeration ", true);
  std::unique_ptr<FolderWalker> walker = walkerFactory_ ? walkerFactory_() : nullptr;
  if (walker) {
    walker->setDelegate(events_.get());
    walker->setReadingAccount(platform::accountRightsOf(account_));
    walker->shouldEnumerateFolder(true);
  }
  std::lock_guard lock(mutex_);
  walker_ = std::move(walker);
  stop_ = false;
}

void NuberoFileSystemEnumerator::enumerateSet(const std::vector<std::string>& set) {
  initializeEnumeration();
  FolderWalker* walker = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Only the pointer is read under the lock. Holding it through the walk would make
    // stopEnumeration() wait until the walk was over.
    walker = walker_.get();
  }
  if (!walker) {
    platform::trace(platform::TraceKind::Interactive, "No folder walker in this build: the backup set is not walked", true);
  } else if (!stop_.load()) {
    events_->startSet(set);
    walker->getFolderSizeForDedup(set);
  }
  // Also reached without a walker and after a stop, so a delegate gets its end notice in these
  // cases too.
  completeEnumeration();
}

void NuberoFileSystemEnumerator::stopEnumeration() {
  // The flag goes up first, so didFoundFile() already drops files while the walker is being told.
  stop_ = true;
  {
    std::lock_guard lock(mutex_);
    if (walker_) walker_->shouldEnumerateFolder(false);
  }
  platform::trace(platform::TraceKind::Interactive, "Enumeration Stopped ", true);
}

void NuberoFileSystemEnumerator::completeEnumeration() {
  platform::trace(platform::TraceKind::Interactive, "Enumeration Completed ", true);
  if (delegate_) delegate_->didEndEnumeration();
}

std::vector<std::string> NuberoFileSystemEnumerator::permissionDeniedFolders() const {
  std::lock_guard lock(mutex_);
  return walker_ ? walker_->permissionDeniedFolders() : std::vector<std::string>{};
}

void NuberoFileSystemEnumerator::clearData() {
  std::lock_guard lock(mutex_);
  if (walker_) walker_->clearData();
}
