/*
 * Turns a job described in the older form into an operation request and runs it on a backup or
 * restore controller. The factory builds the request, picks the controller by operation type and
 * wraps both in an adapter, which hands the stored request back to the controller on start, stop,
 * pause and resume. The controller is subclassed so that file results, engine ends and the final
 * status also reach the job's callbacks. All these controllers share one private coordinator that
 * borrows the shared coordinator's services, which must therefore be set up before the first job
 * is made.
 */
#include "operations/OlderStyleJobControllers.h"

#include "operations/NuberoCoreOperationMainController.h"
#include "operations/NuberoCoreOperationsCoordinator.h"
#include "operations/NuberoOperationDataModel.h"
#include "platform/Dispatch.h"
#include "platform/Text.h"
#include "foundation/utility/HVUtility.h"

namespace operations {

using platform::Value;

namespace {

// The coordinator the older-style controllers report their end to: it shares the daemon's
// services, registry and controller, and never admits an operation of its own.
NuberoCoreOperationsCoordinator& olderStyleCoordinator() {
  // Built once, on first use, and never deleted, so the reference each controller is constructed
  // with stays valid until the process exits. The services, registry and daemon controller are
  // read at that moment only: a daemon controller attached to the shared coordinator later is not
  // picked up here.
  static NuberoCoreOperationsCoordinator* coordinator = [] {
    auto* c = new NuberoCoreOperationsCoordinator();
    NuberoCoreOperationsCoordinator& shared = NuberoCoreOperationsCoordinator::sharedCoordinator();
    c->setServices(shared.services());
    c->setRegistry(&shared.registry());
    if (NuberoDaemonController* daemon = shared.daemonController()) c->setDaemonController(*daemon);
    return c;
  }();
  return *coordinator;
}

// Adds the job's callbacks to either controller class without changing how that class runs the
// operation; the base is a template parameter so backup and restore share this one wrapper.
template <class Base>
class Finishing : public Base {
 public:
  Finishing(NuberoCoreOperationsCoordinator& c, std::function<void()> finished)
      : Base(c), finished_(std::move(finished)) {}
  // Set before the operation starts; read from the engine threads afterwards.
  void setFileIndexReports(OlderStyleJob::FileIndexReports r) { reports_ = std::move(r); }
  // The base handles the progress first, then only a record whose status is exactly "Done" is
  // reported as a finished file. A record without an engine number counts for engine 1.
  void operationDidReceiveSuccessFileData(const Value& progress) override {
    Base::operationDidReceiveSuccessFileData(progress);
    if (reports_.fileFinished && progress["fileTransferedStatus"].asString() == "Done")
      reports_.fileFinished(progress, static_cast<int>(progress["engineNumber"].asInt(1)));
  }
  void operationDidCompleteEngineRun(std::int64_t engineNumber) override {
    if (reports_.engineRunEnded) reports_.engineRunEnded(static_cast<int>(engineNumber));
  }
  // The base does its own completion work before finished_ runs, so whoever is told of the end
  // finds the controller's bookkeeping already done. An empty callback is allowed and skipped.
  void operationDidCompleteWithStatus(int status, const Value& data) override {
    Base::operationDidCompleteWithStatus(status, data);
    if (finished_) finished_();
  }

 private:
  std::function<void()> finished_;
  OlderStyleJob::FileIndexReports reports_;
};

using FinishingBackup = Finishing<NuberoIntercativeBackupOperationController>;

// Adapts an operation controller to the job interface. It keeps the request because stop, pause
// and resume must name the same operation that start began.
class OlderStyleJobController : public OlderStyleJob {
 public:
  OlderStyleJobController(std::shared_ptr<NuberoCoreOperationMainController> controller, Value request)
      : controller_(std::move(controller)), request_(std::move(request)) {}
  void start() override { controller_->beginOperationWithDetails(request_); }
  void setFileIndexReports(FileIndexReports r) override {
    // Only backups report to the file index: for a restore the cast yields null and the callbacks
    // are dropped silently.
    if (auto backup = std::dynamic_pointer_cast<FinishingBackup>(controller_)) backup->setFileIndexReports(std::move(r));
  }
  // A stop waits for the engines to end: never on the main loop, where the requests arrive.
  void stopProcess() override {
    // The lambda holds its own copies of the controller pointer and the request, not this, so the
    // stop can still finish if the job object is destroyed in the meantime.
    platform::globalQueue().async([c = controller_, r = request_] { c->cancelOperationWithDetails(r); });
  }
  void pauseProcess() override { controller_->pauseResumeOperationWithPauseState(true, request_); }
  void resumeProcess() override { controller_->pauseResumeOperationWithPauseState(false, request_); }
  // The passed value is ignored; the controller is only told that the throttle changed.
  void bandwidthThrottleChange(const Value&) override { controller_->bandwidthThrottleChanged(); }
  bool mBackupPaused() const override {
    return controller_->opModelData()->operationCurrentState() == NuberoOperationDataModel::kPaused;
  }
  Value getPauseStateInfo() const override { return controller_->progressMessage(1); }

