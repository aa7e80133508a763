#include "legacy/NuberoJobRunner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>
#include <utility>

#include "daemon/AccountHelpers.h"
#include "daemon/NuberoDaemonController.h"
#include "engine/EngineSecretFiles.h"
#include "engine/FileTransferData.h"
#include "engine/HVSYNCParser.h"
#include "backup/WifiArchiveRoad.h"
#include "backup/WifiUploadQueue.h"
#include "engine/StunnelTunnel.h"
#include "foundation/HVLocalizedString.h"
#include "foundation/HVUtility.h"
#include "foundation/URLConnection.h"
#include "foundation/NSStringHalvernExtension.h"
#include "foundation/ProxyController.h"
#include "legacy/LegacyEngineArguments.h"
#include "legacy/LegacyScheduleRules.h"
#include "legacy/RunnerAccountScripts.h"
#include "legacy/RunnerFiles.h"
#include "legacy/RunnerInputLists.h"
#include "backup/NuberoOperationFileExcludeController.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/AccountRights.h"
#include "platform/FileIO.h"
#include "platform/Groups.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "schedule/SchedulesArchive.h"

namespace legacy {

using namespace runnerfiles;

using platform::Date;
using platform::Value;
namespace text = platform::text;
namespace fileio = platform::fileio;
namespace safefile = platform::safefile;

namespace {

constexpr const char* kVersionText = "0.1";

}  // namespace

// Hands an engine runner's callbacks to the strand, with the engine's number.
class NuberoJobRunner::EngineCallbacks : public NuberoProcessLibController {
 public:
  EngineCallbacks(NuberoJobRunner& runner, int engine) : runner_(runner), engine_(engine) {}
  void updateProgress(const std::string& text, NuberoProcessLib&) override {
    if (runner_.stopped_) return;
    runner_.strand_->async([this, text] { runner_.engineOutput(engine_, text); });
  }
  void getError(const std::string& text, NuberoProcessLib&) override {
    if (runner_.stopped_) return;
    runner_.strand_->async([this, text] { runner_.engineError(engine_, text); });
  }
  void processFinishedOfEngine(NuberoProcessLib&) override {
    if (runner_.stopped_) return;
    runner_.strand_->async([this] { runner_.engineFinished(engine_); });
  }

