#pragma once
// The daemon's side of the backup-set size work: the checks that the 5-second check thread runs on
// every pass (one for the online set, one for the local set), the desktop application's requests
// to recompute every size for display or to stop doing so, and the re-arming of runs a daemon stop
// cut short. Requests travel through one small flag file per set: empty (nothing to do), an
// account name (sizes wanted), or the name followed by ".progress" (a run started here).
//
// The two checks run on the check thread; the message handlers on the main queue; the runs on
// the calculators' threads. The flag files are the only coordination between them and with the
// user-level programs. The calculators are given once at start-up, before the first check.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/DaemonSeams.h"

class BackupSetSizeChecks : public SizeCheckService {
 public:
  struct Environment {
    std::function<std::string()> consoleUserName;
    std::function<void(const std::string&)> trace;  // daemon trace, flushed
    std::function<void(int)> killFileManagerWithProcessID;
    std::function<long(const std::string&)> typeOfUser;
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    // Flag-file writes are tried 3 times this far apart.
    std::chrono::milliseconds retryPause{1000};
  };

  BackupSetSizeChecks() = default;
  explicit BackupSetSizeChecks(Environment env) : env_(std::move(env)) {}

  void useSizeCalculators(NuberoDaemonController& controller, std::shared_ptr<SizeCalculator> online,
                          std::shared_ptr<SizeCalculator> local) override;
  // The same without a controller (the environment is given by the caller).
  void setSizeCalculators(std::shared_ptr<SizeCalculator> online, std::shared_ptr<SizeCalculator> local);

  void reStartSizeCalacualtion(bool local) override;
  void backupSetDidChange() override { check(false); }
  void localBackupSetDidChange() override { check(true); }
  void unscheduleSizeCalculation(bool local) override;
  void markBackupSetChanged(bool local) override;
  void calculateSize(const std::string& user) override { CalculateSizeOnNuberoAppLaunchAndSuccessfullLogin(user); }
  void stopSizeCalculation(const platform::Value&) override { StopSizeCalculationOfUIDisplay(); }
  void CalculateSizeOnNuberoAppLaunchAndSuccessfullLogin(const std::string& user);
  void StopSizeCalculationOfUIDisplay() override;

  // The files of one set for the console account ("" without a console account or home).
  std::string flagFile(bool local) const;
  std::string sizeTable(bool local, const std::string& user) const;
  std::string mBackugroundSizeCalculationUser() const;

 private:
  void check(bool local);
  void stopCalculator(const std::shared_ptr<SizeCalculator>& c);
  std::optional<std::string> readFlag(bool local) const;
  void writeFlag(bool local, const std::string& text);
  bool writeFlagOnce(bool local, const std::string& text) const;
  std::shared_ptr<SizeCalculator> calculator(bool local) const;
  bool dedupEnumerationUnconfirmed(const std::string& home, const std::string& user) const;
  bool localDestinationIsFat(const std::string& console, const std::string& user) const;
  void trace(const std::string& line) const;

  Environment env_;
  mutable std::mutex mutex_;
  std::shared_ptr<SizeCalculator> online_;
  std::shared_ptr<SizeCalculator> local_;
  std::string mBackugroundSizeCalculationUser_;
  // mPreviousSizeCalculatedTime and mLocalPreviousSizeCalculatedTime: [0] online, [1] local.
  std::optional<std::chrono::steady_clock::time_point> previousStart_[2];
};