 private:
  std::shared_ptr<NuberoCoreOperationMainController> controller_;
  Value request_;
};

}  // namespace

Value olderStyleOperationRequest(const OlderStyleJobSetup& s) {
  // These zeros are the answer for a job type matched by no branch below: "IntBackup" runs as
  // operation type 0, detailed type 0.
  int type = 0, detailed = 0;
  Value data = Value::dictionary({{"isRemoteAction", s.isRemoteStart}});
  if (s.jobType == "IntLocalBackup") {
    type = 1;
    detailed = s.isWifiDevice ? 9 : 8;
    // The older form names the destination volume; the request takes its mount point.
    if (!s.driveName.empty() && s.driveName.front() == '/') {
      data.set("localBackupDestination", s.driveName);
    } else if (!s.driveName.empty()) {
      // A bare name is matched against the last path component of each mounted volume, so "Backup"
      // finds a volume mounted at "/media/alice/Backup". The first match wins; if none is mounted,
      // the destination key stays absent from the request.
      for (const std::string& volume : HVUtility::listMountedVolumesPaths()) {
        if (platform::text::lastPathComponent(volume) == s.driveName) {
          data.set("localBackupDestination", volume);
          break;
        }
      }
    }
  } else if (s.jobType == "IntRestore" || s.jobType == "LocalIntRestore") {
    const bool local = s.jobType == "LocalIntRestore";
    type = local ? 3 : 2;
    // A local restore only distinguishes search (11) from plain (10). For an online one the first
    // true flag decides, so a version restore that is also marked as a search becomes 6, not 4. An
    // unset trash flag counts as false.
    if (local) detailed = s.isSearchRestore ? 11 : 10;
    else if (s.isVersionRestore) detailed = 6;
    else if (s.isDedupTrashRestore.value_or(false)) detailed = 3;
    else if (s.isSearchRestore) detailed = 4;
    else if (s.isSnapShot) detailed = 5;
    else detailed = 2;
    if (s.restoreLocation) data.set("restoreLocation", *s.restoreLocation);
    // The older form lists names and sizes; a name ending in "/" is a folder.
    Value set = Value::dictionary();
    Value entries = Value::array();
    for (std::size_t i = 0; i < s.restoreFiles.size(); ++i) {
      std::string name = s.restoreFiles[i];
      // The length test keeps a lone "/" intact, since stripping it would leave an empty name.
      // "/Mac/Docs/" becomes "/Mac/Docs" with type "Folder".
      const bool folder = name.size() > 1 && name.back() == '/';
      if (folder) name.pop_back();
      // The size list may be shorter than the name list; names beyond its end get an empty size
      // instead of an out-of-range read.
      const Value size = i < s.restoreFilesSize.size() ? s.restoreFilesSize.asArray()[i] : Value("");
      set.set(name, size);
      entries.push_back(Value::dictionary({{"FileName", name}, {"FileType", folder ? "Folder" : "File"}, {"fileSize", size}}));
    }
    if (!s.restoreFiles.empty()) {
      data.set("restoreSetDictionary", set);
      data.set("restoreSetSize", entries);
    }
    if (s.isSnapShot) data.set("snapShotEndDate", s.snapShotEndDate);
    if (s.onlineDeviceId) data.set("deviceID", *s.onlineDeviceId);
    if (s.onlineNickName) data.set("nickName", *s.onlineNickName);
    if (local && s.destDrive) data.set("localBackupDestination", *s.destDrive);
    if (s.isFolderVersionRestore) data.set("versionForRestore", s.folderVersion);
    if (s.isVersionRestore) {
      // Only keys present in the version request are copied. This runs after the folder version is
      // stored under "versionForRestore", so if both flags are set the version request's value is
      // the one written last.
      for (const char* key : {"versionRestoreType", "versionForRestore", "versionRestoreFileName",
                              "OVersionRestoreFileModificationDate", "OVersionRestoreFileSize",
                              "OVersionRestoreFileSizeInBytes"}) {
        if (s.versionRequest.contains(key)) data.set(key, s.versionRequest[key]);
      }
    }
  }
  return Value::dictionary({{"userName", s.user},
                            {"profileName", s.profile},
                            {"operationType", type},
                            {"operationDetailedType", detailed},
                            {"operationStartType", 0},
                            {"serverType", 0},
                            {"operationData", data}});
}

std::shared_ptr<OlderStyleJob> makeOlderStyleJob(const OlderStyleJobSetup& setup, std::function<void()> finished) {
  const Value request = olderStyleOperationRequest(setup);
  const std::int64_t type = request["operationType"].asInt();
  std::shared_ptr<NuberoCoreOperationMainController> controller;
  // Types 2 and 3 are the online and local restores; 0 and 1, the backups, take the other branch.
  // Only one branch runs, so finished is moved once.
  if (type == 2 || type == 3) {
    controller = std::make_shared<Finishing<NuberoInteractiveRestoreOperationController>>(olderStyleCoordinator(),
                                                                                         std::move(finished));
  } else {
    controller = std::make_shared<FinishingBackup>(olderStyleCoordinator(), std::move(finished));
  }
  return std::make_shared<OlderStyleJobController>(std::move(controller), request);
}

}  // namespace operations