 private:
  NuberoJobRunner& runner_;
  int engine_;
};

NuberoJobRunner::NuberoJobRunner(Environment environment)
    : env_(std::move(environment)), strand_(std::make_unique<platform::ThreadQueue>("legacy.runner")) {
  for (int i = 0; i < 2; ++i) callbacks_[i] = std::make_unique<EngineCallbacks>(*this, i);
  mEngineOne = std::make_unique<NuberoProcessLib>(callbacks_[0].get());
  mEngineTwo = std::make_unique<NuberoProcessLib>(callbacks_[1].get());
}

NuberoJobRunner::~NuberoJobRunner() {
  stop();
  mEngineOne.reset();
  mEngineTwo.reset();
  if (!state_.jobFolder.empty()) removeEngineRunFolder(state_.jobFolder);
}

void NuberoJobRunner::startLauncher() {
  if (launcher_) return;
  launcher_ = platform::Timer::repeating(*strand_, env_.launcherInterval, [this] { pass(); });
}

void NuberoJobRunner::stop() {
  if (stopped_.exchange(true)) return;
  if (launcher_) launcher_->cancel();
  if (schedulerUpdate_) schedulerUpdate_->cancel();
  mEngineOne->stopProcess();
  mEngineTwo->stopProcess();
  writerStop_ = true;
  runOnStrand([this] { stopDatabaseUpload(); });
  runOnStrand([this] { stopRestoreSearch(); });
  tunnel_.reset();
  strand_->stop();
  if (writer_.joinable()) writer_.join();
  stopCDP();
}

void NuberoJobRunner::runOnStrand(const std::function<void()>& task) {
  if (strand_->isCurrent()) {
    task();
  } else {
    strand_->sync(task);
  }
}

Date NuberoJobRunner::now() const { return env_.now ? env_.now() : Date::now(); }

std::string NuberoJobRunner::keyPath(const std::string& key, const std::string& user) const {
  const std::string value = HVLocalizedString(key);
  if (value.empty() || value == key) return {};
  return text::standardizePath(NuberoDaemonController::formatWithHomeAndUser(value, std::nullopt, user));
}

std::string NuberoJobRunner::homeKeyPath(const std::string& key, const std::string& user) const {
  const std::string value = HVLocalizedString(key);
  if (value.empty() || value == key || state_.profileHome.empty()) return {};
  return text::standardizePath(NuberoDaemonController::formatWithHomeAndUser(value, state_.profileHome, user));
}

bool NuberoJobRunner::anyEngineRunning() const { return engineActive_[0].load() || engineActive_[1].load(); }

void NuberoJobRunner::publish() {
  if (env_.publish) env_.publish(state_);
}

RunnerJobState NuberoJobRunner::jobState() {
  RunnerJobState copy;
  runOnStrand([&] { copy = state_; });
  return copy;
}

bool NuberoJobRunner::isIdle() {
  bool idle = false;
  runOnStrand([&] { idle = !state_.mISScheduleBackup && !state_.mIsBackupRunning && !anyEngineRunning(); });
  return idle;
}

// ---- files of the engines and the monitors ----

bool NuberoJobRunner::writeCancelFlag(const std::string& path, bool raise) {
  if (path.empty()) return false;
  safefile::WriteOptions o;
  o.mode = 0644;
  o.makeFolders = true;
  return safefile::writeAtomically(path, raise ? "3" : "", o);
}

void NuberoJobRunner::startRSyncOperation() {
  writeCancelFlag(text::standardizePath(HVLocalizedString("RSyncCancelFilePath")), false);
}

void NuberoJobRunner::stopRSyncOperation() {
  writeCancelFlag(text::standardizePath(HVLocalizedString("RSyncCancelFilePath")), true);
}

std::pair<std::string, std::string> NuberoJobRunner::qarnBandwidthArguments(const std::string& pattern,
                                                                            const std::string& user) {
  const std::string path = text::standardizePath(text::format(pattern, {user}));
  return {"--bw-file=" + path, "--bw-file=" + text::deletingLastPathComponent(path) + "/NBThrottleB.txt"};
}

void NuberoJobRunner::writePauseFiles(bool pause) {
  if (state_.CurrentSchedulerUser.empty()) return;
  const std::string folder = text::deletingLastPathComponent(keyPath("BandwidthThrottleFilePathForQarn", state_.CurrentSchedulerUser));
  if (!folder.empty()) writeSharedFile(folder + "/pause.txt", pause ? "1" : "0");
}

void NuberoJobRunner::pauseResume(bool pause) {
  runOnStrand([&] {
    scheduleTrace("Reset Pause states");
    const std::string f1 = keyPath("BandwidthThrottleFilePathForQarn", state_.guserName);
    const std::string f2 = f1.empty() ? std::string() : text::deletingLastPathComponent(f1) + "/NBThrottleB.txt";
    if (pause) {
      if (state_.isPause) return;
      state_.isPause = true;
      pipelinePaused_ = true;
      writePauseFiles(true);
      state_.mCurrentThrottleValue = readText(f1);
      state_.savedThrottle = true;
      if (!f1.empty()) {
        writeSharedFile(f1, "-1");
        writeSharedFile(f2, "-1");
      }
      if (state_.pausedOnce && env_.sendToMonitors) {
        env_.sendToMonitors(Value::dictionary({{"type", "SetPauseState"}, {"data", ""}}), 7, std::nullopt);
      }
      state_.pausedOnce = true;
      state_.mPauseStarted = now();
    } else {
      const bool wasPaused = state_.isPause;
      state_.isPause = false;
      pipelinePaused_ = false;
      writePauseFiles(false);
      // A resume with no pause before it has no saved value to put back.
      if (state_.savedThrottle && !f1.empty()) {
        writeSharedFile(f1, state_.mCurrentThrottleValue);
        writeSharedFile(f2, state_.mCurrentThrottleValue);
      }
      if (state_.pausedOnce && wasPaused && env_.sendToMonitors) {
        env_.sendToMonitors(Value::dictionary({{"type", "SetResumeState"}, {"data", Value::dictionary({{"message", ""}})}}),
                            8, std::nullopt);
      }
      state_.pausedOnce = true;
      if (state_.mPauseStarted) {
        state_.mTotalPausedTime += now().secondsSince1970 - state_.mPauseStarted->secondsSince1970;
        state_.mPauseStarted.reset();
      }
    }
    publish();
  });
}

void NuberoJobRunner::bandwidthThrottleVaclueChange(const Value& value) {
  runOnStrand([&] {
    // The share is the account's setting, kept whether or not a job runs; the running job's
    // engines take it at once, and a paused job keeps "-1" and gets it at its resume.
    const Value& v = value.isDictionary() ? value["Bandwidthvalue"] : value;
    const long long share = v.isString() ? std::atoll(v.asString().c_str()) : v.asInt();
    const std::string number = std::to_string(share);
    if (!state_.mIsBackupRunning) {
      storeThrottlePreference(share);
      return;
    }
    if (state_.isPause) {
      state_.mCurrentThrottleValue = number;
      state_.savedThrottle = true;
      return;
    }
    storeThrottlePreference(share);
    const std::string f1 = keyPath("BandwidthThrottleFilePathForQarn", state_.guserName);
    if (f1.empty()) return;
    writeSharedFile(f1, number);
    writeSharedFile(text::deletingLastPathComponent(f1) + "/NBThrottleB.txt", number);
  });
}

void NuberoJobRunner::showProgress() {
  runOnStrand([&] {
    const std::string path = text::standardizePath(HVLocalizedString("DeamonPreferencePath"));
    Value prefs = readPlist(path);
    if (!prefs.isDictionary()) prefs = Value::dictionary();
    if (prefs["ShowProgressForScheduledJob"].asBool(false)) return;
    prefs.set("ShowProgressForScheduledJob", true);
    writePlist(path, prefs, 0644);
  });
}

void NuberoJobRunner::openLogfile() {
  runOnStrand([&] {
    if (state_.mSessionFilePath.empty() || state_.CurrentSchedulerUser.empty() || !env_.sendToMonitors) return;
    // The monitor's form: the word open, a blank and the target in double quotes.
    env_.sendToMonitors(Value::dictionary({{"type", "OpenWindowToViewFile"}, {"data", "open \"" + state_.mSessionFilePath + "\""}}), 6,
                        state_.CurrentSchedulerUser);
  });
}

void NuberoJobRunner::releaseRequiredDictionaryForBackup() {
  runOnStrand([&] {
    state_.pieces.clear();
    state_.skippedNames.clear();
    state_.mSelectedFilePaths.clear();
  });
}

void NuberoJobRunner::deleteProcessFilesForAllAccounts() {
  // Job folders (pieces, input lists, password and key files) a killed daemon left behind.
  const std::string pattern = HVLocalizedString("ScheduleBackupFolderPath");
  const std::string root = text::standardizePath(HVLocalizedString("ApplicationRootFolderPath"));
  if (pattern.empty() || root.empty() || root[0] != '/') return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    // Only the account folders themselves: an entry that is a link would take the removal elsewhere.
    struct stat st{};
    if (!text::isSafePathComponent(name) || ::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string folder = text::standardizePath(text::format(pattern, {name}));
    if (fileio::isDirectory(folder)) removeEngineRunFolder(folder);
  }
}

bool NuberoJobRunner::batteryAllowsStart(const Value& settings, const std::vector<platform::power::PowerSource>& sources,
                                         int frequency, int backupType) {
  if (settings["batteryButtonStatus"].asInt(0) != 1) return true;
  if (frequency != NuberoScheduleItem::kDaily && frequency != NuberoScheduleItem::kSelectedDays) return true;
  if (backupType != NuberoScheduleItem::kOnlineBackup && backupType != NuberoScheduleItem::kLocalBackup) return true;
  if (sources.empty()) return true;
  const std::int64_t wanted = settings["batteryPercent"].asInt(0);
  for (const platform::power::PowerSource& s : sources) {
    if (s.isCharged.value_or(false) || s.currentCapacity >= wanted) return true;
  }
  return false;
}

std::string NuberoJobRunner::listingRequestBody(const std::string& user, const std::string& password,
                                               const std::string& folder) {
  std::string path;
  for (char c : folder) path += c == '+' ? std::string("plus_encode_mac") : std::string(1, c);
  const auto escaped = [](const std::string& v) {
    return NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(v);
  };
  return "user=" + escaped(user) + "&passwd=" + escaped(password) + "&path=" + escaped(path);
}

std::optional<std::string> NuberoJobRunner::parseURL(const std::string& quotaHost, const std::string& user,
                                                     const std::string& password, const std::string& folder) {
  if (quotaHost.empty()) return std::nullopt;
  URLRequest request("https://" + quotaHost + "/cgi-bin/list_files_mac_new.cgi");
  request.HTTPMethod = "POST";
  request.timeoutInterval = 900;
  request.HTTPBody = listingRequestBody(user, password, folder);
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  URLConnection connection;
  std::optional<URLResponse> response;
  std::optional<URLError> error;
  std::optional<std::string> reply = connection.sendSynchronousRequest(request, &response, &error);
  if (!reply || !response || response->statusCode != 200) return std::nullopt;
  return reply;
}

std::string NuberoJobRunner::remoteListingRoot(const std::string& reply, const std::string& account,
                                               const std::string& statePath, const std::string& computerName) {
  const platform::Array entries =
      reply.size() > 20 ? HVUtility::collectServerFiles(reply, account) : platform::Array{};
  bool perMac = entries.empty();
  for (const Value& e : entries) perMac = perMac || text::endsWith(e["filePath"].asString(), "_MAC");
  Value state = readPlist(statePath);
  if (!state.isDictionary()) state = Value::dictionary();
  Value entry = state[account].isDictionary() ? state[account] : Value::dictionary();
  std::string destination = "/";
  if (perMac) {
    destination = AccountHelpers::getRemoteFolderName(computerName);
    entry.set("EnableMultipleMacBackupKey", "1");
    entry.set("MultipleMacFolderName", destination);
  } else {
    entry.set("EnableMultipleMacBackupKey", "2");
  }
  state.set(account, entry);
  writePlist(statePath, state, 0644);
  return destination;
}

std::vector<std::string> NuberoJobRunner::timeMachineFoldersOf(const std::vector<std::string>&) { return {}; }

bool NuberoJobRunner::shouldExecuteBackup(const Value& status, const std::string& user, bool backupWillRestart,
                                          bool applicationRunning) {
  if (backupWillRestart) return false;
  if (!status.contains("Interactive")) return true;
  return !(status["Interactive"].asString() == user && applicationRunning);
}

void NuberoJobRunner::setSchedulerBackupStatus(bool set) {
  const std::string path = text::standardizePath(HVLocalizedString("ApplicationStatusPath"));
  if (path.empty()) return;
  Value status = readPlist(path);
  if (!status.isDictionary()) status = Value::dictionary();
  if (set) {
    daemonTrace(" start setSchedulerBackupStatus");
    status.set("Schedule", state_.gNuberoUserName);
  } else {
    if (!status.contains("Schedule")) return;
    status.erase("Schedule");
  }
  if (!writePlist(path, status, 0644)) daemonTrace(" exception setSchedulerBackupStatus");
}

void NuberoJobRunner::writeSchedulerState(const std::string& value) {
  state_.mSchedulerState = value;
  const std::string path = text::standardizePath(HVLocalizedString("SchedulerState"));
  if (path.empty() || path[0] != '/') return;
  safefile::WriteOptions o;
  o.makeFolders = true;
  safefile::writeAtomically(path, value, o);
}

void NuberoJobRunner::resetJobState() {
  // The throttle value a pause saved outlives the job: a later resume puts it back.
  const bool keepThrottle = state_.savedThrottle;
  const std::string throttle = state_.mCurrentThrottleValue;
  state_ = RunnerJobState{};
  state_.savedThrottle = keepThrottle;
  state_.mCurrentThrottleValue = throttle;
}

// ---- session log and notices ----

void NuberoJobRunner::openSessionLog() {
  state_.mSessionFilePath.clear();
  state_.mErrorLogsFilePath.clear();
  const std::string logs = homeKeyPath("SessionLogsNewFolderPath", state_.guserName);
  if (logs.empty()) return;
  const std::string folder = logs + (state_.isRestore ? "/Restore" : "/Backup");
  if (!safefile::createFolders(folder, 0700)) return;
  const std::time_t t = static_cast<std::time_t>(now().secondsSince1970);
  std::tm tm{};
  localtime_r(&t, &tm);
  char name[64];
  std::strftime(name, sizeof name, " %m-%d-%Y-%H-%M-%S", &tm);
  state_.mSessionFilePath = folder + "/" + name;
  state_.mErrorLogsFilePath = state_.mSessionFilePath + "_error";
}

void NuberoJobRunner::sessionLine(const std::string& line) {
  if (!state_.mSessionFilePath.empty()) safefile::append(state_.mSessionFilePath, line + "\n", 0600, true);
}

void NuberoJobRunner::summaryLine(const std::string& line) {
  if (!state_.mSessionFilePath.empty()) safefile::append(state_.mSessionFilePath + ".summary", line + "\n", 0600, true);
}

// ---- signed-in accounts without a scheduled backup ----

void NuberoJobRunner::checkForNoScheduledJobs(const Items& items) {
  const std::string list = text::standardizePath(HVLocalizedString("LoggedInUserNamesListPath"));
  if (list.empty() || list[0] != '/') return;
  for (const std::string& line : text::split(readText(list), "\n")) {
    const std::string name = text::trim(line);
    if (name.empty()) continue;
    const bool hasBackup = std::any_of(items.begin(), items.end(), [&](const NuberoScheduleItem& i) {
      return i.nuberoUserName == name && i.scheduleType == NuberoScheduleItem::kBackupJob;
    });
    if (!hasBackup) displayNoScheduledJobsAlertForUser(name);
  }
}

void NuberoJobRunner::displayNoScheduledJobsAlertForUser(const std::string& account) {
  // The name becomes a folder name of root's: only a plain component.
  if (!text::isSafePathComponent(account)) return;
  const std::string folder = keyPath("RootUserFolder", account);
  if (folder.empty()) return;
  const std::string marker = folder + "/NoScheduledJobs.txt";
  const std::optional<std::string> console = env_.consoleUser ? env_.consoleUser() : std::nullopt;
  Value entry;
  if (console) {
    if (const std::optional<std::string> home = platform::hostpaths::homeForUser(*console)) {
      entry = readPlist(text::standardizePath(
          NuberoDaemonController::formatWithHomeAndUser(HVLocalizedString("ApplicationUserDefault"), home, std::nullopt)))[account];
    }
  }
  const Value& field = entry["BackupFailTextFieldValue"];
  const long long limit = field.isString() ? std::atoll(field.asString().c_str()) : field.asInt(0);
  if (fileio::exists(marker)) {
    const std::optional<Date> since = parseMarkerText(text::trim(readText(marker)));
    // A marker that does not read as a date starts the count again.
    if (since) {
      if (noScheduleNoticeDue(*since, now(), limit) && entry["ScheduleBackupFailAlert"].toBool()) {
        daemonTrace("No scheduled backup job for the account " + account);
        const Value blocked = readPlist(keyPath("NotificationDetailsRootFilePath", account));
        const bool allowed = !blocked["adminNotificationEnableState"].asBool(false);
        const std::string cancelled = keyPath("AccountCanceledFilePath", account);
        if (!cancelled.empty() && fileio::exists(cancelled)) {
          // A cancelled account is told so, not asked to schedule: to the profile of the runner's
          // last job of that account, else to the signed-in user whose monitor shows the notice.
          std::optional<std::string> to = console;
          if (state_.gCurrentSchedule && state_.gCurrentSchedule->nuberoUserName == account &&
              !state_.gCurrentSchedule->profileName.empty()) {
            to = state_.gCurrentSchedule->profileName;
          }
          if (env_.sendToMonitors && allowed && to) {
            env_.sendToMonitors(
                Value::dictionary(
                    {{"type", "ShowDesktopNotification"},
                     {"data", Value::dictionary({{"Username", account},
                                                 {"ErrorMessage", text::format("Unable to connect to the server.\nReason: "
                                                                               "Account '%@' has been canceled.",
                                                                               {account})},
                                                 {"shouldDisplayUpgrade", 0},
                                                 {"ScheduledType", "Backup"}})}}),
                1, *to);
          }
        } else if (env_.sendToMonitors && console && allowed) {
          // The failure window, shown by the console user's monitor; its error report is this
          // account's.
          backupFailedUserName_ = account;
          backupFailedWindowProfile_ = *console;
          const std::string message = text::format(
              "\nUser: '%@'\n\nYou have not scheduled any backup jobs. To protect your data automatically, we "
              "recommend you to schedule your important files/folder for backup.",
              {account});
          env_.sendToMonitors(Value::dictionary({{"type", "ShowDesktopNotification"},
                                                 {"data", Value::dictionary({{"Username", account},
                                                                             {"ErrorMessage", message},
                                                                             {"ScheduledType", "Backup"}})}}),
                              2012, *console);
        }
        safefile::removeFile(marker);
      }
      return;
    }
  }
  safefile::WriteOptions o;
  o.mode = 0600;
  o.makeFolders = true;
  safefile::writeAtomically(marker, markerText(now()), o);
}

// ---- logout state ----

void NuberoJobRunner::setBackupProgressState(bool running) {
  const std::string path = text::standardizePath(HVLocalizedString("LogoutStatePath"));
  if (path.empty() || path[0] != '/') return;
  const Value read = readPlist(path);
  // A file that does not read as a list is someone else's to mend: left as it is.
  if (fileio::exists(path) && !read.isArray()) return;
  platform::Array entries = read.isArray() ? read.asArray() : platform::Array{};
  bool changed = false;
  if (running) {
    const std::string account = state_.CurrentSchedulerUser;
    if (account.empty()) return;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Value& e) { return e.isDictionary() && e["UserName"].asString() == account; });
    if (it == entries.end()) {
      entries.push_back(Value::dictionary(
          {{"UserName", account}, {"BackupProgressState", false}, {"LoginState", false}, {"LogoutState", false}}));
      it = entries.end() - 1;
    }
    if (!std::as_const(*it)["BackupProgressState"].toBool()) {
      (*it)["BackupProgressState"] = true;
      changed = true;
    }
  } else {
    for (Value& e : entries) {
      // Read through a const view: a lookup must not add a key to the other entries.
      if (e.isDictionary() && std::as_const(e)["BackupProgressState"].toBool()) {
        e["BackupProgressState"] = false;
        changed = true;
      }
    }
  }
  if (changed) writePlist(path, Value(entries), 0644);
}

