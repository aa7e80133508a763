#pragma once
// A stats model (NuberoCoreOperationStatsModel, logging/OperationReportInputs.h) that one engine
// run or manager writes while other threads read it. Thread-safe: update() runs its block under the
// holder's lock; snapshot() returns a whole copy taken under the same lock.

#include <mutex>

#include "logging/OperationReportInputs.h"

class SharedStatsModel {
 public:
  NuberoCoreOperationStatsModel snapshot() const {
    std::lock_guard lock(mutex_);
    return stats_;
  }
  template <class F>
  void update(F&& f) {
    std::lock_guard lock(mutex_);
    f(stats_);
  }

 private:
  mutable std::mutex mutex_;
  NuberoCoreOperationStatsModel stats_;
};
