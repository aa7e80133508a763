/*
 * Fits the job runner into the daemon. Registration fills the runner's environment with callbacks
 * into the registry, the daemon controller and the file index, then wraps the runner in a seam
 * around the one already there. If a socket path is configured, it also starts the scripting
 * entry, which takes cancel, progress and error-report requests. The index callbacks share one
 * RunnerFileIndex: a job has to be announced through fileIndexJobStarted before its records
 * arrive, since they go to the commit of the latest job announced.
 */
#include <pwd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "apps/PlomarDaemon/DaemonServices.h"
#include "backup/DedupFileEnumeration.h"
#include "backupset_db/DataBaseController.h"
#include "daemon/NuberoDaemonController.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/accounts/UserDS.h"
#include "foundation/utility/HVUtility.h"
#include "index_db/FileIndexFiles.h"
#include "index_db/LegacyIndexRecordCommit.h"
#include "legacy/core/LegacyRunnerSeam.h"
#include "legacy/core/NuberoJobRunner.h"
#include "legacy/core/ScriptingEntry.h"
#include "platform/AccountRights.h"
#include "platform/Dispatch.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "remote/session/ConnectedChannels.h"
#include "remote/dashboard/RemoteDashboardLogs.h"

namespace {

// Looked up again at each call instead of being captured, so the callbacks below can be built
// before the controller exists. Callers must test for null.
NuberoDaemonController* controller() { return NuberoDaemonController::sharedController(); }

// The scripting entry lives as long as the program.
std::unique_ptr<legacy::ScriptingEntry>& scriptingEntry() {
  static std::unique_ptr<legacy::ScriptingEntry> entry;
  return entry;
}

// The file index of the runner's backups: the record commit of the running job (the runner runs
// one job at a time). A job's background update holds its own commit, so it still serves that job
// after the next one started.
class RunnerFileIndex {
 public:
  explicit RunnerFileIndex(UserDS& registry) : registry_(registry) {}

  void started(const legacy::NuberoJobRunner::Environment::FileIndexJob& j) {
    // The commit keeps the registry's address, so the registry must outlive it, including a commit
    // still held by a background update.
    auto commit = std::make_shared<LegacyIndexRecordCommit>(&registry_);
    LegacyIndexRecordCommit::Job job;
    job.user = j.user;
    job.profile = j.profile;
    job.isLocalBackup = j.isLocalBackup;
    job.isDedup = registry_.isDedupServerForUserName(j.user);
    job.isCDP = j.isCDP;
    // A local backup's records wait while its drive is not mounted.
    job.destination = job.volumePath = j.drive;
    job.machineFolder = j.machineFolder;
    // The job is set before the commit is published below, so another thread calling current()
    // cannot pick up a commit without its job.
    commit->setJob(std::move(job));
    {
      // The lock covers only the pointer swap; the details file is written after it is released,
      // so record callbacks do not wait for file work.
      std::lock_guard lock(mutex_);
      current_ = std::move(commit);
    }
    writeJobDetails(j);
  }
  // Returns a copy of the pointer, so the caller works on the commit without the lock and keeps it
  // alive meanwhile. It is null until the first job has started.
  std::shared_ptr<LegacyIndexRecordCommit> current() {
    std::lock_guard lock(mutex_);
    return current_;
  }

  // What the index's update after the job reads of it: when it ran, its computer folder, and that
  // a scheduled backup ran, so that an account with automatic sync gets its sync. An account with
  // no details file has no index yet: nothing is written.
  static void writeJobDetails(const legacy::NuberoJobRunner::Environment::FileIndexJob& j) {
    // Drops the first character: "/Office" gives "Office", while "/" and an empty folder both give
    // an empty name, meaning no computer folder.
    const std::string name = j.machineFolder.size() > 1 ? j.machineFolder.substr(1) : std::string();
    const bool autosync = fileindex::isAutosyncEnabledForUser(j.user, j.profileHome);
    FileIndexDetailsFile::forUser(j.user).update(
        [&](platform::Value& d) {
          d.set(fileindex::kBackupTimestamp, dateDescription());
          d.set(fileindex::kMultiplePCEnabled, !name.empty());
          // A name left by an earlier job is not erased when this one has no folder; the flag set
          // just before is what tells the two cases apart.
          if (!name.empty()) d.set(fileindex::kMultiplePCName, name);
          d.set(fileindex::kIsScheduleBackupRun, true);
          d.set(fileindex::kAutosyncEnabled, autosync);
        },
        false);
  }

  // The date's own text form, as the index's other writers give it.
  static std::string dateDescription() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // The text has 25 characters, which with the closing zero fits the 40 bytes. The fixed +0000
    // is right only because the time was broken down as UTC above.
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
  }