std::optional<std::string> NuberoJobRunner::takeLoggedOutSession(const std::string& account) {
  const std::string path = text::standardizePath(HVLocalizedString("LogoutStatePath"));
  if (account.empty() || path.empty() || path[0] != '/') return std::nullopt;
  const Value read = readPlist(path);
  if (!read.isArray()) return std::nullopt;
  platform::Array entries = read.asArray();
  std::optional<std::string> session;
  bool changed = false;
  for (Value& e : entries) {
    if (!e.isDictionary() || std::as_const(e)["NuberoUser"].asString() != account || !e.contains("Session")) continue;
    if (!session) session = std::as_const(e)["Session"].asString();
    platform::Dictionary d = e.asDictionary();
    d.erase("NuberoUser");
    d.erase("Session");
    e = Value(std::move(d));
    changed = true;
  }
  if (changed) writePlist(path, Value(entries), 0644);
  return session;
}

// ---- the launcher ----

void NuberoJobRunner::readReferenceFile() {
  runOnStrand([&] { pass(); });
}

void NuberoJobRunner::pass() {
  // A failure inside a pass ends that pass, never the daemon; a job it had claimed ends as failed.
  try {
    passItems();
  } catch (const std::exception& e) {
    daemonTrace(std::string("Launcher pass ended by an error: ") + e.what());
    if (state_.mISScheduleBackup && !anyEngineRunning()) windUp(false, "Failure");
  }
}

void NuberoJobRunner::passItems() {
  if (stopped_) return;
  checkCutOff();
  initializeCDP();
  if (state_.mISScheduleBackup) return;
  const SchedulesArchive store(env_.storePath);
  const Items items = store.read().value_or(Items{});
  checkForNoScheduledJobs(items);
  const bool immediate =
      std::any_of(items.begin(), items.end(), [](const NuberoScheduleItem& i) { return i.frequency == NuberoScheduleItem::kImmediate; });
  const Date at = now();
  for (const NuberoScheduleItem& item : items) {
    if (immediate && item.frequency != NuberoScheduleItem::kImmediate) continue;
    const Value details = readPlist(keyPath("NotificationDetailsRootFilePath", item.nuberoUserName));
    const bool startMissed = details["startMissedJobState"].asInt(0) != 0 || item.shouldStartMissedScheduleBackup;
    const bool due = isDue(item, at, startMissed);
    if (due && state_.mISCDPBackupRunning && !state_.mIsBackupCancel) {
      // A scheduled job goes before continuous protection: that job is cancelled, and a later
      // pass, once it has wound up, starts this one.
      HVBackupProgressLogger::progressLogger().logDaemonSession(
          "Continuous Backup operation is canceled due the occurence of schedule job----", true);
      cancelBackupProcess(std::string("\nContinuous backup stopped: a scheduled backup is due."));
      return;
    }
    if (state_.mIsBackupRunning || anyEngineRunning()) {
      HVBackupProgressLogger::progressLogger().logDaemonSession("if( self.mIsRunning ) 2: Schedule job is in progress", true);
      return;
    }
    if (due) {
      if (admit(item) == Outcome::EndOfPass) return;
      continue;
    }
    if (item.scheduleTime.secondsSince1970 >= at.secondsSince1970) {
      // A backup still ahead: its account hears of the days its backups have failed so far.
      if (item.scheduleType == NuberoScheduleItem::kBackupJob) failedDaysNoticeAhead(item);
      continue;
    }
    const std::optional<NuberoScheduleItem> next = itemAfterPassedTime(item, at);
    if (next && *next == item) continue;
    if (next && item.frequency == NuberoScheduleItem::kHourly) {
      scheduleTrace(text::format("\nSEETING222(%@)\n", {next->scheduleTimeString()}));
    }
    takeLoggedOutSession(item.nuberoUserName);
    store.editFor(item.profileName, [&](Items& list) {
      auto it = std::find(list.begin(), list.end(), item);
      if (it == list.end()) return false;  // changed meanwhile: the next pass sees the new one
      if (next) {
        *it = *next;
      } else {
        list.erase(it);
      }
      return true;
    });
  }
}

