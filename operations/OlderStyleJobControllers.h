#pragma once
// The front controllers of the daemon controller's older-style jobs ("BackupRestore" requests):
// each runs one backup or restore through the operation controllers and their managers, but
// outside the coordinator's table, so the coordinator's own slots and queue stay untouched. The
// controllers report to a coordinator of their own that holds no operation; the job's end is
// told through the `finished` callback.

#include <functional>
#include <memory>

#include "daemon/OlderStyleJob.h"
#include "platform/Value.h"

namespace operations {

// The operation request ("OperationDetails") an older-style job runs as.
platform::Value olderStyleOperationRequest(const OlderStyleJobSetup& setup);
std::shared_ptr<OlderStyleJob> makeOlderStyleJob(const OlderStyleJobSetup& setup, std::function<void()> finished);

}  // namespace operations
