#include <memory>
#include <thread>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "backup/DedupFileEnumeration.h"
#include "backupset_db/DataBaseController.h"
#include "daemon/AccountHelpers.h"
#include "daemon/LegacyRunner.h"
#include "daemon/NuberoDaemonController.h"
#include "foundation/UserDS.h"
#include "operations/NuberoCoreOperationsCoordinator.h"
#include "operations/OlderStyleJobControllers.h"
#include "platform/Trace.h"
#include "watch/NuberoQarnCDPBackupController.h"

namespace {

using platform::Value;

NuberoDaemonController* controller() { return NuberoDaemonController::sharedController(); }

std::map<std::string, std::string> homes() {
  auto* c = controller();
  return c ? c->homeDirProfile() : std::map<std::string, std::string>();
}

void toApplication(const Value& m, long tag, const std::string& profile, const std::string& user) {
  if (auto* c = controller()) c->sendTCPToClientSpecifiedProfileWithData(m, tag, profile, user);
}

std::function<void(const std::string&)> traceTo(platform::TraceKind kind) {
  return [kind](const std::string& line) { platform::trace(kind, line); };
}

std::shared_ptr<DataBaseController> database(UserDS& registry, const std::string& user, const std::string& profile) {
  return std::dynamic_pointer_cast<DataBaseController>(registry.dbControllerForUser(user, profile));
}

std::shared_ptr<LegacyRunner> makeLegacyRunner(UserDS& registry) {
  LegacyRunner::Environment env;
  env.makeJob = operations::makeOlderStyleJob;
  env.homeDirProfile = homes;
  env.sendToApplication = toApplication;
  env.sendToUser = [](const Value& m, long tag, const std::string& user) {
    if (auto* c = controller()) c->sendData(m, tag, std::nullopt, user);
  };
  env.signedInAccount = [] {
    auto* c = controller();
    return c ? c->currentNuberoUserName() : std::string();
  };
  env.legacyState = [] {
    LegacyRunner::LegacyJobState s;
    if (auto* c = controller()) {
      const NuberoDaemonController::LegacyScheduleState l = c->legacyScheduleState();
      s.isPause = l.isPause;
      s.progressStarted = l.progressStarted;
      s.ScheduleOpType = l.ScheduleOpType;
      s.CurrentSchedulerUser = c->mIsRunning() ? l.CurrentSchedulerUser : std::string();
      s.scPausestatedata = l.scPausestatedata;
      s.isCDPBackupRunning = c->mISCDPBackupRunning();
    }
    return s;
  };
  // Files of the online set still without a checksum are given one before the backup.
  env.startChecksumBeforeBackup = [&registry](const std::string& user, const std::string& profile) {
    auto db = database(registry, user, profile);
    auto e = std::dynamic_pointer_cast<DedupFileEnumeration>(
        registry.getEnumerationControllerForProfile(profile, user, "Online"));
    if (!db || !e || e->checksumCreationStatus() == 1) return;
    if (db->getEmptyChecksumTotalFileCountForProfile(profile, "Online").value_or(0) <= 0) return;
    std::thread([e] { e->cdpCheckSumCalculation(); }).detach();
  };
  env.postNotification = [](const std::string& name, const Value& info) {
    if (auto* c = controller()) c->seams().remoteManagement->postNotification(name, info);
  };
  env.daemonTrace = traceTo(platform::TraceKind::Daemon);
  env.dedupTrace = traceTo(platform::TraceKind::Dedup);
  return std::make_shared<LegacyRunner>(registry, std::move(env));
}

std::shared_ptr<AccountHelpers> makeAccountHelpers(UserDS& registry, std::shared_ptr<LegacyRunner> runner) {
  AccountHelpers::Environment env;
  env.homeDirProfile = homes;
  env.sendToApplication = toApplication;
  env.proxySettingsPath = [] {
    auto* c = controller();
    return c ? c->pathForApplicationFile(97) : std::string();
  };
  env.rootDeviceInfoPath = [] {
    auto* c = controller();
    return c ? c->pathForApplicationFile(117) : std::string();
  };
  env.checkForBackup = [runner](const Value& request) { runner->checkForBackup(request); };
  env.currentOnlineBackup = [](const std::string& user, const std::string& profile) {
    return operations::NuberoCoreOperationsCoordinator::sharedCoordinator().currentOperationDetailsForUser(user, 0,
                                                                                                           profile);
  };
  env.cdpChangesWaiting = [&registry](const std::string& user, const std::string& profile, const std::string& type) {
    auto db = database(registry, user, profile);
    return db && db->checkCDPChangesAvailablity(profile, type);
  };
  env.startCDPBackup = [] {
    auto* c = controller();
    auto cdp = c ? std::dynamic_pointer_cast<watch::NuberoQarnCDPBackupController>(c->qarnCDPBackupController()) : nullptr;
    return cdp && cdp->startCDPBackup({});
  };
  env.resetBackupStatusForAllFiles = [&registry](const std::string& user, const std::string& profile) {
    if (auto db = database(registry, user, profile)) db->resetBackupStatusForAllFilesInHvfileForProfile(profile, "Online");
  };
  // Archive cleanup runs come with the cleanup subsystem.
  env.performArchiveCleanup = [](const std::string&, const std::string&, const std::optional<Value>&) {
    daemonseams::unavailable("ArchiveCleanup", "performCleanupForArchiveCleanup");
  };
  env.completeArchiveCleanupForFile = [](const std::string&, const std::string&, const std::optional<std::string>&) {
    daemonseams::unavailable("ArchiveCleanup", "completeCleanupOperationForFilePath");
  };
  env.profilesForUser = [&registry](const std::string& user) {
    const std::set<std::string> profiles = registry.profilesForUser(user);
    return std::vector<std::string>(profiles.begin(), profiles.end());
  };
  env.daemonTrace = traceTo(platform::TraceKind::Daemon);
  env.dedupTrace = traceTo(platform::TraceKind::Dedup);
  env.remoteTrace = traceTo(platform::TraceKind::Remote);
  return std::make_shared<AccountHelpers>(registry, std::move(env));
}

}  // namespace

void daemonservices::registerControllerServices(UserDS& registry, DaemonSeams& seams) {
  auto runner = makeLegacyRunner(registry);
  seams.legacyRunner = runner;
  seams.accountHelpers = makeAccountHelpers(registry, runner);
  daemonservices::noteRegistered("older-style jobs and the account helpers");
}