void NuberoJobRunner::failedDaysNoticeAhead(const NuberoScheduleItem& item) {
  const std::string user = serviceUserOf(item);
  const std::optional<std::string> home = platform::hostpaths::homeForUser(item.profileName);
  if (!home || !text::isSafePathComponent(user) || !text::isSafePathComponent(item.nuberoUserName)) return;
  resetJobState();
  state_.guserName = user;
  state_.gNuberoUserName = item.nuberoUserName;
  state_.CurrentSchedulerUser = item.profileName;
  state_.profileHome = *home;
  state_.gCurrentSchedule = item;
  // Only for the account the item's profile is signed in to.
  if (readPlist(homeKeyPath("LoginDetailsFilePath", user))["NuberoUsername"].asString() == item.nuberoUserName) {
    checkBackupFailurNotification();
  }
  resetJobState();
}

bool NuberoJobRunner::claim(const NuberoScheduleItem& item, NuberoScheduleItem* claimed) {
  NuberoScheduleItem taken = item;
  taken.status = NuberoScheduleItem::kInProgress;
  const SchedulesArchive store(env_.storePath);
  bool found = false;
  const bool written = store.editFor(item.profileName, [&](Items& list) {
    auto it = std::find(list.begin(), list.end(), item);
    if (it == list.end()) return false;
    list.erase(it);
    list.push_back(taken);
    found = true;
    return true;
  });
  if (!written || !found) return false;
  *claimed = taken;
  state_.claimedItem = taken;
  state_.gCurrentSchedule = taken;
  state_.gNuberoUserName = taken.nuberoUserName;
  state_.mISScheduleBackup = true;
  return true;
}

void NuberoJobRunner::postScheduleSettings() {
  if (state_.claimedItem) {
    const NuberoScheduleItem claimed = *state_.claimedItem;
    const SchedulesArchive store(env_.storePath);
    store.editFor(claimed.profileName, [&](Items& list) {
      // The item taken for this job, by what makes it that item: one the monitor edited while the
      // job ran is still this job's, and keeps the edit.
      auto it = std::find(list.begin(), list.end(), claimed);
      if (it == list.end()) {
        it = std::find_if(list.begin(), list.end(), [&](const NuberoScheduleItem& i) {
          return i.status == NuberoScheduleItem::kInProgress && i.profileName == claimed.profileName &&
                 i.nuberoUserName == claimed.nuberoUserName && i.scheduleType == claimed.scheduleType &&
                 i.backupType == claimed.backupType;
        });
      }
      if (it == list.end()) return false;
      std::optional<NuberoScheduleItem> next = itemAfterJob(*it, now());
      if (!(*it == claimed) && it->scheduleTime.secondsSince1970 > now().secondsSince1970) {
        next = *it;  // edited to a time still ahead: that time stands
        next->status = NuberoScheduleItem::kWaiting;
      }
      if (next) {
        *it = *next;
      } else {
        list.erase(it);
      }
      return true;
    });
  }
  state_.claimedItem.reset();
  state_.mISScheduleBackup = false;
}

void NuberoJobRunner::refuse(const NuberoScheduleItem& claimed, const std::string& reason, bool notify) {
  scheduleTrace(reason);
  summaryLine(reason);
  postScheduleSettings();
  if (notify) {
    // A refused online backup is a failed day of its account; the report says why.
    const bool online = claimed.scheduleType == NuberoScheduleItem::kBackupJob &&
                        claimed.backupType == NuberoScheduleItem::kOnlineBackup;
    if (online) writeBackupFailureCountToFile(state_.loginFailure ? "Login Failure" : text::trim(reason));
    sendNotificationReports(text::trim(reason));
    if (online) checkBackupFailurNotification();
  }
  if (env_.setRunning) env_.setRunning(false);
  resetJobState();
  publish();
}

NuberoJobRunner::Outcome NuberoJobRunner::admit(const NuberoScheduleItem& item) {
  const std::string user = serviceUserOf(item);
  const std::string profile = item.profileName;
  resetJobState();
  state_.guserName = user;
  state_.gNuberoUserName = item.nuberoUserName;
  state_.CurrentSchedulerUser = profile;
  state_.isRestore = item.scheduleType == NuberoScheduleItem::kRestoreJob;
  const std::optional<std::string> home = platform::hostpaths::homeForUser(profile);
  NuberoScheduleItem claimed;
  if (!home || !text::isSafePathComponent(user) || !text::isSafePathComponent(item.nuberoUserName)) {
    scheduleTrace("Scheduled job of user " + user + " not started: profile " + profile + " has no home");
    if (claim(item, &claimed)) refuse(claimed, "Unable to perform the scheduled job: its account has no home.", false);
    return Outcome::EndOfPass;
  }
  state_.profileHome = *home;

  // 1-2: plan and notices.
  const std::string infoPath = keyPath("UserInfoPath", user);
  const Value info = readPlist(infoPath);
  const std::string plan = info["plan_type"].asString(), access = info["access_type"].asString();

  // 3: schedules switched off.
  if (text::trim(readText(text::standardizePath(HVLocalizedString("SchedulerStatusFilePath")))) == "0") {
    scheduleTrace("The Next schedule will not start AS User Disabled all the scheudle jobs.");
    if (claim(item, &claimed)) {
      refuse(claimed, "Unable to continue the operation. Reason: You have disabled all scheduled jobs.", true);
    }
    return Outcome::EndOfPass;
  }
  // 4: plan refusal.
  if (!info.isNull() && item.backupType == NuberoScheduleItem::kOnlineBackup &&
      (plan == "MobileOnly" || (plan == "Unlimited" && access == "ReadOnly"))) {
    if (!claim(item, &claimed)) return Outcome::EndOfPass;
    openSessionLog();
    if (plan == "MobileOnly") {
      refuse(claimed,
             "\nYour current plan allows data backup only from mobiles. Upgrade your account to backup unlimited "
             "computers and devices.\n",
             true);
    } else {
      refuse(claimed, "Scheduled backup refused: the account's access is read-only.", false);
    }
    return Outcome::EndOfPass;
  }
  // 5-6: local destinations.
  const bool local = item.scheduleType == NuberoScheduleItem::kBackupJob && item.backupType != NuberoScheduleItem::kOnlineBackup;
  if (item.scheduleType == NuberoScheduleItem::kBackupJob && item.backupType == NuberoScheduleItem::kLocalBackup) {
    if (fileio::exists(text::standardizePath(HVLocalizedString("DatabaseReIndexingStatusPath")))) {
      if (claim(item, &claimed)) {
        openSessionLog();
        refuse(claimed, "Unable to perform scheduled local backup as database re-indexing is in progress.", true);
      }
      return Outcome::EndOfPass;
    }
    const std::string destinationFile = homeKeyPath("DestinationDrivePath", user);
    const std::string destination = text::trim(readText(destinationFile));
    const bool passes = !destination.empty() && isMountPoint(destination) && ::access(destination.c_str(), W_OK | R_OK) == 0 &&
                        fileio::exists(homeKeyPath("DestinationDrivePermissionCheck", user));
    if (!passes) {
      if (claim(item, &claimed)) {
        openSessionLog();
        refuse(claimed,
               "Unable to perform scheduled local backup as destination volume has been ejected or lack proper "
               "permissions. Please choose another volume.",
               true);
      }
      return Outcome::EndOfPass;
    }
  }

  // 7: preparing the job.
  if (!claim(item, &claimed)) return Outcome::EndOfPass;
  if (const std::string folder = keyPath("RootUserFolder", claimed.nuberoUserName); !folder.empty()) {
    safefile::removeFile(folder + "/NoScheduledJobs.txt");
  }
  scheduleTrace(text::format("In  readReferenceFiles of NuberoDaemonController -- Initiating a configured schedule (%@)",
                             {claimed.scheduleTimeString()}));
  if (env_.setRunning) env_.setRunning(true);
  state_.mIsLocalBackup = local;
  state_.gSchedulerReferenceFilePath = claimed.processReferenceFile;
  const Value login = readPlist(homeKeyPath("LoginDetailsFilePath", user));
  const std::string stored = login["NuberoPassword"].asString();
  state_.scriptPassword = NSStringHalvernExtension::decryptedString(stored.empty() ? claimed.password : stored);
  const Value prefs = readPlist(text::standardizePath(HVLocalizedString("DeamonPreferencePath")));
  state_.mIsUseSSL = prefs.contains("SKeyL") ? prefs["SKeyL"].asBool(true) : true;
  state_.gUserAtServer = login.contains("UserAtServer") ? login["UserAtServer"].asString() : claimed.userAtServer;
  state_.gServerName = login.contains("serverName") ? login["serverName"].asString() : claimed.serverName;
  state_.gQuotaServerName = claimed.quotaServername();
  state_.gPasswordString = claimed.password.empty() ? state_.scriptPassword
                                                    : NSStringHalvernExtension::decryptedString(claimed.password);
  openSessionLog();
  // A job that a logout interrupted goes on in its own session log, when that log is one of this
  // account's session logs.
  if (const std::optional<std::string> session = takeLoggedOutSession(state_.gNuberoUserName);
      session && !state_.mSessionFilePath.empty() &&
      text::deletingLastPathComponent(*session) == text::deletingLastPathComponent(state_.mSessionFilePath)) {
    state_.mSessionFilePath = *session;
    state_.mErrorLogsFilePath = *session + "_error";
  }
  state_.operationStartTime = HVUtility::getSessionLogTime();
  sessionLine(text::format("%@ Version: %@", {HVLocalizedString("ApplicationName"), kVersionText}));
  sessionLine(state_.isRestore ? "Scheduled Restore" : "Scheduled Backup");
  sessionLine("Username: " + state_.gNuberoUserName);
  sessionLine("Start Time: " + sessionTime(now()) + "\n");

  // 8: the confirmation marker: the daemon has no screen to ask on; the job proceeds.
  if (fileio::exists(text::standardizePath(HVLocalizedString("MagicFile")))) {
    scheduleTrace(text::format("Would you like to proceed with the schedule backup for the user - '%@'? (proceeding)",
                               {state_.gNuberoUserName}));
  }
  // 9: the account.
  state_.mIsQarnUser = fileio::exists(keyPath("QarnUserDetails", user));
  const long kind = env_.typeOfUser ? env_.typeOfUser(state_.gNuberoUserName) : 0;
  state_.mHalvernExecutorPath = text::standardizePath(HVLocalizedString(
      state_.mIsQarnUser ? (kind == 1 || kind == 2 ? "ExecuterPathDedupQarn" : "ExecuterPathQarn") : "ExecuterPathQarn"));
  // 10: the job runs only for the account that the profile's own login details name.
  const std::string named = login["NuberoUsername"].asString();
  if (!state_.mIsLocalBackup && named != state_.gNuberoUserName) {
    state_.loginFailure = true;
    state_.isConnectionError = true;
    refuse(claimed,
           text::format("Failed to login to '%@' account. Possible reason: Ensure that you do not have an intermittent "
                        "internet connection.",
                        {state_.gNuberoUserName}),
           true);
    return Outcome::NextItem;
  }
  // The account must be able to log in.
  if (env_.checkLogin && !state_.mIsLocalBackup && !isValidUser(claimed)) {
    refuseFailedLogin(claimed);
    return Outcome::NextItem;
  }
  // 11: bandwidth arguments.
  std::tie(state_.mBandwidthFilePath1, state_.mBandwidthFilePath2) =
      qarnBandwidthArguments(HVLocalizedString("BandwidthThrottleFilePathForQarn"), user);
  if (claimed.scheduleBackupWillRestart) backupWillRestart_ = false;
  // 12-13: an interactive job of the account goes first.
  const Value status = readPlist(text::standardizePath(HVLocalizedString("ApplicationStatusPath")));
  const bool appRunning = env_.isApplicationRunning && env_.isApplicationRunning(HVLocalizedString("ApplicationName"));
  bool interactive = !shouldExecuteBackup(status, state_.gNuberoUserName, backupWillRestart_, appRunning);
  if (env_.doesOperation) {
    const std::vector<std::string> ops = state_.isRestore ? std::vector<std::string>{"IntRestore", "IntLocalRestore"}
                                                          : std::vector<std::string>{"IntBackup", "IntLocalBackup"};
    for (const std::string& op : ops) interactive = interactive || env_.doesOperation(op, state_.gNuberoUserName);
  }
  if (interactive) {
    refuse(claimed,
           state_.isRestore ? "Schedule restore will be set to next frequency as an interactive backup is in progress."
                            : "Schedule backup will be set to next frequency as an interactive backup is in progress.",
           true);
    return Outcome::EndOfPass;
  }
  // The account's kind, from the plan and account-type files of the desktop application: a
  // business account's quota is not the runner's to hold.
  state_.mIsBusinessUser =
      RunnerAccountScripts::accountKindOfFiles(
          text::trim(readText(keyPath("PlanFilePath", state_.gNuberoUserName))),
          text::trim(readText(keyPath("AccountTypeFilePath", state_.gNuberoUserName)))) ==
      RunnerAccountScripts::AccountKind::Business;
  // 15: the quota test of online backups.
  if (!state_.isRestore && !state_.mIsLocalBackup) {
    refreshQuota();
    const Value quota = AccountHelpers::getQuotaDetails(keyPath("UserDetailsPath", state_.gNuberoUserName));
    const double total = quota["TOTALQUOTASIZE"].asReal(0), used = quota["USEDQUOTASIZE"].asReal(0);
    if (total > 0 && used >= total && !state_.mIsBusinessUser) {
      refuse(claimed, "You have exceeded the allocated quota limit. For further backups you have to upgrade your account.",
             true);
      return Outcome::EndOfPass;
    }
  }
  // 16: battery.
  const Value battery =
      readPlist(text::standardizePath(HVLocalizedString("ApplicationRootFolderPath")) + "/BatteryStatus.plist")[user];
  const auto sources = env_.powerSources ? env_.powerSources() : platform::power::powerSources();
  if (!batteryAllowsStart(battery, sources, claimed.frequency, claimed.backupType)) {
    refuse(claimed, "Backup has been skipped due to low battery", true);
    return Outcome::EndOfPass;
  }
  startProcessForUser(claimed);
  return Outcome::EndOfPass;
}

