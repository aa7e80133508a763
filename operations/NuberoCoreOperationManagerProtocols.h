#pragma once
// How an operation manager reports to its operation controller. The per-file and per-error calls
// come one at a time from engine-run threads (under the manager's lock); the completion is the
// last call a manager makes.

#include <cstdint>
#include <string>
#include <vector>

#include "logging/OperationReportInputs.h"
#include "platform/Value.h"

namespace operations {

class NuberoCoreOperationManagerProtocols {
 public:
  virtual ~NuberoCoreOperationManagerProtocols() = default;
  virtual void operationDidStart() = 0;
  // `record`: the progress dictionary of the operation.
  virtual void operationDidReceiveSuccessFileData(const platform::Value& record) = 0;
  virtual void operationDidReceiveErrorFileData(const NuberoOperationErrorDataModel& error) = 0;
  virtual void operationDidStartRetry() = 0;
  virtual void operationDidCompleteEngineFileGeneration() = 0;
  // Optional: one engine run (of engine `engineNumber`, 1 on) has ended.
  virtual void operationDidCompleteEngineRun(std::int64_t /*engineNumber*/) {}
  // status 0 completed, 2 failed, 3 cancelled; `statusData` holds "statsData" and, on failure,
  // "errorData" (dictionaries of the records).
  virtual void operationDidCompleteWithStatus(int status, const platform::Value& statusData) = 0;
  // Optional: only the backup controller takes files out of the report.
  virtual bool implementsRemoveSuccessFileEntries() const { return false; }
  virtual void removeSuccessFileEntries(const std::vector<std::string>&) {}
};

}  // namespace operations
