#pragma once
// Turns the results of a background size run for one backup set (online or local) of one service
// user into the size files in the console account's home folder, and answers the request flag
// file at the end of the run. Called on the calculator's run thread; the daemon sets the names
// between runs.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/AccountRights.h"

#include "watch/NBSizeCalculator.h"

class HVSizeCalculationDelegate : public sizeCalculatorDelegateProtocol {
 public:
  // `accountKind`: answers typeOfUser for a service user (1 and 2 are dedup accounts).
  explicit HVSizeCalculationDelegate(std::function<int(const std::string&)> accountKind = {})
      : accountKind_(std::move(accountKind)) {}

  void setUserName(std::string v);
  std::string userName() const;
  void setConsoleUserName(std::string v);
  void setShouldCalculateSizeForUIDisplay(bool v) { display_.store(v); }
  bool shouldCalculateSizeForUIDisplay() const { return display_.load(); }
  // Flag-file writes are tried 3 times this far apart (1 s).
  void setRetryPause(std::chrono::milliseconds p) { retryPause_ = p; }

  void didCalculateSize(std::int64_t size, std::int64_t count, const std::string& path, bool local,
                        bool canBackup) override;
  void didFinishSizeCalculation(bool local) override;
  bool checkDedupStatusFromPlist() const;

  // The files of one backup set (empty when the console account has no home).
  std::string detailedSizeFile(bool local) const;
  std::string plainSizeFile(bool local, const std::string& user, bool atEnd) const;
  std::string flagFile(bool local) const;

 private:
  std::string home() const;
  std::optional<platform::AccountRights> accountRights() const;
  std::function<int(const std::string&)> accountKind_;
  mutable std::mutex mutex_;
  std::string userName_;
  std::string consoleUserName_;
  std::atomic<bool> display_{false};
  std::chrono::milliseconds retryPause_{1000};
};

// The delegate of the calculator a backup job asks for the sizes of its set: each result goes into
// the same size files and to the job; the run's end is told to the job and leaves the request flag
// files to the background runs.
using NBSizeResult = std::function<void(const std::string& path, std::int64_t size, std::int64_t count, bool canBackup)>;

class JobSizeCalculationDelegate : public HVSizeCalculationDelegate {
 public:
  using HVSizeCalculationDelegate::HVSizeCalculationDelegate;
  // For the next run; both are dropped when it ends.
  void setResultHandlers(NBSizeResult result, std::function<void()> finished);
  void didCalculateSize(std::int64_t size, std::int64_t count, const std::string& path, bool local,
                        bool canBackup) override;
  void didFinishSizeCalculation(bool local) override;

 private:
  std::mutex handlersMutex_;
  NBSizeResult result_;
  std::function<void()> finished_;
};