// ---- the job ----

void NuberoJobRunner::startProcessForUser(const NuberoScheduleItem& claimed) {
  (void)claimed;
  const bool started = state_.isRestore ? ExecuteRestore() : ExecuteBackup();
  if (started && !state_.isRestore) setBackupProgressState(true);
  if (!started && !state_.mIsBackupRunning) {
    // A start that did not come to its engines: the job ended, the runner is idle.
    if (!state_.mIsProgressClosedFlag) windUp(false, "Failure");
  }
}

bool NuberoJobRunner::ExecuteBackup() {
  scheduleTrace("ExecuteBackup : Schedule start");
  if (state_.mIsBackupRunning) {
    if (!anyEngineRunning()) state_.mIsBackupRunning = false;
    scheduleTrace("ExecuteBackup : Job already in progress, return");
    return false;
  }
  state_.shouldStartEngineTwo = true;
  state_.mFilesEnumerationDone = false;
  state_.mIsProgressClosedFlag = false;
  state_.mIsBackupCancel = false;
  state_.mIsCutoffBackup = false;
  state_.ScheduleOpType = state_.mIsLocalBackup ? "SchLocalBackup" : "SchOnlineBackup";
  // The pause state of a new job: running; bandwidth files keep what they hold. This reset is the
  // job's first pause-button call, so every later one tells the monitors.
  state_.isPause = false;
  pipelinePaused_ = false;
  state_.pausedOnce = true;
  writePauseFiles(false);
  setSchedulerBackupStatus(true);
  readQuotaFigures();
  scheduleTrace("ExecuteBackup : Reset of Flags/Logs completed");

  // Multiple-Mac folder.
  state_.mDestinationPath = "/";
  const std::string mpcPath = text::standardizePath(HVLocalizedString("MultiplePCStateFilePath"));
  Value mpc = readPlist(mpcPath);
  Value entry = mpc[state_.gNuberoUserName];
  if (entry["EnableMultipleMacBackupKey"].asString() == "1") {
    if (entry["MultipleMacFolderName"].asString().empty()) {
      entry.set("MultipleMacFolderName", "MYMAC_MAC");
      if (!mpc.isDictionary()) mpc = Value::dictionary();
      mpc.set(state_.gNuberoUserName, entry);
      writePlist(mpcPath, mpc, 0644);
    }
    state_.mDestinationPath = entry["MultipleMacFolderName"].asString();
  }

  // The backup set: the item's set file, which must lie in the profile's home.
  std::string setFile = state_.gSchedulerReferenceFilePath;
  if (!setFile.empty() && setFile[0] != '/') setFile = state_.profileHome + "/" + setFile;
  if (setFile.empty()) setFile = homeKeyPath("BackupsetPath", state_.guserName);
  setFile = text::standardizePath(setFile);
  std::error_code ec;
  const std::string canonicalHome = std::filesystem::weakly_canonical(state_.profileHome, ec).string();
  const std::string canonicalSet = std::filesystem::weakly_canonical(setFile, ec).string();
  if (ec || !text::startsWith(canonicalSet, canonicalHome + "/")) {
    scheduleTrace("ExecuteBackup : set file outside the profile's home: " + setFile);
    setFile.clear();
  }
  // A continuous-protection job backs up the changed paths it was given.
  const Value set = state_.mISCDPBackupRunning ? Value() : readPlist(setFile);
  if (!state_.mISCDPBackupRunning) state_.mSelectedFilePaths.clear();
  if (set.isArray()) {
    for (const Value& v : set.asArray())
      if (v.isString() && !v.asString().empty()) state_.mSelectedFilePaths.push_back(v.asString());
  } else if (set.isDictionary()) {
    for (const auto& [path, on] : set.asDictionary())
      if (on.asBool(true)) state_.mSelectedFilePaths.push_back(path);
  }
  if (state_.mSelectedFilePaths.empty()) {
    scheduleTrace("ExecuteBackup : Backupset empty");
    sessionLine("Unable to perform the Backup operation, Reason : There are no items found in the Backup set. Please "
                "check the contents of the Backup set.");
    state_.isBackupSetNil = true;
    sendNotificationReports(state_.mIsLocalBackup
                                ? "Unable to perform the local Backup operation, as there are no items found in the "
                                  "Backup set. Check the contents of the Backup set."
                                : "Unable to perform the Backup operation, as there are no items found in the Backup "
                                  "set. Check the contents of the Backup set.");
    return false;
  }

  // Cut-off.
  const Value notice = readPlist(keyPath("NotificationDetailsRootFilePath", state_.gNuberoUserName));
  const Value cut = notice[state_.mIsLocalBackup ? "LocalCutoffTimeKey" : "CutoffTimeKey"];
  state_.mEnableCutoffFlag = notice[state_.mIsLocalBackup ? "LocalEnableCutoffTimeKey" : "EnableCutoffTimeKey"].asBool(false);
  // The cut-off is a time of day: this job's is the first one after its schedule time.
  const Date from = state_.gCurrentSchedule ? state_.gCurrentSchedule->scheduleTime : now();
  state_.cutOffTime = cutOffMomentAfter(cut.asDate(), from);
  if (state_.mEnableCutoffFlag && state_.gCurrentSchedule && !cutOffAllowsStart(cut.asDate(), from, now())) {
    scheduleTrace("ExecuteBackup : Cutoff time before start, return");
    state_.cutOffBeforeStart = true;  // a failed job, reported as such
    return false;
  }

  // A local backup's destination on the drive: a deduplicating account's is its server root's
  // folder there, and without a server root it has none: such a job ends here, failed.
  const std::string machineFolder = state_.mDestinationPath == "/" ? std::string() : "/" + state_.mDestinationPath;
  std::string drive;
  if (state_.mIsLocalBackup) {
    drive = text::trim(readText(homeKeyPath("DestinationDrivePath", state_.guserName)));
    state_.localDrive = drive;
    const long kind = env_.typeOfUser ? env_.typeOfUser(state_.gNuberoUserName) : 0;
    std::string folder = state_.mDestinationPath;
    if (kind == 1 || kind == 2) {
      const std::string root = env_.serverRoot ? env_.serverRoot(state_.gNuberoUserName) : std::string();
      // One folder name on the drive, never a way out of the account's folder.
      if (root.empty() || !text::isSafePathComponent(root)) {
        scheduleTrace(text::format("ExecuteBackup : No diskid %@, return", {root}));
        summaryLine("Unable to perform the local backup: the destination drive has no disk identifier.");
        return false;
      }
      folder = root;
    }
    state_.mDestinationPath = text::standardizePath(drive + "/" + HVLocalizedString("ApplicationName") + "Local/" +
                                                    state_.gNuberoUserName + "/" + folder);
    state_.isNuberoWifiDevice = HVUtility::isNuberoWifiDiskForProfile(state_.CurrentSchedulerUser);
    state_.isOtherWifiDevice = !state_.isNuberoWifiDevice && HVUtility::isWifiDiskForUser(state_.gNuberoUserName);
  }
  // From here on the job's files are handed to the file index as the engines complete them.
  if (env_.fileIndexJobStarted) {
    env_.fileIndexJobStarted({state_.gNuberoUserName, state_.CurrentSchedulerUser, state_.mIsLocalBackup,
                              state_.mISCDPBackupRunning, drive, machineFolder});
  }

  // The job folder: pieces, engine input lists and the password file, the daemon's own.
  state_.jobFolder = keyPath("ScheduleBackupFolderPath", state_.guserName);
  std::string error;
  if (state_.jobFolder.empty() || !makeEngineRunFolder(state_.jobFolder, &error)) {
    scheduleTrace("ExecuteBackup : no job folder: " + error);
    state_.jobFolder.clear();
    return false;
  }
  if (state_.isNuberoWifiDevice || state_.isOtherWifiDevice) {
    // The staging folder lies in the job folder, named from one checked component.
    const std::string name = text::lastPathComponent(state_.mDestinationPath);
    state_.tempDestinationPath =
        state_.jobFolder + "/TempVuroZedazaLocation/" + (text::isSafePathComponent(name) ? name : std::string("destination"));
    if (!fileio::createDirectories(state_.tempDestinationPath, 0700)) {
      scheduleTrace("ExecuteBackup : no staging folder for the Wi-Fi device");
      return false;
    }
    const std::uint64_t job = jobSerial_ + 1;  // the serial writeBackupsetObjectsToFile gives this job
    if (state_.isOtherWifiDevice && !makeWifiArchiveRoad(job)) return false;
  }
  if (state_.isNuberoWifiDevice) {
    const std::uint64_t job = jobSerial_ + 1;
    wifi_ = std::make_unique<WifiUploadQueue>(
        "wifiLessThan3MBConnectionQueue",
        [this, job](WifiUploadQueue::Outcome o, const WifiUploadQueue::Upload& u, const std::string& reason) {
          if (stopped_) return;
          strand_->async([this, job, o, line = u.line, reason] { wifiSettled(job, static_cast<int>(o), line, reason); });
        });
    applyWifiDeviceLogin();
  }
  startRSyncOperation();
  if (!state_.mIsQarnUser && state_.mIsUseSSL && !launchStunnel(&error)) {
    summaryLine("Unable to connect to the server over TLS: " + error);
    return false;
  }

  announceJobStart("Scheduled Backup is in progress.");
  writeSchedulerState("1");
  state_.mIsBackupRunning = true;
  publish();
  scheduleTrace(text::format("ExecuteBackup : writeBackupsetObjectsToFile backupsetCount %@",
                             {std::to_string(state_.mSelectedFilePaths.size())}));
  startOutputForJob();
  startBandwidthRefresh();
  return writeBackupsetObjectsToFile();
}

