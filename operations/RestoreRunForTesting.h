#pragma once
// One restore run by the restore manager outside the daemon, for tests and benchmarks: the
// caller plays the operation controller (it records what the manager reports) and the main loop
// (the list completion hops there). Header-only; no test framework needed.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "operations/NuberoRestoreManager.h"
#include "platform/Dispatch.h"

namespace operations {

class RestoreRunForTesting : public NuberoCoreOperationManagerProtocols {
 public:
  RestoreRunForTesting(std::shared_ptr<NuberoUserData> user, const std::string& profile, int operationType, int detailed,
                       const std::string& restoreLocation) {
    op->setOperationType(operationType);
    op->setOperationDetailedType(detailed);
    op->setOperationCurrentState(NuberoOperationDataModel::kRunning);
    op->setOperationNameForTrace(operationType == 3 ? "LocalRestore" : "OnlineRestore");
    op->setRestoreDestinationPath(restoreLocation);
    op->setDestinationForEngine("/");
    manager->setControllerDelegate(this);
    manager->setUserObject(std::move(user));
    manager->setProfile(profile);
    manager->setOperationData(op);
  }
  ~RestoreRunForTesting() override {
    if (thread.joinable()) thread.join();
    // Blocks the manager queued on the main loop still name it.
    platform::runMainLoopFor(std::chrono::milliseconds(20));
  }

  void start(const platform::Value& request) {
    thread = std::thread([this, request] { manager->startOperationExecutionWithDetails(request); });
  }
  // Pumps the main loop until the completion came; false on time-out.
  bool waitForCompletion(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex);
        if (!statuses.empty()) return true;
      }
      platform::runMainLoopFor(std::chrono::milliseconds(2));
    }
    return false;
  }

  void operationDidStart() override {}
  void operationDidReceiveSuccessFileData(const platform::Value&) override {}
  void operationDidReceiveErrorFileData(const NuberoOperationErrorDataModel& e) override {
    std::lock_guard lock(mutex);
    errors.push_back(e);
  }
  void operationDidStartRetry() override {}
  void operationDidCompleteEngineFileGeneration() override {}
  void operationDidCompleteWithStatus(int status, const platform::Value& data) override {
    std::lock_guard lock(mutex);
    statuses.push_back(status);
    lastData = data;
  }

  std::shared_ptr<NuberoOperationDataModel> op = std::make_shared<NuberoOperationDataModel>();
  std::shared_ptr<NuberoRestoreManager> manager = std::make_shared<NuberoRestoreManager>();
  std::thread thread;
  std::mutex mutex;
  std::vector<int> statuses;
  std::vector<NuberoOperationErrorDataModel> errors;
  platform::Value lastData;
};

}  // namespace operations