 private:
  UserDS& registry_;
  // Guards current_ alone; the commits themselves are used outside it.
  std::mutex mutex_;
  std::shared_ptr<LegacyIndexRecordCommit> current_;
};

}  // namespace

void daemonservices::registerLegacyRunner(UserDS& registry, DaemonSeams& seams) {
  legacy::NuberoJobRunner::Environment env;
  env.sendToMonitors = [](const platform::Value& m, long tag, const std::optional<std::string>& profile) {
    if (auto* c = controller()) c->sendData(m, tag, profile);
  };
  env.sendToAccountMonitors = [&registry](const platform::Value& m, long tag, const std::string& profile,
                                          const std::string& user) { registry.sendToAccountMonitors(m, tag, profile, user); };
  env.sendToApplications = [](const platform::Value& m, long tag, const std::string& user) {
    // The same send as to the monitors, but addressed by user, with the profile left open.
    if (auto* c = controller()) c->sendData(m, tag, std::nullopt, user);
  };
  env.setRunning = [](bool running) {
    if (auto* c = controller()) c->setMIsRunning(running);
  };
  env.publish = [](const legacy::RunnerJobState& s) {
    auto* c = controller();
    if (!c) return;
    // Starts from the controller's present state and overwrites only the fields the runner knows,
    // so the others keep their values when the whole state is written back.
    NuberoDaemonController::LegacyScheduleState l = c->legacyScheduleState();
    l.mISScheduleBackup = s.mISScheduleBackup;
    l.isPause = s.isPause;
    l.isRestore = s.isRestore;
    l.mIsBackupCancel = s.mIsBackupCancel;
    l.mFailureCount = s.mFailureCount;
    l.mFilesEnumerationDone = s.mFilesEnumerationDone;
    l.ScheduleOpType = s.ScheduleOpType;
    l.CurrentSchedulerUser = s.CurrentSchedulerUser;
    l.mSessionFilePath = s.mSessionFilePath;
    l.mTotalFileCount = s.mTotalFileCount;
    l.serviceUser = s.gNuberoUserName;
    c->setLegacyScheduleState(l);
  };
  env.consoleUser = [] {
    auto* c = controller();
    return c ? c->currentUserName() : std::nullopt;
  };
  env.typeOfUser = [&registry](const std::string& user) { return registry.typeOfUser(user); };
  env.isDedupServer = [&registry](const std::string& user) { return registry.isDedupServerForUserName(user); };
  env.dedupStatusAllows = [] {
    auto* c = controller();
    // Without a controller the answer is yes, so a missing controller does not hold back a job on
    // this account.
    return !c || c->checkDedupStatusFromPlist();
  };
  // Protection changes the online walk parked while the scheduled job ran are applied now.
  env.performCDPWorkAfterBackup = [&registry](const std::string& user, const std::string& profile) {
    auto e = std::dynamic_pointer_cast<DedupFileEnumeration>(
        registry.getEnumerationControllerForProfile(profile, user, "Online"));
    if (!e) return;
    // Runs on its own thread so that the runner does not wait for the parked changes. The captured
    // pointer keeps the enumeration alive until the work ends.
    std::thread([e] { e->performCDPOperationOnBackupOrEnumerationCompletion(); }).detach();
  };
  env.doesOperation = [&registry](const std::string& op, const std::string& user) { return registry.doesOperation(op, user); };
  env.qarnServerPort = [&registry](const std::string& profile) { return registry.getQarnSrvPort(profile); };
  // The job's own account's program: another account's program of that name says nothing of it.
  env.isApplicationRunning = [](const std::string& program, const std::string& profile) {
    const std::optional<platform::AccountRights> rights = platform::accountRightsOf(profile);
    // A profile that resolves to no machine account counts as not running the program.
    return rights && processIDsForUid(program, rights->uid) > 0;
  };
  env.updatescheduler = [&registry](const platform::Value& record) {
    auto* c = controller();
    // The channel is chosen by the record's own "Profile" entry. With no channel for it, or no
    // controller, the record is not sent.
    auto session = registry.connChannelForProfile(record["Profile"].asString());
    if (c && session) c->seams().remoteManagement->invokeConnectedChannels(session, record);
  };
  env.systemIdle = [] {
    auto* c = controller();
    return c && c->mIsSystemInIdleState();
  };
  env.checkLogin = true;
  env.daemonStartedRecently = [] {
    auto* c = controller();
    return c && c->isDaemonStartedWithin5mins();
  };
  env.backupSetDatabase = [&registry](const std::string& user, const std::string& profile) {
    return std::dynamic_pointer_cast<DataBaseController>(registry.dbControllerForUser(user, profile));
  };
  // Reads one value from the account's device file, afresh on each call. The user name becomes
  // part of the path, so a name that could not stand as a single path component is turned away
  // first. That case and an unreadable file both give an empty string.
  const auto deviceInfo = [](const std::string& user, const char* key) -> std::string {
    if (!platform::text::isSafePathComponent(user)) return {};
    const auto device =
        platform::plist::readFile(platform::text::standardizePath(platform::text::format(HVLocalizedString("DeviceInfoPath"), {user})));
    return device ? (*device)[key].toString() : std::string();
  };
  env.deviceId = [deviceInfo](const std::string& user) { return deviceInfo(user, "device_id"); };
  env.queueProgressItem = [&registry](const std::string& profile, const std::string& item, bool emptyFirst) {
    auto session = std::dynamic_pointer_cast<remote::ConnectedChannels>(registry.connChannelForProfile(profile));
    // False also when the profile has no channel or its channel is of another type, so the caller
    // can tell that the item was not queued.
    return session && remote::queueProgressItem(*session, item, emptyFirst);
  };
  env.privateKeyValueForUser = [](const std::string& user) -> std::optional<std::string> {
    auto* c = controller();
    return c ? c->privateKeyValueForUser(user) : std::nullopt;
  };
  env.serverRoot = [deviceInfo](const std::string& user) { return deviceInfo(user, "server_root"); };
  env.checksumState = [&registry](const std::string& user, const std::string& profile) {
    auto walk = registry.getEnumerationControllerForProfile(profile, user, "Online");
    if (!walk) return 0;
    // A walk in progress reports 1 whatever its checksum status says; only a walk at rest reports
    // that status. No walk at all gives 0.
    return walk->isEnumerationProgress() ? 1 : walk->checksumCreationStatus();
  };
  env.walkExcluded = [&registry](const std::string& user, const std::string& profile) {
    const auto walk = std::dynamic_pointer_cast<DedupFileEnumeration>(registry.getEnumerationControllerForProfile(profile, user, "Online"));
    return walk && walk->didExclude();
  };
  env.postNotification = [](const std::string& name, const platform::Value& info) {
    if (auto* c = controller()) c->seams().remoteManagement->postNotification(name, info);
  };
  env.lastActivity = [](const std::optional<std::string>& error, const std::string& user, const std::string& profile) {
    if (auto* c = controller()) c->seams().remoteManagement->sendLastActivityStatusNotification(error, user, profile);
  };
  // Shared by the five index callbacks below, which keep it alive as long as the runner's
  // environment holds them.
  auto index = std::make_shared<RunnerFileIndex>(registry);
  env.fileIndexJobStarted = [index](const legacy::NuberoJobRunner::Environment::FileIndexJob& job) { index->started(job); };
  env.insertRecord = [index](const std::optional<platform::Value>& record, int engine, bool flush) {
    // A record that arrives before the first job was announced has no commit to go to and is
    // dropped.
    if (auto commit = index->current()) commit->insertRecord(record, engine, flush);
  };
  env.insertRecordInLocalDB = [index](const std::optional<platform::Value>& record, int engine, bool flush) {
    if (auto commit = index->current()) commit->insertRecordinLocalDB(record, engine, flush);
  };
  env.addBackedUpFile = [index](const std::string& path) {
    if (auto commit = index->current()) commit->addBackedUpFile(path);
  };
  env.backedUpPathsUpdate = [index](bool isCDP) -> std::function<void()> {
    // The commit is picked when the update is asked for, not when it runs. If job 1 asks, job 2
    // starts, and the update runs after that, it still writes job 1's records.
    std::shared_ptr<LegacyIndexRecordCommit> job = index->current();
    // An empty function is returned when there is no job, so the caller has to test it before
    // calling.
    if (!job) return nullptr;
    return [job, isCDP] {
      job->updateDBinBackGround();
      job->updateDataIntoMainDBIsCDP(isCDP);
    };
  };
  // The same request the daemon's other backups make: the file-index cycle takes it up.
  env.notifyDaemonWithOpCode = [](const std::string& opCode, const std::string& user, const std::string& profile) {
    if (auto* c = controller()) c->seams().indexDatabases->notifyDaemonWithOpCode(opCode, std::nullopt, user, profile);
  };
  // The job's set sizes: the controller's foreground calculator, asked and stopped off the
  // runner's strand (either may wait for an earlier run to end), in the order the jobs asked.
  auto sizeRuns = std::make_shared<platform::ThreadQueue>("jobSizeRuns");
  env.calculateSizeForFilePaths = [sizeRuns](legacy::NuberoJobRunner::Environment::SizeRun run) {
    // The lambda is mutable because the paths and callbacks are moved out of the captured run,
    // which sets the controller's job up without copying them. The controller is looked up when
    // the queue reaches the run.
    sizeRuns->async([run = std::move(run)]() mutable {
      auto* c = controller();
      if (!c) return;
      NuberoDaemonController::JobSizeRun job;
      job.paths = std::move(run.paths);
      job.isLocalBackup = run.isLocalBackup;
      job.isFat32 = run.isFat32;
      job.user = std::move(run.user);
      job.profile = std::move(run.profile);
      job.result = std::move(run.result);
      job.finished = std::move(run.finished);
      c->calculateSizeForJob(std::move(job));
    });
  };
  env.stopSizeCalculation = [sizeRuns] {
    // Stopping uses the same queue as starting, which keeps the order: a stop asked between jobs A
    // and B takes effect after A's request was handed over and before B's, so it cannot hit B.
    sizeRuns->async([] {
      if (auto* c = controller()) c->stopJobSizeCalculation();
    });
  };
  env.updateBackupSetSizeDetails = [](bool online, const std::string& user, const std::string& profile,
                                      const platform::Value& details) {
    if (auto* c = controller())
      c->seams().remoteManagement->updateBackupSetSizeDetailsForBackupType(online, user, profile, details, true);
  };
  // The account's thumbnail queue, the one its interactive backups feed.
  env.thumbnails = [&registry](const ClientUser& account) { return registry.thumbnailCtrlForUser(account); };
  // Text that is not a number reads as 0, and then the runner's own interval stays. "30" gives 30
  // seconds; zero and negative values are ignored.
  const long seconds = std::atol(HVLocalizedString("InDaemonLauncherSeconds").c_str());
  if (seconds > 0) env.launcherInterval = std::chrono::seconds(seconds);
  // Only the exact text YES turns the launcher on. The runner is built in either case; the flag
  // goes to the seam and selects the wording of the closing note.
  const bool launch = HVLocalizedString("InDaemonJobRunner") == "YES";
  // The environment is moved into the runner, so callbacks must be set before this line.
  auto runner = std::make_shared<legacy::NuberoJobRunner>(std::move(env));
  // The earlier seam is read before the assignment, so the new one receives it and wraps it.
  seams.legacyRunner = std::make_shared<legacy::LegacyRunnerSeam>(runner, seams.legacyRunner, launch);

  const std::string socket = platform::text::standardizePath(HVLocalizedString("ScriptingSocketPath"));
  // Only an absolute path starts the scripting entry; an empty or relative setting leaves it off.
  if (!socket.empty() && socket[0] == '/') {
    legacy::ScriptingEntry::Handlers handlers;
    handlers.cancelBackupProcess = [] {
      if (auto* c = controller()) c->handleCancelBackupCommand();
    };
    handlers.showProgress = [] {
      if (auto* c = controller()) c->handleShowProgressCommand();
    };
    // The backup-failure window's error report, from the monitor that shows the window.
    handlers.errorReport = [weak = std::weak_ptr<legacy::NuberoJobRunner>(runner)](uid_t uid, const std::string& body) -> std::string {
      // The entry lives until the program ends, so it holds the runner weakly and does not prolong
      // its life. Once the runner is gone, a report is refused, as is a body that is not a JSON
      // dictionary.
      const std::shared_ptr<legacy::NuberoJobRunner> runner = weak.lock();
      const std::optional<platform::Value> fields = platform::json::parse(body);
      if (!runner || !fields || !fields->isDictionary()) return "refused";
      std::optional<std::string> account;
      // Root's report goes on with no account name. Another caller is named from its uid, not from
      // the body, so a report cannot claim to come from someone else.
      if (uid != 0) {
        passwd entry{}, *found = nullptr;
        char buffer[4096];
        // The call returns 0 with a null result when the uid has no entry, so both are tested. The
        // name is copied out below because it points into the buffer, which ends with this block.
        if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || !found) return "refused";
        account = found->pw_name;
      }
      // A missing field, or one that is not a string, becomes an empty string: a phone given as
      // the number 5 is passed on as "".
      const auto field = [&](const char* key) { return (*fields)[key].isString() ? (*fields)[key].asString() : std::string(); };
      const std::string alert = runner->sendErrorReport(field("email"), field("phone"), field("ticket"), field("msg"), account);
      // An empty alert means success and is answered with "sent"; otherwise the alert text itself
      // is the reply.
      return alert.empty() ? "sent" : alert;
    };
    scriptingEntry() = std::make_unique<legacy::ScriptingEntry>(socket, std::move(handlers));
    // An entry that cannot start is removed again, and the daemon carries on without it.
    if (!scriptingEntry()->start()) scriptingEntry().reset();
  }
  daemonservices::noteRegistered(launch ? "the in-daemon job runner with its launcher, and the scripting entry"
                                        : "the in-daemon job runner, and the scripting entry");
}
