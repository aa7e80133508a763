#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "daemon/DaemonInstanceLock.h"
#include "daemon/NuberoDaemonController.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/ChildRecords.h"
#include "platform/Dispatch.h"
#include "platform/HostPaths.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

int main() {
  // The daemon serves every account of the machine; it does nothing unless started as root.
  if (getuid() != 0) return 0;

  // Each run's threads come and go: with a heap per thread the memory they free stays spread over
  // many heaps and the daemon grows a little with every run. Two heaps keep it level.
  ::mallopt(M_ARENA_MAX, 2);

  // The interface language of the daemon's own texts: English only.
  static const platform::Value defaults = platform::Value::dictionary({{"AppleLanguages", platform::Value::array({"en"})}});
  HVUtility::setStandardUserDefaultsReader([](const std::string& key) { return defaults[key]; });

  HVBackupProgressLogger::installTraceSink();

  DaemonInstanceLock lock;
  if (!lock.acquire(DaemonInstanceLock::defaultPath())) {
    std::fputs("PlomarDaemon is already running\n", stderr);
    HVBackupProgressLogger::progressLogger().logDaemonTrace("A second daemon start was refused: one runs already", true);
    return 1;
  }

  // Engines and tunnels an earlier daemon left running when it was killed end before any new one
  // starts on the same files; from now on each child started is recorded there.
  const std::string children = DaemonInstanceLock::childRecordFolder();
  if (!children.empty()) {
    const platform::childrecords::LeftoverResult left = platform::childrecords::endLeftovers(children);
    if (left.ended + left.stillRunning > 0)
      HVBackupProgressLogger::progressLogger().logDaemonTrace(
          "Ended " + std::to_string(left.ended + left.stillRunning) + " engine processes an earlier daemon left running", true);
    platform::childrecords::setFolder(children);
  }

  // A peer that goes away mid-write must not end the daemon.
  ::signal(SIGPIPE, SIG_IGN);

  // Where the accounts without a run folder of their own get their notification folders.
  platform::notify::setSharedFolder(HVLocalizedString("NotificationsSharedFolder"));

  // The console user is looked up once now; the lookup never waits.
  (void)HVUtility::getConsoleUserName();

  // Tests see which seam defaults the running daemon reaches.
  if (const char* file = std::getenv("PLOMAR_SEAM_CALLS_FILE"); file && *file && !daemonservices::recordSeamCalls(file))
    std::fputs("PlomarDaemon cannot record seam calls\n", stderr);

  // Every real service is made and registered here, one subsystem at a time.
  UserDS& registry = UserDS::userDsObject();
  NuberoDaemonController::Environment environment;
  DaemonSeams& seams = environment.seams;
  daemonservices::registerBackupSetDatabases(registry, seams);
  daemonservices::registerSchedules(registry, seams);
  daemonservices::registerEnumeration(registry, seams);
  daemonservices::registerIndexDatabases(registry, seams);
  daemonservices::registerCleanup(registry, seams);
  daemonservices::registerMedia(registry, seams);
  daemonservices::registerOneShotUploads();
  daemonservices::registerOperations(registry, seams);
  daemonservices::registerBackupManagers(registry, seams);
  daemonservices::registerLiveWalkBackup();
  daemonservices::registerRestores(registry);
  daemonservices::registerRsyncBackup();
  daemonservices::registerSizeChecks(seams);
  daemonservices::registerFileWatching(registry, seams);
  daemonservices::registerControllerServices(registry, seams);
  daemonservices::registerLegacyRunner(registry, seams);
  daemonservices::registerInteractiveBackup();
  daemonservices::registerRemoteManagement(registry, seams);

  // The accounts that may own a profile: the passwd walk, or the folders of a home root where one
  // is set, so that the accounts and their homes come from one place.
  environment.localAccounts = [] { return platform::hostpaths::localAccounts(); };
  // Periodic cleanup runs first a minute after start, then once a day; the key table may say
  // otherwise, so that a test can see its runs.
  auto seconds = [](const char* key, std::chrono::seconds fallback) {
    const std::string text = HVLocalizedString(key);
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return fallback;
    const long value = std::stol(text);
    return value > 0 ? std::chrono::seconds(value) : fallback;
  };
  environment.intervals.firstCleanupDelay = seconds("PeriodicCleanupFirstRunDelay", std::chrono::seconds(60));
  environment.intervals.periodicCleanup = seconds("PeriodicCleanupInterval", std::chrono::hours(24));

  NuberoDaemonController controller(std::move(environment));
  // The registry's console user is the controller's, kept between the console watcher's passes.
  registry.updateFactories(
      [&controller](UserDSFactories& f) { f.consoleUser = [&controller] { return controller.getConsoleUserName(); }; });
  controller.awakeFromNib();
  daemonservices::traceRegistered();
  platform::runMainLoop();
  return 0;
}