bool NuberoJobRunner::ExecuteRestore() {
  scheduleTrace("Start of ExecuteRestore NuberoDaemonController");
  state_.ScheduleOpType = "SchRestore";
  const std::string location = text::trim(readText(homeKeyPath("UserFolder", state_.guserName) + "/RestorePath"));
  if (location.empty() || !fileio::exists(location)) {
    state_.mDestinationNotFound = true;
    sessionLine("Unable to perform the Restore operation, Reason: Restore location does not exist.");
    sendNotificationReports("Unable to perform the Restore operation. Reason: Restore location does not exist.");
    return false;
  }
  const std::optional<platform::AccountRights> rights = platform::accountRightsOf(state_.CurrentSchedulerUser);
  const int folder = rights ? platform::openFolderAsAccount(*rights, location) : -1;
  const bool writable = folder >= 0 && platform::accountMayAccess(*rights, folder, ".", W_OK | X_OK);
  if (folder >= 0) ::close(folder);
  if (!writable) {
    sessionLine("Unable to perform the Restore operation, Reason : Restore location does not have write permissions.");
    sendNotificationReports("Unable to perform the Restore operation. Reason :  Restore location does not have write "
                            "permissions.");
    return false;
  }
  const std::vector<RestoreListWriter::Item> set = readRestoreSet();
  if (set.empty()) {
    state_.isBackupSetNil = true;
    sessionLine("Unable to perform the Restore operation, Reason : There are no items found in the Restore set. Please "
                "check the contents of the Restore set.");
    sendNotificationReports("Unable to perform the Restore operation, as there are no items found in the Restore set. "
                            "Check the contents of the Restore set.");
    return false;
  }
  std::error_code canonicalError;
  return startRestoreJob(std::filesystem::canonical(location, canonicalError).string(), set);
}

bool NuberoJobRunner::writeBackupsetObjectsToFile() {
  // The walk and the pieces on a thread of their own, so that a cancel or a pause is served while
  // a large set is walked; the job state is changed only when the result is back on the strand.
  if (writer_.joinable()) writer_.join();
  writerStop_ = false;
  const std::uint64_t job = ++jobSerial_;
  state_.jobSerial = job;
  if (startDatabaseUpload()) return true;
  BackupListRequest request;
  request.roots = state_.mSelectedFilePaths;
  request.rights = platform::accountRightsOf(state_.CurrentSchedulerUser);
  request.isLocalBackup = state_.mIsLocalBackup;
  request.isFatFS = state_.mIsLocalBackup && destinationIsFat(state_.mDestinationPath);
  request.stop = &writerStop_;
  const std::string pattern = HVLocalizedString("ScheduleBackupProgressFilePath");
  const std::string smallPattern = HVLocalizedString("ScheduleBackupProgressFilePath_ForLessThan3MB");
  const std::string user = state_.guserName;
  request.piecePath = [pattern, user](std::int64_t n) {
    return text::standardizePath(text::format(pattern, {user, std::to_string(n)}));
  };
  if (state_.isNuberoWifiDevice || state_.isOtherWifiDevice) {
    request.isSmall = [this](std::uint64_t size) { return isWifiSmallFile(size); };
    request.smallPiecePath = [smallPattern, user](std::int64_t n) {
      return text::standardizePath(text::format(smallPattern, {user, std::to_string(n)}));
    };
  }
  auto exclusions = std::make_shared<NuberoOperationFileExcludeController>();
  exclusions->setUserName(state_.gNuberoUserName);
  exclusions->setProfileName(state_.CurrentSchedulerUser);
  exclusions->initializeExcludeDictionary();
  writer_ = std::thread([this, job, request, exclusions]() mutable {
    request.exclusions = exclusions.get();
    auto written = std::make_shared<BackupListResult>(writeBackupSetLists(request));
    if (!stopped_) strand_->async([this, job, written] { piecesWritten(job, *written); });
  });
  return true;
}

