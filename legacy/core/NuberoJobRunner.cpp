// The runner's core: its strand and state, the files it shares with the engines and the monitors,
// the session log, the notices of accounts without a schedule and the logout state.

#include "legacy/core/NuberoJobRunner.h"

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
#include "foundation/accounts/AdminNotificationBlock.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/http/ProxyController.h"
#include "legacy/inputs/LegacyEngineArguments.h"
#include "legacy/core/LegacyScheduleRules.h"
#include "legacy/account/RunnerAccountScripts.h"
#include "legacy/core/RunnerFiles.h"
#include "legacy/inputs/RunnerInputLists.h"
#include "walk/NuberoOperationFileExcludeController.h"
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

// Hands an engine runner's callbacks to the strand, with the engine's number.
class NuberoJobRunner::EngineCallbacks : public NuberoProcessLibController {
 public:
  // The runner owns this object, so the plain reference holds for as long as the object lives.
  // `engine` is the slot, 0 or 1, that the strand-side handlers get to tell the two engines apart.
  EngineCallbacks(NuberoJobRunner& runner, int engine) : runner_(runner), engine_(engine) {}
  void updateProgress(const std::string& text, NuberoProcessLib&) override {
    // Once stop() has begun, callbacks are dropped, so that no new work goes to a strand that is
    // being shut down.
    if (runner_.stopped_) return;
    // `text` is captured by copy, as the task may run after the engine's call has returned and its
    // string is gone.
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

// The callback objects must exist before the engines, which are given plain pointers to them.
NuberoJobRunner::NuberoJobRunner(Environment environment)
    : env_(std::move(environment)), strand_(std::make_unique<platform::ThreadQueue>("legacy.runner")) {
  for (int i = 0; i < 2; ++i) callbacks_[i] = std::make_unique<EngineCallbacks>(*this, i);
  mEngineOne = std::make_unique<NuberoProcessLib>(callbacks_[0].get());
  mEngineTwo = std::make_unique<NuberoProcessLib>(callbacks_[1].get());
}

// The engines go right after stop(), while the callback objects they point to still exist. The
// strand has ended by then, so `state_` is read directly; the last job's folder is removed so that
// its files do not stay on disk.
NuberoJobRunner::~NuberoJobRunner() {
  stop();
  mEngineOne.reset();
  mEngineTwo.reset();
  if (!state_.jobFolder.empty()) removeEngineRunFolder(state_.jobFolder);
}

// Runs once: the exchange lets the first caller through, and a later one returns at once, even
// while the first is still at work. Setting the flag first also closes the engine callbacks before
// anything is torn down.
void NuberoJobRunner::stop() {
  if (stopped_.exchange(true)) return;
  if (launcher_) launcher_->cancel();
  if (schedulerUpdate_) schedulerUpdate_->cancel();
  runOnStrand([this] {
    for (const auto& t : postScheduleRefreshes_) t->cancel();
  });
  mEngineOne->stopProcess();
  mEngineTwo->stopProcess();
  // Raised here and joined further down, so the writer thread is asked to end well before this
  // thread waits for it.
  writerStop_ = true;
  runOnStrand([this] { stopDatabaseUpload(); });
  runOnStrand([this] { stopRestoreSearch(); });
  tunnel_.reset();
  // The tasks handed to the strand above must come before this line, as they need it running.
  strand_->stop();
  if (writer_.joinable()) writer_.join();
  stopCDP();
  waitForSendsInFlight();
}

// Returns after the task has run, so it may capture locals by reference. On the strand itself the
// task is called directly: a `sync` from there would wait for itself for ever.
void NuberoJobRunner::runOnStrand(const std::function<void()>& task) {
  if (strand_->isCurrent()) {
    task();
  } else {
    strand_->sync(task);
  }
}

// The environment's clock wins when one is given, so the time can be set from outside; code here
// that needs the current time should call this and not `Date::now()`.
Date NuberoJobRunner::now() const { return env_.now ? env_.now() : Date::now(); }

// A key without a text of its own comes back as the key itself; that and an empty value both give
// an empty path, which callers must test before use.
std::string NuberoJobRunner::keyPath(const std::string& key, const std::string& user) const {
  const std::string value = HVLocalizedString(key);
  if (value.empty() || value == key) return {};
  return text::standardizePath(NuberoDaemonController::formatWithHomeAndUser(value, std::nullopt, user));
}

// As `keyPath`, but filled in with the job's profile home. Before that home is known the result is
// empty, so a path is never built with the home part blank.
std::string NuberoJobRunner::homeKeyPath(const std::string& key, const std::string& user) const {
  const std::string value = HVLocalizedString(key);
  if (value.empty() || value == key || state_.profileHome.empty()) return {};
  return text::standardizePath(NuberoDaemonController::formatWithHomeAndUser(value, state_.profileHome, user));
}

// The flags are atomic, so this may be called from any thread without the strand.
bool NuberoJobRunner::anyEngineRunning() const { return engineActive_[0].load() || engineActive_[1].load(); }

void NuberoJobRunner::publish() {
  if (env_.publish) env_.publish(state_);
}

// The copy is taken on the strand, so a caller on another thread sees one consistent state and can
// keep it while the job goes on.
RunnerJobState NuberoJobRunner::jobState() {
  RunnerJobState copy;
  runOnStrand([&] { copy = state_; });
  return copy;
}

bool NuberoJobRunner::isIdle() {
  bool idle = false;
  // The flags are read in one strand task, so no strand task can change them between the reads. A
  // scheduled job that has been taken up counts as busy even before an engine runs.
  runOnStrand([&] { idle = !state_.mISScheduleBackup && !state_.mIsBackupRunning && !anyEngineRunning(); });
  return idle;
}

// ---- files of the engines and the monitors ----

bool NuberoJobRunner::writeCancelFlag(const std::string& path, bool raise) {
  // Lowering the flag empties the file and does not remove it: "3" means raised, no content means
  // lowered. The atomic write keeps a reader from finding a half-written value, and mode 0644 lets
  // processes of other users read it.
  if (path.empty()) return false;
  safefile::WriteOptions o;
  o.mode = 0644;
  o.makeFolders = true;
  return safefile::writeAtomically(path, raise ? "3" : "", o);
}

// Gives one argument for each of two throttle files in the same folder. With the pattern
// "/a/%@/t.txt" and the user "acct" they are "--bw-file=/a/acct/t.txt" and
// "--bw-file=/a/acct/NBThrottleB.txt".
std::pair<std::string, std::string> NuberoJobRunner::qarnBandwidthArguments(const std::string& pattern,
                                                                            const std::string& user) {
  const std::string path = text::standardizePath(text::format(pattern, {user}));
  return {"--bw-file=" + path, "--bw-file=" + text::deletingLastPathComponent(path) + "/NBThrottleB.txt"};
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
  // Removal follows from these two texts, so an empty pattern or a root that is not absolute ends
  // it here; a relative root would be taken from the current folder.
  if (pattern.empty() || root.empty() || root[0] != '/') return;
  std::error_code ec;
  // With `ec`, a root that cannot be opened gives an empty loop and no exception.
  for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    // Only the account folders themselves: an entry that is a link would take the removal elsewhere.
    struct stat st{};
    if (!text::isSafePathComponent(name) || ::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // The account folder's name fills the pattern, which is why it was checked as a plain path
    // component first. Only the run folder this names is removed, not the account folder.
    const std::string folder = text::standardizePath(text::format(pattern, {name}));
    if (fileio::isDirectory(folder)) removeEngineRunFolder(folder);
  }
}

std::string NuberoJobRunner::listingRequestBody(const std::string& user, const std::string& password,
                                               const std::string& folder) {
  std::string path;
  // A "+" in the folder is replaced by a marker word before escaping, so "a+b" is sent as
  // "aplus_encode_macb". User and password are only percent-escaped.
  for (char c : folder) path += c == '+' ? std::string("plus_encode_mac") : std::string(1, c);
  const auto escaped = [](const std::string& v) {
    return NSStringHalvernExtension::stringByAddingRFC3875PercentEscapesUsingEncodingForKey(v);
  };
  return "user=" + escaped(user) + "&passwd=" + escaped(password) + "&path=" + escaped(path);
}

// Waits for the server's reply and returns its text as it came, for `remoteListingRoot` to read.
// No host, no reply or a status other than 200 all give an empty optional, so the caller cannot
// tell them apart.
std::optional<std::string> NuberoJobRunner::parseURL(const std::string& quotaHost, const std::string& user,
                                                     const std::string& password, const std::string& folder) {
  if (quotaHost.empty()) return std::nullopt;
  URLRequest request("https://" + quotaHost + "/cgi-bin/list_files_mac_new.cgi");
  request.HTTPMethod = "POST";
  // 900 seconds, a quarter of an hour.
  request.timeoutInterval = 900;
  request.HTTPBody = listingRequestBody(user, password, folder);
  request.setValue("application/x-www-form-urlencoded", "Content-Type");
  request.setValue(HVUtility::getUserAgent(), "User-Agent");
  std::optional<URLResponse> response;
  std::optional<std::string> reply = runnerfiles::sendRequest(request, &response);
  if (!reply || !response || response->statusCode != 200) return std::nullopt;
  return reply;
}

// Chooses where the account's backups go on the server and saves the choice. A listing with no
// entries, or with one whose path ends in "_MAC", gives a folder named after this computer; a
// listing with other entries only gives "/". A reply of 20 characters or fewer is not parsed and
// counts as having no entries.
std::string NuberoJobRunner::remoteListingRoot(const std::string& reply, const std::string& account,
                                               const std::string& statePath, const std::string& computerName) {
  const platform::Array entries =
      reply.size() > 20 ? HVUtility::collectServerFiles(reply, account) : platform::Array{};
  bool perMac = entries.empty();
  for (const Value& e : entries) perMac = perMac || text::endsWith(e["filePath"].asString(), "_MAC");
  Value state = readPlist(statePath);
  if (!state.isDictionary()) state = Value::dictionary();
  // Starts from what is stored, so the account's other settings and the other accounts' entries
  // survive the write.
  Value entry = state[account].isDictionary() ? state[account] : Value::dictionary();
  std::string destination = "/";
  if (perMac) {
    destination = AccountHelpers::getRemoteFolderName(computerName);
    entry.set("EnableMultipleMacBackupKey", "1");
    entry.set("MultipleMacFolderName", destination);
  } else {
    // Only the switch changes here: a `MultipleMacFolderName` saved earlier stays in the entry.
    entry.set("EnableMultipleMacBackupKey", "2");
  }
  state.set(account, entry);
  writePlist(statePath, state, 0644);
  return destination;
}

std::vector<std::string> NuberoJobRunner::timeMachineFoldersOf(const std::vector<std::string>&) { return {}; }

// Setting takes the account name from `state_.gNuberoUserName`, so that must be filled in first.
// Clearing needs no name, as it erases the key whoever holds it.
void NuberoJobRunner::setSchedulerBackupStatus(bool set) {
  const std::string path = text::standardizePath(HVLocalizedString("ApplicationStatusPath"));
  if (path.empty()) return;
  // The account of the running job: "Schedule" in the status file, and for continuous protection
  // also "CDP" in the protection status file beside it.
  const auto mark = [&](const std::string& file, const char* key, bool on) {
    // The file is read afresh and only the one key changed, so marks under other keys stay. A file
    // that does not read as a dictionary is replaced by a new one.
    Value status = readPlist(file);
    if (!status.isDictionary()) status = Value::dictionary();
    if (on) {
      status.set(key, state_.gNuberoUserName);
    } else {
      // Nothing to clear means nothing to write, so clearing does not create a file that was not
      // there.
      if (!status.contains(key)) return;
      status.erase(key);
    }
    if (!writePlist(file, status, 0644)) daemonTrace(" exception setSchedulerBackupStatus");
  };
  if (set) daemonTrace(" start setSchedulerBackupStatus");
  mark(path, "Schedule", set);
  // Clearing always covers the protection file as well, whatever the job state says by then, so a
  // "CDP" mark cannot outlast its job because the state was reset first.
  if (!set || state_.mISCDPBackupRunning) mark(text::deletingLastPathComponent(path) + "/CDPbkpstat.plist", "CDP", set);
}

// The state in memory changes even when there is no usable path; only the file is then left out.
void NuberoJobRunner::writeSchedulerState(const std::string& value) {
  state_.mSchedulerState = value;
  const std::string path = text::standardizePath(HVLocalizedString("SchedulerState"));
  if (path.empty() || path[0] != '/') return;
  safefile::WriteOptions o;
  o.makeFolders = true;
  safefile::writeAtomically(path, value, o);
}

// Whatever is still needed from the old job must be read before this call. That includes
// `jobFolder`: the destructor removes only the folder named in the state at that time.
void NuberoJobRunner::resetJobState() {
  // The throttle value a pause saved outlives the job: a later resume puts it back.
  const bool keepThrottle = state_.savedThrottle;
  // Both values are copied out before the assignment below wipes the whole state.
  const std::string throttle = state_.mCurrentThrottleValue;
  state_ = RunnerJobState{};
  jobOnlineLog_.reset();
  state_.savedThrottle = keepThrottle;
  state_.mCurrentThrottleValue = throttle;
}

// ---- session log and notices ----

void NuberoJobRunner::openSessionLog() {
  // Cleared first, so that an early return leaves no path of an earlier job behind; with an empty
  // path `sessionLine` and `summaryLine` write nothing.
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
  // The name begins with a space: ten o'clock on 6 March 2026 gives " 03-06-2026-10-00-00" in
  // local time. Anything that looks these files up by name must keep that space.
  std::strftime(name, sizeof name, " %m-%d-%Y-%H-%M-%S", &tm);
  state_.mSessionFilePath = folder + "/" + name;
  state_.mErrorLogsFilePath = state_.mSessionFilePath + "_error";
}

void NuberoJobRunner::sessionLine(const std::string& line) {
  if (state_.mSessionFilePath.empty()) return;
  safefile::append(state_.mSessionFilePath, line + "\n", 0600, true);
  // Remembered for `summaryLine`, which compares against it to keep a protection job's last line
  // from appearing twice.
  state_.lastSessionLine = line;
}

void NuberoJobRunner::summaryLine(const std::string& line) {
  if (state_.mSessionFilePath.empty()) return;
  // A protection job's summary is its session log's end: a line the log has just taken is not
  // written twice.
  if (state_.mISCDPBackupRunning) {
    if (line != state_.lastSessionLine) sessionLine(line);
    return;
  }
  // Other jobs keep their summary in a file of its own beside the log, with ".summary" added to
  // the log's full name.
  safefile::append(state_.mSessionFilePath + ".summary", line + "\n", 0600, true);
}

// ---- signed-in accounts without a scheduled backup ----

void NuberoJobRunner::checkForNoScheduledJobs(const Items& items) {
  // The list holds one account name per line; names are trimmed and blank lines skipped. An
  // account is passed on when no item of type `kBackupJob` carries exactly its name, whatever the
  // status or time of its items.
  const std::string list = text::standardizePath(HVLocalizedString("LoggedInUserNamesListPath"));
  if (list.empty() || list[0] != '/') return;
  for (const std::string& line : text::split(readText(list), "\n")) {
    const std::string name = text::trim(line);
    if (name.empty()) continue;
    // Only an item of an account that may act for the service user stands for its backups.
    const bool hasBackup = std::any_of(items.begin(), items.end(), [&](const NuberoScheduleItem& i) {
      return i.nuberoUserName == name && i.scheduleType == NuberoScheduleItem::kBackupJob && !namesAnotherAccountsServiceUser(i);
    });
    if (!hasBackup) displayNoScheduledJobsAlertForUser(name);
  }
}

// The marker file holds the day the count began. The first call writes it, and later calls leave
// it alone until the limit is reached and the alert is switched on; then the notice is handled and
// the marker removed, so the call after that starts a new count. With a limit of 3, notices for an
// account thus lie at least three days apart.
void NuberoJobRunner::displayNoScheduledJobsAlertForUser(const std::string& account) {
  // The name becomes a folder name of root's: only a plain component.
  if (!text::isSafePathComponent(account)) return;
  const std::string folder = keyPath("RootUserFolder", account);
  if (folder.empty()) return;
  const std::string marker = folder + "/NoScheduledJobs.txt";
  const std::optional<std::string> console = env_.consoleUser ? env_.consoleUser() : std::nullopt;
  Value entry;
  // The day limit and the alert switch come from the console user's settings, under the account's
  // name. With no console user `entry` stays empty.
  if (console) {
    if (const std::optional<std::string> home = platform::hostpaths::homeForUser(*console)) {
      entry = readPlist(text::standardizePath(
          NuberoDaemonController::formatWithHomeAndUser(HVLocalizedString("ApplicationUserDefault"), home, std::nullopt)))[account];
    }
  }
  const Value& field = entry["BackupFailTextFieldValue"];
  // The limit may be stored as text or as a number. A missing field, or text that does not start
  // with a number, gives 0, which `noScheduleNoticeDue` counts as 2 days.
  const long long limit = field.isString() ? std::atoll(field.asString().c_str()) : field.asInt(0);
  if (fileio::exists(marker)) {
    const std::optional<Date> since = parseMarkerText(text::trim(readText(marker)));
    // A marker that does not read as a date starts the count again.
    if (since) {
      // While the alert is switched off the marker keeps its old date, so switching it on later
      // can bring the notice at the next call.
      if (noScheduleNoticeDue(*since, now(), limit) && entry["ScheduleBackupFailAlert"].toBool()) {
        daemonTrace("No scheduled backup job for the account " + account);
        const bool allowed = !AdminNotificationBlock::isBlocked(account);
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
        // Removed also when the account's notices are blocked, so a blocked account begins a new
        // count as well and is not tested again at every call.
        safefile::removeFile(marker);
      }
      return;
    }
  }
  // Reached when there is no marker or its text is not a date: the count starts now.
  safefile::WriteOptions o;
  o.mode = 0600;
  o.makeFolders = true;
  safefile::writeAtomically(marker, markerText(now()), o);
}

// ---- logout state ----

void NuberoJobRunner::setBackupProgressState(bool running) {
  // Setting marks only the entry of the account in `CurrentSchedulerUser`, adding one if needed.
  // Clearing takes no account and lowers the flag in every entry, so it works after the job state
  // has been reset.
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
      // `push_back` may move the list's storage and so invalidate `it`; it has to be taken again.
      // The new entry starts at false, and the step below raises it like an existing one.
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
  // The file is written only when a flag really changed, so repeated calls with the same value
  // leave it alone.
  if (changed) writePlist(path, Value(entries), 0644);
}

// Hands out an account's saved session once: the entry loses it as it is read, so the next call
// finds none. Entries are matched by "NuberoUser", not by the "UserName" that
// `setBackupProgressState` looks for.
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
    // The first matching entry gives the result, but the loop goes on, so that duplicates lose
    // their session too and cannot turn up at a later call.
    if (!session) session = std::as_const(e)["Session"].asString();
    platform::Dictionary d = e.asDictionary();
    d.erase("NuberoUser");
    d.erase("Session");
    // Only the two session keys go; the entry stays in the list with its other fields, among them
    // any progress flag.
    e = Value(std::move(d));
    changed = true;
  }
  if (changed) writePlist(path, Value(entries), 0644);
  return session;
}

}  // namespace legacy
