/*
 * Puts continuous protection and the uninstall watcher behind the daemon's file-watching seam. The
 * new service takes over the seam but keeps the service it found there, and passes size-calculator
 * requests on to it. Each protection controller it makes is given callbacks into the registry, the
 * coordinator and the operation entry, so the watching code asks those services without holding
 * them itself. The shared pointers are copied at registration, so a service put into the seams
 * later would not be seen here.
 */
#include <memory>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "backup/DedupFileEnumeration.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/accounts/UserDS.h"
#include "media/ThumbnailGenerator.h"
#include "platform/HostPaths.h"
#include "platform/Text.h"
#include "platform/Trace.h"
#include "watch/NuberoAutoUnistaller.h"
#include "watch/NuberoQarnCDPBackupController.h"
#include "watch/OwnProcesses.h"

namespace {

// Continuous protection over the registry's account kinds, the coordinator's running backups
// and the operation entry's CDP requests.
class WatchFileWatchingService : public FileWatchingService {
 public:
  WatchFileWatchingService(UserDS& registry, std::shared_ptr<CoordinatorService> coordinator,
                           std::shared_ptr<OperationEntryService> operationEntry,
                           std::shared_ptr<FileWatchingService> sizeCalculators)
      : registry_(registry),
        coordinator_(std::move(coordinator)),
        operationEntry_(std::move(operationEntry)),
        sizeCalculators_(std::move(sizeCalculators)) {}

  std::shared_ptr<SizeCalculator> makeSizeCalculator(CalculatorKind kind, const std::string& launchPath,
                                                     const std::string& shell, NuberoDaemonController& c) override {
    return sizeCalculators_->makeSizeCalculator(kind, launchPath, shell, c);
  }

  std::shared_ptr<CDPBackupController> makeCDPBackupController() override {
    watch::NuberoQarnCDPBackupController::Environment env;
    env.typeOfUser = [&registry = registry_](const std::string& user) { return registry.typeOfUser(user); };
    // The second argument is ignored: the answer is per user, so a running operation counts
    // whichever profile the controller asks about.
    env.onlineBackupRunning = [coordinator = coordinator_](const std::string& user, const std::string&) {
      return coordinator->doesOperationExistForUser(user, 0);
    };
    env.startCDPBackupOperationWithDetails = [entry = operationEntry_](const platform::Value& request) {
      return entry->startCDPBackupOperationWithDetails(request);
    };
    // Deduplicating accounts: every record also goes to the profile's online enumeration, which
    // keeps the backup-set database in step with the changes.
    auto owner = std::make_shared<std::weak_ptr<watch::NuberoQarnCDPBackupController>>();
    // The controller will own this callback, so a strong pointer back to it would keep both alive
    // for good. The weak pointer sits in a shared holder because the controller does not exist
    // yet; a record arriving before the holder is filled, or after the controller is gone, is
    // dropped.
    env.enumerationUpdateCDP = [&registry = registry_, owner](const platform::Value& record) {
      auto o = owner->lock();
      if (!o) return;
      auto e = std::dynamic_pointer_cast<DedupFileEnumeration>(
          registry.getEnumerationControllerForProfile(o->profileName(), o->userName(), "Online"));
      // The cast gives null for an account whose online enumeration is of another type, and the
      // record then goes no further from here.
      if (e) e->updateCDP(record);
    };
    env.excludedFromEnumeration = [&registry = registry_](const std::string& user, const std::string& profile,
                                                          const std::string& path) {
      auto e = std::dynamic_pointer_cast<DedupFileEnumeration>(
          registry.getEnumerationControllerForProfile(profile, user, "Online"));
      // Without a deduplicating enumeration nothing is excluded: the answer is false.
      return e && e->shouldExcludeFromEnumerationForFolder(path);
    };
    // The environment is moved away here, so callbacks must be set above this line.
    auto controller = std::make_shared<watch::NuberoQarnCDPBackupController>(std::move(env));
    *owner = controller;
    return controller;
  }

  void launchUninstallWatcher() override { uninstaller_.launchWather(); }
  void desktopAppStarted() override { uninstaller_.CheckLogedInUserChanged(); }

 private:
  // Held by reference and captured by the controllers' callbacks, so the registry must outlive
  // this service and the controllers it made.
  UserDS& registry_;
  std::shared_ptr<CoordinatorService> coordinator_;
  std::shared_ptr<OperationEntryService> operationEntry_;
  std::shared_ptr<FileWatchingService> sizeCalculators_;  // the enumeration's, registered before
  watch::NuberoAutoUnistaller uninstaller_;
};

}  // namespace

void daemonservices::registerFileWatching(UserDS& registry, DaemonSeams& seams) {
  // The services it asks are shared with the controller; registered last, it sees the real ones.
  if (!seams.coordinator) seams.coordinator = std::make_shared<CoordinatorService>();
  if (!seams.operationEntry) seams.operationEntry = std::make_shared<OperationEntryService>();
  // A plain base service stands in when none was registered, so that makeSizeCalculator has an
  // object to forward to.
  if (!seams.fileWatching) seams.fileWatching = std::make_shared<FileWatchingService>();
  // The argument is read before the assignment, so the earlier service ends up wrapped inside the
  // new one.
  seams.fileWatching =
      std::make_shared<WatchFileWatchingService>(registry, seams.coordinator, seams.operationEntry, seams.fileWatching);
  // The system's own programs, by their executables: their changes are never protection changes.
  std::vector<std::string> own = {platform::hostpaths::executablePath(), ThumbnailGenerator::getToolPath(),
                                  platform::text::appendingPathComponent(platform::hostpaths::bundleResourcesDir(),
                                                                         HVLocalizedString("FileManagerName"))};
  for (const char* key : {"ExecuterPath", "ExecuterPathQarn", "ExecuterPathDedupQarn", "UninstallHelperPath", "MonitorExecPath"})
    own.push_back(HVLocalizedString(key));
  // The list is handed over in one call and must be complete by now: three paths from above and
  // five looked up by key. The trace reads it back from the shared object, so it shows what is
  // really held.
  watch::OwnProcesses::shared().setExecutables(own);
  platform::trace(platform::TraceKind::Daemon,
                  "Own programs for file watching: " + platform::text::join(watch::OwnProcesses::shared().executables(), ","));
  daemonservices::noteRegistered("continuous protection and the uninstall watcher");
}
