/*
 * Lets a bench thread block in wait() until a manager reports the end of its run through one of
 * the closing callbacks. Failure, cancellation and over-quota all come out as false, and the cause
 * is not kept. An object serves one run, since done_ is never set back.
 */
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "qarn/manager/QarnBackupRestoreHandlerProtocol.h"

// A manager's delegate for benches: the run's progress is ignored, its end is waited for.
class QarnEndWaiter : public QarnBackupRestoreHandlerProtocol {
 public:
  void operationDidStart(QarnManagerBase&) override {}
  void operationDidReceiveData(const QarnProgressRecord&, QarnManagerBase&) override {}
  void operationDidReceiveErrors(const std::string&, const std::string&, QarnManagerBase&) override {}
  void operationDidFinishFileListGeneration() override {}
  void operationDidFinishSuccessfully(QarnManagerBase&) override { end(true); }
  void operationDidFailWithError(const std::string&, QarnManagerBase&) override { end(false); }
  void operationDidCancel(QarnManagerBase&) override { end(false); }
  void operationDidFailWithOverQuota(const std::string&) override { end(false); }
  void bandwidthThrottleValueDidChanged(const std::string&, const std::string&) override {}

  // Whether the run succeeded, once it has ended.
  bool wait() {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and a run that ended before wait() was called, in
    // which case it returns at once.
    changed_.wait(lock, [&] { return done_; });
    return success_;
  }

 private:
  void end(bool ok) {
    std::lock_guard lock(mutex_);
    done_ = true;
    success_ = ok;
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false, success_ = false;
};
