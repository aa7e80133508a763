#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "backup/DedupFileEnumeration.h"
#include "backupset_db/DataBaseController.h"
#include "daemon/AccountHelpers.h"
#include "daemon/FileIndexPathForms.h"
#include "daemon/LegacyRunner.h"
#include "daemon/PeriodicCheck.h"
#include "daemon/ServerIndexDownloads.h"
#include "engine/DedupRecords.h"
#include "engine/EngineSecretFiles.h"
#include "engine/HVSYNCParser.h"
#include "engine/NBCommandExcecuter.h"
#include "foundation/accounts/DesktopAccountFolder.h"
#include "foundation/http/ProxyController.h"
#include "index_db/LegacyIndexRecordCommit.h"
#include "index_db/NBServerDatabaseDownloader.h"
#include "foundation/settings/DeploymentSettings.h"
#include "foundation/http/DomainResponseHandler.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/URLConnection.h"
#include "operations/OperationEntry.h"
#include "platform/Dispatch.h"
#include "platform/HostPaths.h"
#include "platform/SafeFile.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "qarn/manager/QarnOperationManager.h"
#include "qarn/controllers/VersionRestoreController.h"
#include "daemon/NuberoDaemonController.h"
#include "foundation/accounts/UserDS.h"
#include "operations/NuberoCoreOperationsCoordinator.h"
#include "operations/OlderStyleJobControllers.h"
#include "platform/Trace.h"
#include "qarn/search/QarnFolderSizeController.h"
#include "qarn/controllers/QarnOlderStyleJobs.h"
#include "qarn/search/QarnListingController.h"
#include "qarn/controllers/RestoreOperationController.h"
#include "watch/NuberoQarnCDPBackupController.h"
#include "remote/session/ConnectedChannels.h"
#include "remote/dashboard/RemoteDashboardLogs.h"

namespace {

using platform::Value;

NuberoDaemonController* controller() { return NuberoDaemonController::sharedController(); }

// Profile -> home folder, as the services below look homes up.
std::map<std::string, std::string> homes() { return daemonservices::homesByProfile(); }

void toApplication(const Value& m, long tag, const std::string& profile, const std::string& user) {
  // No profile: every application of the user.
  if (auto* c = controller()) {
    c->sendTCPToClientSpecifiedProfileWithData(m, tag, profile.empty() ? std::nullopt : std::optional(profile), user);
  }
}

std::function<void(const std::string&)> traceTo(platform::TraceKind kind) {
  return [kind](const std::string& line) { platform::trace(kind, line); };
}

std::shared_ptr<DataBaseController> database(UserDS& registry, const std::string& user, const std::string& profile) {
  return std::dynamic_pointer_cast<DataBaseController>(registry.dbControllerForUser(user, profile));
}

// The record commits of the running older-style backups, one per job, so that two accounts'
// backups never share pending lists or journals.
class LegacyIndexCommits {
 public:
  explicit LegacyIndexCommits(UserDS& registry) : registry_(registry) {}

  void started(const OlderStyleJobSetup& s) {
    // A local backup's files reach the destination index through the backup's own destination
    // index manager; a second row for each would come in another path form.
    if (s.isLocalBackup()) return;
    auto commit = std::make_shared<LegacyIndexRecordCommit>(&registry_);
    LegacyIndexRecordCommit::Job job;
    job.user = s.user;
    job.profile = s.profile;
    job.isDedup = registry_.isDedupServerForUserName(s.user);
    job.firstEngine = 1;
    fileindexpaths::Context paths;
    paths.jobUser = s.user;
    paths.indexUser = s.user;
    job.windowsPath = [paths](const std::string& path) {
      return fileindexpaths::ldbWindowsPathWithString(paths, path, true);
    };
    commit->setJob(std::move(job));
    std::lock_guard lock(mutex_);
    commits_[key(s)] = std::move(commit);
  }
  void record(const OlderStyleJobSetup& s, const std::optional<Value>& record, int engine, bool flush) {
    std::shared_ptr<LegacyIndexRecordCommit> commit = find(s);
    if (!commit) return;
    // The job's first engine keeps list 1; any other engine list 2.
    commit->insertRecord(record, engine == 1 ? 1 : 2, flush);
  }
  void ended(const OlderStyleJobSetup& s) {
    std::lock_guard lock(mutex_);
    commits_.erase(key(s));
  }

