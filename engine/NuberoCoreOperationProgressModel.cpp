/*
 * Copies a model's fields through one locked snapshot; the copy keeps its own id.
 */
#include "engine/NuberoCoreOperationProgressModel.h"

NuberoCoreOperationProgressModel::NuberoCoreOperationProgressModel(const NuberoCoreOperationProgressModel& other)
    : fields_(other.snapshot()), id_(nextId()) {
  fields_.totalQuotaSize = 0;
  fields_.gotParseOutPut = false;
}

NuberoCoreOperationProgressModel& NuberoCoreOperationProgressModel::operator=(
    const NuberoCoreOperationProgressModel& other) {
  if (this == &other) return *this;
  // Taken before this model's lock, so two models assigned to each other on different threads
  // cannot deadlock.
  Fields copy = other.snapshot();
  copy.totalQuotaSize = 0;
  copy.gotParseOutPut = false;
  std::lock_guard hold(lock_);
  ++writes_;
  fields_ = std::move(copy);
  return *this;
}