void NuberoJobRunner::piecesWritten(std::uint64_t job, const BackupListResult& written) {
  if (job != state_.jobSerial || state_.mIsProgressClosedFlag) return;  // a job that ended meanwhile
  state_.skippedNames = written.skipped;
  for (const std::string& name : state_.skippedNames) {
    sessionLine("Skipped (the name holds a line break the engine list cannot carry): " + visibleName(name));
  }
  for (const std::string& line : written.sessionLines) sessionLine(line);
  for (const std::string& root : written.missingRoots) {
    sessionLine("File/Folder does not exist: " + visibleName(root));
    // A set item on a drive that is not there: the summary says drives may have been left out.
    for (const std::string& media : platform::hostpaths::mediaRoots())
      if (text::startsWith(root, text::standardizePath(media) + "/")) state_.ejectedDriveInSet = true;
  }
  state_.mISFileExcluded = !written.excluded.empty();
  for (const std::string& folder : written.permissionDenied) {
    const std::string line = "Error: " + visibleName(folder) + " Reason: Permission denied";
    HVBackupProgressLogger::progressLogger().logDaemonSession(line, true);
    sessionLine(line);
    daemonTrace(line);
  }
  state_.mTotalFileCount = static_cast<std::int32_t>(written.fileCount);
  state_.mTotalSize = written.totalSize;
  output_.setTotalSize(state_.mTotalSize);
  output_.setTotalFiles(state_.mTotalFileCount);
  state_.pieces.clear();
  if (written.complete) {
    for (const ListPiece& piece : written.pieces) state_.pieces.push_back(piece.path);
    state_.smallPieces = written.smallPieces;
  } else {
    const std::string m = "Unable to write the engine input list " + text::lastPathComponent(written.failedPiece) +
                          ": the backup was stopped.";
    sessionLine(m);
    summaryLine("Unable to write the engine input lists.");
    for (const ListPiece& piece : written.pieces) safefile::removeFile(piece.path);
  }
  state_.mBackupsetFileCount = static_cast<std::int64_t>(state_.pieces.size());
  state_.mFilesEnumerationDone = true;
  publish();
  if (state_.mIsBackupCancel || state_.mIsCutoffBackup) {
    windUp(false, state_.mIsCutoffBackup ? "Cut-off" : "Cancelled");
    return;
  }
  if (state_.pieces.empty()) {
    if (written.complete) {
      sessionLine("Nothing to back up.");
      sendNotificationReports("\nUnable to perform the Backup operation. \nReason : There are no files to backup");
    }
    windUp(false, "Failure");
    return;
  }
  if (!state_.mISCDPBackupRunning) sendSizeCalculated();
  const std::string first = state_.pieces.front();
  state_.pieces.erase(state_.pieces.begin());
  if (!startPieceOrCountIt(0, first)) {
    windUp(false, "Failure");
    return;
  }
  if (state_.shouldStartEngineTwo && !state_.pieces.empty()) {
    const std::string second = state_.pieces.front();
    state_.pieces.erase(state_.pieces.begin());
    // An engine two that cannot start leaves its piece's files failed; engine one goes on with the rest.
    startPieceOrCountIt(1, second);
  }
}

bool NuberoJobRunner::startEngine(int engine, const std::string& piece) {
  if (state_.isRestore) return startRestoreEngine(engine, piece);
  const std::string input = keyPath(engine == 0 ? "SchedulerSourceAFilePath" : "SchedulerSourceBFilePath", state_.guserName);
  scheduleTrace(text::format("FireBackupProcessForEngine : %@ backupFilePath : %@",
                             {std::to_string(engine + 1), text::lastPathComponent(piece)}));
  const bool smallPiece = std::find(state_.smallPieces.begin(), state_.smallPieces.end(), piece) != state_.smallPieces.end();
  engineOnSmallPiece_[engine] = smallPiece;
  // A drive that went away under a local job: nothing more is written under its empty mount path.
  if (state_.mIsLocalBackup && !state_.localDrive.empty() &&
      (!isMountPoint(state_.localDrive) || ::access(state_.localDrive.c_str(), W_OK | R_OK) != 0)) {
    if (!state_.mIsDiskEjectedWhileBackupIsInprogress) {
      state_.mIsDiskEjectedWhileBackupIsInprogress = true;
      HVBackupProgressLogger::progressLogger().logDaemonSession("Error : device is not conected.", true);
      scheduleTrace("FireBackupProcessForEngine : Unable to perform scheduled local backup as destination volume has "
                    "been ejected or lack proper permissions. Please choose another volume.");
    }
    return false;
  }
  if (input.empty() || !safefile::rename(piece, input)) {
    scheduleTrace(text::format("fireBackupProcessForEnginge%@WithFile: %@ source file not exist",
                               {std::to_string(engine + 1), std::to_string(engine + 1)}));
    return false;
  }
  if (!checkforBackupQuotaLimitForEngine(engine)) return false;
  ++state_.mBackupsetCountOnTheFly;  // counted only once the piece is the engine's
  return launchEngine(engine);
}

std::optional<std::string> NuberoJobRunner::privateKeyFileForJob() {
  if (state_.keyChecked) {
    if (state_.keyMissing) return std::nullopt;
    return state_.mPrivateKeyFilePath;
  }
  state_.keyChecked = true;
  const std::string& user = state_.guserName;
  const Value login = readPlist(homeKeyPath("LoginDetailsFilePath", user));
  const bool markedDefault = readPlist(keyPath("DefaultKeyPath", user))[user].asString() == "DEFAULT";
  // An account signed in with its own key says so in its login details; older details say nothing
  // and use the default key.
  const bool defaultKey = markedDefault || !login.contains("EncType") || login["EncType"].asString() == "DEFAULT";
  if (!state_.mIsQarnUser || defaultKey) return state_.mPrivateKeyFilePath;
  std::optional<std::string> key = env_.privateKeyValueForUser ? env_.privateKeyValueForUser(user) : std::nullopt;
  if ((!key || key->empty()) && login.contains("encpvtkey")) {
    key = NSStringHalvernExtension::decryptedString(login["encpvtkey"].asString());
  }
  if (key) state_.ownKey = *key;
  const std::string path = state_.jobFolder.empty() ? std::string() : state_.jobFolder + "/hvkey.txt";
  if (!key || key->empty() || path.empty() || !writeEngineRunFile(path, *key)) {
    state_.keyMissing = true;
    const std::string line = "Unable to perform the operation. Reason : the private key of the account '" +
                             state_.gNuberoUserName + "' could not be found on this computer.";
    scheduleTrace(line);
    sessionLine(line);
    summaryLine(line);
    return std::nullopt;
  }
  state_.mPrivateKeyFilePath = path;
  return path;
}

