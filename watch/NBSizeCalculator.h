#pragma once
// Measures each entry of a backup set (its bytes, whether it exists, whether the daemon may read
// it) on a thread of its own, last entry first, and reports each result to its delegate. A
// background calculator also stops as soon as its request flag file is empty.
//
// One run at a time: a request that arrives while a run is active or stopping is dropped. The
// flag setters, the stop and the state queries may be called from any thread; the delegate is
// called on the run's thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "walk/NuberoOperationFileExcludeController.h"
#include "platform/AccountRights.h"

namespace watch {
class TreeMounts;
}

class sizeCalculatorDelegateProtocol {
 public:
  virtual ~sizeCalculatorDelegateProtocol() = default;
  virtual void sizeCalculationDidStart(bool /*local*/) {}
  virtual void didCalculateSize(std::int64_t /*size*/, std::int64_t /*count*/, const std::string& /*path*/,
                                bool /*local*/, bool /*canBackup*/) {}
  virtual void didFinishSizeCalculation(bool /*local*/) {}
  virtual void Cancel() {}
};

class NBSizeCalculator : public std::enable_shared_from_this<NBSizeCalculator> {
 public:
  struct Result {
    std::int64_t size = 0;
    std::int64_t count = 0;
    bool fileStatus = true;
  };

  explicit NBSizeCalculator(sizeCalculatorDelegateProtocol* delegate);

  void initializeExcludeControllerWithUserName(const std::string& user, const std::string& profile);
  void calculateSizeForFilePaths(const std::vector<std::string>& paths);
  bool isCalculatingSize() const;
  bool isBackupSetSizeCalculationGoingOn() const { return mCalState_.load() == 1; }
  // Stops a run and waits (at most 3 seconds) for it to end.
  void setShouldStopSizeCalculation(bool stop);
  int processIdentifier() const { return -1; }
  void setIsBackground(bool v) { isBackground_ = v; }
  void setMIsLocalBackup(bool v) { mIsLocalBackup_.store(v); }
  void setMIsFat32(bool v) { mIsFat32_.store(v); }
  // Readability is judged with this account's rights (the profile's).
  void setProfileAccount(const std::string& profile);
  void setShouldOnlineBackupsetChanged(bool v) { onlineChanged_.store(v); }
  void setShouldLocalBackupsetChanged(bool v) { localChanged_.store(v); }
  bool shouldOnlineBackupsetChanged() const { return onlineChanged_.load(); }
  bool shouldLocalBackupsetChanged() const { return localChanged_.load(); }
  // The account whose flag file a background run reads.
  void setConsoleUserName(std::string v);
  // The folder walk pauses `pauseFor` after every `pauseEvery` items (501 items, 1 s).
  void setPause(long pauseEvery, std::chrono::milliseconds pauseFor) {
    pauseEvery_ = pauseEvery;
    pauseFor_ = pauseFor;
  }
  int state() const { return mCalState_.load(); }
  // The result record of one path (tests).
  Result measure(const std::string& path);

 private:
  void run(std::vector<std::string> paths);
  bool stopping() const;
  bool flagFileEmpty() const;
  // Sums the regular files below the folder, across the mounts its tree takes in (TreeMounts).
  std::int64_t walkFolder(int fd, dev_t device, bool topIsRoot, const watch::TreeMounts& mounts, bool& interrupted);

  sizeCalculatorDelegateProtocol* delegate_;
  NuberoOperationFileExcludeController excludeController_;
  std::atomic<int> mCalState_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> onlineChanged_{false};
  std::atomic<bool> localChanged_{false};
  bool isBackground_ = false;
  std::atomic<bool> mIsLocalBackup_{false};
  std::atomic<bool> mIsFat32_{false};
  long pauseEvery_ = 501;
  std::chrono::milliseconds pauseFor_{1000};
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> filePaths_;
  std::string consoleUser_;
  std::optional<platform::AccountRights> rights_;  // the profile's account (guarded by mutex_)
};