 private:
  static std::string key(const OlderStyleJobSetup& s) { return s.user + "\n" + s.jobType; }
  std::shared_ptr<LegacyIndexRecordCommit> find(const OlderStyleJobSetup& s) {
    std::lock_guard lock(mutex_);
    auto it = commits_.find(key(s));
    return it == commits_.end() ? nullptr : it->second;
  }
  UserDS& registry_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<LegacyIndexRecordCommit>> commits_;
};

// The dashboard's progress channels of a profile. Without a remote session of the profile there
// is no channel to queue on; the channels themselves come with remote management.
std::function<bool(const std::string&, const std::string&, bool)> dashboardProgressQueue(UserDS& registry) {
  return [&registry](const std::string& profile, const std::string& item, bool emptyFirst) {
    auto session = std::dynamic_pointer_cast<remote::ConnectedChannels>(registry.connChannelForProfile(profile));
    return session && remote::queueProgressItem(*session, item, emptyFirst);
  };
}

std::shared_ptr<LegacyRunner> makeLegacyRunner(UserDS& registry) {
  LegacyRunner::Environment env;
  auto commits = std::make_shared<LegacyIndexCommits>(registry);
  env.fileIndexJobStarted = [commits](const OlderStyleJobSetup& s) { commits->started(s); };
  env.commitFileIndexRecord = [commits](const OlderStyleJobSetup& s, const std::optional<Value>& record, int engine,
                                        bool flush) { commits->record(s, record, engine, flush); };
  env.fileIndexJobEnded = [commits](const OlderStyleJobSetup& s) { commits->ended(s); };
  qarn::registerVersionRestoreJob();
  // Qarn front controllers where one is registered for the job type; the operation controllers
  // otherwise.
  env.makeJob = [](const OlderStyleJobSetup& s, std::function<void()> finished) -> std::shared_ptr<OlderStyleJob> {
    if (auto job = qarn::makeQarnJob(s, finished)) return job;
    return operations::makeOlderStyleJob(s, std::move(finished));
  };
  qarn::QarnJobServices services;
  // An empty profile names every application of the user.
  services.sendToApplication = [](const Value& m, long tag, const std::string& profile, const std::string& user) {
    if (auto* c = controller())
      c->sendTCPToClientSpecifiedProfileWithData(m, tag, profile.empty() ? std::nullopt : std::optional(profile), user);
  };
  services.sendToUser = env.sendToUser = [](const Value& m, long tag, const std::string& user) {
    if (auto* c = controller()) c->sendData(m, tag, std::nullopt, user);
  };
  services.homeOfProfile = [](const std::string& profile) {
    const auto all = homes();
    auto it = all.find(profile);
    return it == all.end() ? std::string() : it->second;
  };
  services.postNotification = [](const std::string& name, const Value& info) {
    if (auto* c = controller()) c->seams().remoteManagement->postNotification(name, info);
  };
  services.notifyDaemonWithOpCode = [](const std::string& opCode, const std::vector<std::string>& set,
                                        const std::string& user, const std::string& profile) {
    if (auto* c = controller()) c->seams().indexDatabases->notifyDaemonWithOpCode(opCode, set, user, profile);
  };
  services.daemonTrace = traceTo(platform::TraceKind::Daemon);
  qarn::setQarnJobServices(std::move(services));
  qarn::registerRestoreOperationJobs();
  env.homeDirProfile = homes;
  env.sendToApplication = toApplication;
  env.signedInAccount = [] {
    auto* c = controller();
    return c ? c->currentnuberoUserName() : std::string();
  };
  env.legacyState = [] {
    LegacyRunner::LegacyJobState s;
    if (auto* c = controller()) {
      const NuberoDaemonController::LegacyScheduleState l = c->legacyScheduleState();
      s.mISScheduleBackup = l.mISScheduleBackup;
      s.isPause = l.isPause;
      s.isRetry = l.isRetry;
      s.progressStarted = l.progressStarted;
      s.isLessThan3MBBackupStartedSchB = l.isLessThan3MBBackupStartedSchB;
      s.isRestore = l.isRestore;
      s.mIsBackupCancel = l.mIsBackupCancel;
      s.mFailureCount = l.mFailureCount;
      s.ScheduleOpType = l.ScheduleOpType;
      s.CurrentSchedulerUser = c->mIsRunning() ? l.CurrentSchedulerUser : std::string();
      s.scPausestatedata = l.scPausestatedata;
      s.isCDPBackupRunning = c->mISCDPBackupRunning();
    }
    return s;
  };
  env.resendScheduleProgress = [] {
    if (auto* c = controller()) c->setShouldSendScheduleProgress(true);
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
  // Protection changes the online walk parked while the backup ran are applied now.
  env.performCDPWorkAfterBackup = [&registry](const std::string& user, const std::string& profile) {
    auto e = std::dynamic_pointer_cast<DedupFileEnumeration>(
        registry.getEnumerationControllerForProfile(profile, user, "Online"));
    if (!e) return;
    std::thread([e] { e->performCDPOperationOnBackupOrEnumerationCompletion(); }).detach();
  };
  env.queueProgressItem = dashboardProgressQueue(registry);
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
  // Archive cleanup runs come from the cleanup flows (RegisterCleanup.cpp).
  env.performArchiveCleanup = [&registry](const std::string& user, const std::string& profile,
                                          const std::optional<Value>& selection) {
    daemonservices::performArchiveCleanup(registry, user, profile, selection);
  };
  env.completeArchiveCleanupForFile = [&registry](const std::string& user, const std::string& profile,
                                                  const std::optional<std::string>& file) {
    daemonservices::completeArchiveCleanup(registry, user, profile, file);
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

// One synchronous request with its retry request and the daemon's proxy credentials.
std::optional<std::string> send(const URLRequest& request, const std::shared_ptr<AccountHelpers>& helpers) {
  URLConnection connection(request);
  std::string user, password;
  if (helpers->isProxyEnabled(&user, &password)) connection.SetUserName(user, password);
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  std::optional<std::string> body = connection.sendSynchronousRequest(request, &response, &error);
  if (error) return std::nullopt;
  return body;
}

// The folder-size answers go to the periodic check; a failed query is ignored.
class FolderSizeAnswers : public QarnFolderSizeControllerDelegateProtocol {
 public:
  void FolderSizeCalculationDidFinishSuccessfully(QarnFolderSizeController& query, const Value& output) override {
    if (std::shared_ptr<PeriodicCheck> check = check_.lock())
      check->FolderSizeCalculationDidFinishSuccessfully(query.userName(), query.profileName(), output);
  }
  void answerTo(const std::shared_ptr<PeriodicCheck>& check) { check_ = check; }

 private:
  std::weak_ptr<PeriodicCheck> check_;
};

std::shared_ptr<PeriodicCheck> makePeriodicCheck(UserDS& registry, const DaemonSeams& seams,
                                                 std::shared_ptr<AccountHelpers> helpers) {
  PeriodicCheck::Environment env;
  env.applicationRoot = [] {
    auto* c = controller();
    return c ? c->pathForApplicationFile(2) : std::string();
  };
  env.readAccountMarker = [](const std::string& account, const std::string& name) {
    return DesktopAccountFolder::read(account, name, platform::safefile::kPropertyListMaxBytes);
  };
  env.writeAccountMarker = [](const std::string& account, const std::string& name, const std::string& bytes) {
    return DesktopAccountFolder::write(account, name, bytes);
  };
  env.removeAccountMarker = [](const std::string& account, const std::string& name) {
    return DesktopAccountFolder::remove(account, name);
  };
  env.bundleResource = [](const std::string& name) { return platform::hostpaths::bundleResourcesDir() + "/" + name; };
  env.processNames = [] { return HVUtility::getBSDProcessList(); };
  env.homeDirProfile = homes;
  env.consoleUser = []() -> std::optional<std::string> {
    auto* c = controller();
    return c ? c->presentConsoleUser() : std::nullopt;
  };
  auto entry = std::dynamic_pointer_cast<operations::OperationEntry>(seams.operationEntry);
  env.backupRestoreRunning = [entry, &registry](const std::string& user, const std::string& profile) {
    return (entry && entry->doesBackupRestoreOperationExistForUser(user, profile)) ||
           !registry.operationsRunningForUser(user).empty();
  };
  env.fetchSetupName = [helpers](const std::string& app) -> std::optional<std::string> {
    if (!DomainResponseHandler::isValidResponse()) {
      platform::trace(platform::TraceKind::Daemon, "Proxy Failure:check for update setupname fetch failed");
      return std::nullopt;
    }
    const std::string script = HVLocalizedString("UserDetailsWebHost") + "/nubero/app/getAppVersionAndSetup?appname=";
    URLRequest request(script + app + "forMac");
    request.setValue(HVUtility::getUserAgent(), "User-Agent");
    URLRequest retry(script + HVLocalizedString("checkForLatestVersion"));
    retry.setValue(HVUtility::getUserAgent(), "User-Agent");
    URLConnection connection(retry);
    std::string user, password;
    if (helpers->isProxyEnabled(&user, &password)) connection.SetUserName(user, password);
    std::optional<URLResponse> response;
    std::optional<URLError> error;
    std::optional<std::string> body = connection.sendSynchronousRequest(request, &response, &error);
    std::optional<Value> reply = body ? platform::json::parse(*body) : std::nullopt;
    if (!reply || !(*reply)["setupname"].isString()) return std::nullopt;
    return (*reply)["setupname"].asString();
  };
  env.downloadSetup = [](const std::string& name) -> std::optional<std::string> {
    std::string reason;
    std::optional<std::string> bytes = PeriodicCheck::fetchOverHTTPS(
        HVLocalizedString("UserDetailsWebHost") + "/downloads/" + NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(name), 512u << 20, &reason);
    if (!bytes) platform::trace(platform::TraceKind::Daemon, "Update download failed: " + reason);
    return bytes;
  };
  env.setupDigests = [] {
    std::vector<std::string> digests;
    const Value v = DeploymentSettings::value("UpdateSetupSHA256");
    if (v.isString() && !v.asString().empty()) digests.push_back(v.asString());
    for (const Value& d : v.asArray())
      if (d.isString() && !d.asString().empty()) digests.push_back(d.asString());
    return digests;
  };
  env.sendToConsoleMonitor = [](const Value& m) {
    if (auto* c = controller()) c->sendData(m, 1, c->presentConsoleUser().value_or(""));
  };
  env.launch = [](const std::string& exe, const std::vector<std::string>& args) {
    platform::ProcessOptions o;
    o.executable = exe;
    o.arguments = args;
    o.standardOutput = platform::ProcessOutput::null();
    o.standardError = platform::ProcessOutput::null();
    return platform::Process::spawn(o) != nullptr;  // not waited for
  };
  env.installerDigests = [] {
    std::vector<std::string> digests;
    const Value v = DeploymentSettings::value("UpdateInstallerSHA256");
    if (v.isString() && !v.asString().empty()) digests.push_back(v.asString());
    for (const Value& d : v.asArray())
      if (d.isString() && !d.asString().empty()) digests.push_back(d.asString());
    return digests;
  };
  env.privateFolder = [] {
    return platform::text::deletingLastPathComponent(platform::text::standardizePath(HVLocalizedString("CurrentJobs"))) +
           "/update-installer";
  };
  env.scheduleSetUserData = [](const Value& details) {
    platform::after(std::chrono::seconds(30), platform::mainQueue(), [details] {
      if (auto* c = controller()) c->setUserData(details);
    });
  };
  env.hasCurrentAccount = [] {
    auto* c = controller();
    return !c || (!c->currentnuberoUserName().empty() && !c->currenthalvernUserName().empty());
  };
  env.checkDedupStatus = [] {
    auto* c = controller();
    return c && c->checkDedupStatusFromPlist();
  };
  env.checkForEnumeration = [] {
    if (auto* c = controller()) c->seams().enumeration->checkForEnumeration();
  };
  env.checkKillForUninstall = [] {
    if (auto* c = controller()) c->checkKillForUninstall();
  };
  env.typeOfUser = [&registry](const std::string& user) { return registry.typeOfUser(user); };
  auto answers = std::make_shared<FolderSizeAnswers>();
  env.startFolderSize = [answers](const std::string& location, const std::string& user, const std::string& profile,
                                  const std::string& executable) {
    auto query = std::make_shared<QarnFolderSizeController>();
    if (auto* c = controller()) query->setProxyObjectWithSettingsFile(c->pathForApplicationFile(97));
    query->setExecutorPath(executable);
    query->setFilePath("");
    query->setDelegate(answers);
    query->setUserName(user);
    query->setProfileName(profile);
    query->startLocalFolderSizeCalculation(location, user);
  };
  env.postLocalBackupInfo = [helpers](const std::string& body) {
    URLRequest request(HVLocalizedString("BackupSummaryWebHost") + "/cgi-bin/update_local_backup_info.cgi");
    request.HTTPMethod = "POST";
    request.HTTPBody = body;
    request.setValue(HVUtility::getUserAgent(), "User-Agent");
    request.setValue("application/x-www-form-urlencoded", "Content-Type");
    return send(request, helpers).has_value();
  };
  env.trace = traceTo(platform::TraceKind::Daemon);
  auto check = std::make_shared<PeriodicCheck>(std::move(env));
  answers->answerTo(check);
  return check;
}

// One mirror download of the index databases behind the controller's download queues.
class MirrorDownload : public ServerIndexDownload, public AccountDatabaseDownloadFailedProtocol {
 public:
  MirrorDownload(bool repository, const std::string& user, const std::string& profile,
                 std::function<void(const std::string&, const std::string&)> failed)
      : failed_(std::move(failed)) {
    if (repository) {
      downloader_ = std::make_unique<NBRepoServerDownloader>(user, profile, ServerIndexDownloader::Environment{});
    } else {
      downloader_ = std::make_unique<NBServerDatabaseDownloader>(user, profile, ServerIndexDownloader::Environment{});
      downloader_->setDelegate(this);
    }
  }
  void run() override { downloader_->main(); }
  void cancel() override { downloader_->cancel(); }
  void startAccountDBDownlaodInFailureForUser(const std::string& user, const std::string& profile) override {
    if (failed_) failed_(user, profile);
  }

 private:
  std::function<void(const std::string&, const std::string&)> failed_;
  std::unique_ptr<ServerIndexDownloader> downloader_;
};

// An engine index query: the secrets go into root-only files named by their options.
ServerIndexDownloads::EngineResult runIndexQuery(const ServerIndexDownloads::EngineRun& run) {
  std::string error;
  std::unique_ptr<EngineSecretFiles> secrets = EngineSecretFiles::create(&error);
  if (!secrets) {
    platform::trace(platform::TraceKind::Dedup, "Index check not run: " + error);
    return {};
  }
  std::vector<std::string> arguments;
  for (const std::string& a : run.arguments) {
    if (a == "--password-file=") arguments.push_back(secrets->passwordFileOption(run.password));
    else if (a == "--pvt-key=") arguments.push_back(secrets->privateKeyOption(run.privateKey));
    else arguments.push_back(a);
  }
  NBCommandExcecuter engine;
  engine.setCommandString(run.executable);
  engine.setCommandArguments(arguments);
  engine.setQarnServerIP(run.serverName);
  engine.setServerIP(run.serverIP);
  ServerIndexDownloads::EngineResult result;
  result.output = engine.excecute(&result.error);
  return result;
}

std::shared_ptr<ServerIndexDownloads> makeServerIndex(UserDS& registry) {
  ServerIndexDownloads::Environment env;
  env.makeDownload = [](bool repository, const std::string& user, const std::string& profile,
                        std::function<void(const std::string&, const std::string&)> failed) {
    return std::make_unique<MirrorDownload>(repository, user, profile, std::move(failed));
  };
  env.runEngine = runIndexQuery;
  env.lastRecreateTime = [](const std::string& line) -> std::optional<std::string> {
    DedupFileIndexData record;
    if (HVSYNCParser::ParseLineStr(line, record, 0) != HVSYNCParser::kParsed) return std::nullopt;
    return record.last_recreate_time().optional();
  };
  env.homeDirProfile = homes;
  env.signedInUser = [&registry](const std::string& profile) { return registry.userLoggedInProfile(profile); };
  env.rootDeviceInfoPath = [] {
    auto* c = controller();
    return c ? c->pathForApplicationFile(117) : std::string();
  };
  env.currentDeviceInfoPath = [] {
    auto* c = controller();
    return c ? c->pathForApplicationFile(116) : std::string();
  };
  env.proxyArgument = [] {
    auto* c = controller();
    return c ? ProxyController::initWithProxyDetailsFilePath(c->pathForApplicationFile(97)).proxyArgument()
             : std::string("--proxy=");
  };
  env.privateKeyValueForUser = [](const std::string& user) -> std::optional<std::string> {
    auto* c = controller();
    return c ? c->privateKeyValueForUser(user) : std::nullopt;
  };
  env.isAnyBackupRunning = [](const std::string& user, const std::string& profile) {
    return AccountHelpers::isAnyBackupRinning(user, profile);
  };
  env.enumerationNowFromSetting = [](const std::string& user, const std::string& profile) {
    if (auto* c = controller()) c->seams().enumeration->enumerationNowFromSetting(user, profile);
  };
  env.setIsDedupStateChanged = [](bool v) {
    if (auto* c = controller()) c->setIsDedupStateChanged(v);
  };
  env.setShouldUpdateUserType = [](bool v) {
    if (auto* c = controller()) c->setShouldUpdateUserType(v);
  };
  env.daemonTrace = traceTo(platform::TraceKind::Daemon);
  env.dedupTrace = traceTo(platform::TraceKind::Dedup);
  return std::make_shared<ServerIndexDownloads>(registry, std::move(env));
}

}  // namespace

void daemonservices::registerControllerServices(UserDS& registry, DaemonSeams& seams) {
  auto runner = makeLegacyRunner(registry);
  seams.legacyRunner = runner;
  QarnOperationManager::setProgressItemQueue(dashboardProgressQueue(registry));
  QarnOperationManager::setPreparingListStep(
      [weak = std::weak_ptr<LegacyRunner>(runner)](const Value& info, bool filesEnumerationDone) {
        auto r = weak.lock();
        return r && r->interactivePreparingList(info, filesEnumerationDone);
      });
  auto helpers = makeAccountHelpers(registry, runner);
  seams.accountHelpers = helpers;
  seams.periodicCheck = makePeriodicCheck(registry, seams, helpers);
  seams.serverIndex = makeServerIndex(registry);
  seams.folderListing = [](const FolderListingRequest& r) {
    return QarnListingController::answerDashboardRequest(r.profileName, r.userName, r.folder, r.pollingFlow,
                                                         QarnListingController::kDashboardWait);
  };
  daemonservices::noteRegistered("older-style jobs, the account helpers, the periodic check with the local-backup size query, the server index downloads and the dashboard's folder listings");
}