// The engine's run over the piece in its input list: a first run or a retry of the same piece.
bool NuberoJobRunner::launchEngine(int engine) {
  NuberoProcessLib& runner = engine == 0 ? *mEngineOne : *mEngineTwo;
  const std::string input = keyPath(engine == 0 ? "SchedulerSourceAFilePath" : "SchedulerSourceBFilePath", state_.guserName);
  const std::string errors = keyPath(engine == 0 ? "SchedulerEngine1ErrorPath" : "SchedulerEngine2ErrorPath", state_.guserName);
  if (input.empty() || !fileio::exists(input)) return false;
  safefile::removeFile(errors);
  const long long k = nextEngineRunNumber();
  const std::string folder = text::deletingLastPathComponent(input);
  const std::string out = text::format("%@/OutData_%@.txt", {folder, std::to_string(k)});
  const std::string err = text::format("%@/ErrorData_%@.txt", {folder, std::to_string(k)});
  const std::string passwordFile = state_.jobFolder + "/password";
  if (!fileio::exists(passwordFile) && !writeEngineRunFile(passwordFile, state_.gPasswordString)) return false;
  const std::optional<std::string> keyFile = privateKeyFileForJob();
  if (!keyFile) return false;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment = {{"SHELL", "/bin/sh"}};
  if (state_.mIsQarnUser) {
    state_.mIsUseSSL = false;
    QarnRunInputs in;
    in.executable = state_.mHalvernExecutorPath;
    in.outFile = out;
    in.errorFile = errors;
    in.inputFile = input;
    in.workFolder = keyPath("RootUserFolder", state_.guserName) + "/";
    in.passwordFile = passwordFile;
    in.privateKeyFile = *keyFile;
    in.defaultKey = keyFile->empty();
    in.portArgument = "--port=" + (env_.qarnServerPort ? env_.qarnServerPort(state_.CurrentSchedulerUser) : "443");
    in.bandwidthArgument = engine == 0 ? state_.mBandwidthFilePath1 : state_.mBandwidthFilePath2;
    in.proxyArgument =
        ProxyController::initWithProxyDetailsFilePath(text::standardizePath(HVLocalizedString("ProxySetting"))).proxyArgument();
    in.cancelFile = text::standardizePath(HVLocalizedString("RSyncCancelFilePath"));
    const long kind = env_.typeOfUser ? env_.typeOfUser(state_.gNuberoUserName) : 0;
    in.dedupServer = kind == 1 || kind == 2;
    in.nickName = state_.mDestinationPath == "/" ? std::string() : state_.mDestinationPath;
    in.deviceId = env_.deviceId ? env_.deviceId(state_.gNuberoUserName) : std::string();
    in.encoded = fileio::exists(keyPath("EncKeyPath", state_.guserName) + "ENCL");
    // Qarn storage servers are reached through their "home" module.
    in.destination = lowercased(state_.guserName) + "@" + state_.gServerName + "::home/" +
                     (state_.mDestinationPath == "/" ? std::string() : state_.mDestinationPath + "/");
    if (state_.isRestore) {
      arguments = qarnRestoreRunArguments(engine, in);
    } else if (state_.mIsLocalBackup) {
      // Small files of a Wi-Fi job are staged for the device; the rest go to the drive.
      in.portableDestination = engineOnSmallPiece_[engine] ? state_.tempDestinationPath : state_.mDestinationPath;
      in.dedupServer = false;
      in.destination = lowercased(state_.guserName) + "@" + state_.gServerName + "::home";
      arguments = qarnLocalBackupArguments(in);
    } else {
      arguments = qarnOnlineBackupArguments(in);
    }
    if (in.nickName.empty()) std::erase(arguments, std::string("--nick-name="));
    if (in.deviceId.empty()) std::erase(arguments, std::string("--device-id="));
    runner.setOutDataText(out);
    runner.setErrorDataText(err);
  } else {
    RsyncRunInputs in;
    in.executable = state_.mHalvernExecutorPath;
    in.inputFile = input;
    in.errorFile = errors;
    in.passwordFile = passwordFile;
    in.port = state_.mIsUseSSL ? std::to_string(portSetting("STunnelAcceptPort", 43721)) : HVLocalizedString("NonSSLPort");
    in.destination = state_.mIsUseSSL ? state_.guserName + "@localhost::halvern"
                                      : (engine == 0 ? lowercased(state_.guserName) : state_.guserName) + "@" +
                                            state_.gServerName + "::halvern";
    if (state_.mDestinationPath != "/") in.destination += "/" + state_.mDestinationPath;
    arguments = state_.isRestore ? rsyncRestoreRunArguments(engine, in) : rsyncBackupArguments(in);
    // engine-sim's rsync personality writes its lines to the output file the runner polls.
    arguments.insert(arguments.begin() + 1, "--o=" + out);
    runner.setOutDataText(out);
    runner.setErrorDataText(err);
  }
  daemonTrace(text::format("PC Flag is (%@) %@", {state_.mIsUseSSL ? "1" : "0", maskedCommandLine(arguments)}));
  if (state_.mIsBackupCancel) return false;
  // A proxy password never stands on the command line: the options go in an owner-only argument
  // file of the job folder.
  if (std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) { return proxyOptionCarriesPassword(a); })) {
    const std::vector<std::string> options(arguments.begin() + 1, arguments.end());
    const std::string argumentFile = text::format("%@/ArgData_%@.txt", {state_.jobFolder, std::to_string(k)});
    if (!argumentsFitOnePerLine(options) || !writeEngineRunFile(argumentFile, text::join(options, "\n"))) {
      scheduleTrace("The engine's options could not be written to its argument file");
      return false;
    }
    arguments = {arguments.front(), "--utf8-cmd=" + argumentFile};
  }
  runner.setEnvironment(environment);
  runner.setArguments(arguments);
  engineActive_[engine] = true;
  state_.mIsBackupRunning = true;
  runner.startProcess();
  return true;
}

void NuberoJobRunner::checkCutOff() {
  if (!state_.mISScheduleBackup || !state_.mEnableCutoffFlag || !state_.cutOffTime || state_.mIsCutoffBackup ||
      !state_.mIsBackupRunning) {
    return;
  }
  if (now().secondsSince1970 >= state_.cutOffTime->secondsSince1970) stopBackupDueToCutoff();
}

void NuberoJobRunner::stopBackupDueToCutoff() {
  runOnStrand([&] {
    if (!state_.mISScheduleBackup) {
      state_.mIsCutoffBackup = false;
      return;
    }
    daemonTrace("Start of stopBackupDueToCutoff  ");
    HVBackupProgressLogger::progressLogger().logDaemonSession("Backup stopped due to cut off", true);
    sessionLine("Backup stopped due to cut off");
    state_.mIsCutoffBackup = true;
    state_.pieces.clear();
    writerStop_ = true;
    stopDatabaseUpload();
    stopWifiTransfer();
    stopRSyncOperation();
    mEngineOne->stopProcess();
    if (state_.shouldStartEngineTwo) mEngineTwo->stopProcess();
    daemonTrace("End of stopBackupDueToCutoff  ");
    if (!anyEngineRunning() && state_.mFilesEnumerationDone) windUp(false, "Cut-off");
  });
}

void NuberoJobRunner::cancelBackupProcess(const std::optional<std::string>& reason) {
  runOnStrand([&] {
    writePauseFiles(false);
    state_.isPause = false;
    pipelinePaused_ = false;
    if (env_.sendToMonitors) {
      env_.sendToMonitors(Value::dictionary({{"type", "SetResumeState"}, {"data", Value::dictionary({{"message", ""}})}}),
                          8, std::nullopt);
    }
    if (state_.isRestore) {
      scheduleTrace("Start of cancelRestores  ");
      HVBackupProgressLogger::progressLogger().logDaemonSession("\nRestore cancelled", true);
      sessionLine("\nRestore operation cancelled by the user");
      summaryLine("\nRestore operation cancelled by the user\n");
    } else {
      scheduleTrace("Start of cancelBackups  ");
      HVBackupProgressLogger::progressLogger().logDaemonSession("\n Backup cancelled", true);
      sessionLine(reason ? *reason : "\nBackup operation cancelled by the user");
      summaryLine(reason ? *reason : "Backup operation cancelled by the user\n");
    }
    state_.mIsBackupCancel = true;
    state_.pieces.clear();
    writerStop_ = true;
    if (!state_.isRestore && (env_.typeOfUser ? env_.typeOfUser(state_.gNuberoUserName) : 0) == 1) {
      stopExecutionAndResetDBForBackupCancellation();
    }
    stopDatabaseUpload();
    stopWifiTransfer();
    cancelRestoreSearch();
    stopRSyncOperation();
    mEngineOne->stopProcess();
    if (state_.shouldStartEngineTwo) mEngineTwo->stopProcess();
    scheduleTrace(state_.isRestore ? "End of CancelRestoreProcess  " : "End of CancelBackupProcess  ");
    const std::string jobProfile = state_.CurrentSchedulerUser.empty()
                                       ? (env_.consoleUser ? env_.consoleUser().value_or("") : std::string())
                                       : state_.CurrentSchedulerUser;
    if (!state_.isRestore && !jobProfile.empty() && env_.updatescheduler) {
      const Value record = Value::dictionary({{"BackupType", state_.mIsLocalBackup ? "local" : "online"},
                                              {"UserName", state_.gNuberoUserName},
                                              {"ChannelType", "Scheduler"},
                                              {"Profile", jobProfile}});
      if (schedulerUpdate_) schedulerUpdate_->cancel();
      schedulerUpdate_ = platform::Timer::oneShot(*strand_, env_.schedulerUpdateDelay,
                                                  [this, record] { env_.updatescheduler(record); });
    }
    // With no engine and no walk left to report their end, the job ends here.
    if (!anyEngineRunning() && state_.mISScheduleBackup && state_.mFilesEnumerationDone) windUp(false, "Cancelled");
  });
}

bool NuberoJobRunner::controlScheduledJob(const std::string& user, const std::string& profile, int action) {
  bool ours = false;
  runOnStrand([&] {
    ours = state_.mISScheduleBackup && state_.mIsBackupRunning && state_.gNuberoUserName == user &&
           state_.CurrentSchedulerUser == profile;
  });
  if (!ours) return false;
  if (action == 1) pauseResume(true);
  if (action == 2) pauseResume(false);
  if (action == 3) cancelBackupProcess();
  return action >= 1 && action <= 3;
}

// The job's start to the monitors and applications: its progress start, the status and the tip.
void NuberoJobRunner::announceJobStart(const std::string& tooltip) {
  if (!env_.sendToMonitors) return;
  const Value start = Value::dictionary({{"type", "Progress"},
                                         {"data", ""},
                                         {"operation", state_.ScheduleOpType},
                                         {"State", "Start"},
                                         {"UserName", state_.CurrentSchedulerUser}});
  sendToJobMonitors(start, 100);
  if (env_.sendToApplications) env_.sendToApplications(start, 100, state_.gNuberoUserName);
  env_.sendToMonitors(Value::dictionary({{"type", "ScheduledBackupStatus"}, {"data", Value::dictionary({{"message", "Start"}})}}),
                      4, std::nullopt);
  env_.sendToMonitors(Value::dictionary({{"type", "SetToolTip"}, {"data", Value::dictionary({{"message", tooltip}})}}), 2,
                      std::nullopt);
}

}  // namespace legacy
