// Console user, sessions and system events of the daemon controller.

#include <fcntl.h>
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmp.h>

#include <cstdlib>
#include <cstring>

#include "link/IPCMessageType.h"
#include "daemon/NuberoDaemonController.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/BackupVolume.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/FileIO.h"
#include "platform/HostPaths.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"

namespace {

namespace text = platform::text;
namespace fileio = platform::fileio;
using Value = platform::Value;

void daemonTrace(const std::string& line) { HVBackupProgressLogger::progressLogger().logDaemonTrace(line, true); }

// The users of the login records of user processes.
std::vector<std::string> utmpUserProcesses() {
  std::vector<std::string> users;
  // A file that cannot be opened counts as nobody being logged in. O_CLOEXEC keeps the descriptor
  // from passing to programs the daemon starts.
  const int fd = ::open(HVUtility::machineSources().utmpPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return users;
  struct utmp record {};
  // Only whole records count: the end of the file, an error or a cut-off last record ends the
  // loop.
  while (::read(fd, &record, sizeof record) == static_cast<ssize_t>(sizeof record)) {
    if (record.ut_type != USER_PROCESS) continue;
    // A name that fills the whole field has no closing zero byte, so the length is bounded by the
    // field's size. A user with several logins appears several times.
    users.emplace_back(record.ut_user, strnlen(record.ut_user, sizeof record.ut_user));
  }
  ::close(fd);
  return users;
}

// Where the desktop platform asks whether the user's "Finder" runs, this system asks whether the
// user has a live graphical session: that is what ends when the user logs out of the desktop.
bool graphicalSessionRunning(const std::string& user) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  // The reentrant lookup keeps its strings in buf, so buf must outlive found. An unknown account
  // and a failed lookup both mean no session.
  if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  char** sessions = nullptr;
  // The 0 asks for sessions whether active or not, so a desktop left in the background by a user
  // switch still counts.
  const int n = sd_uid_get_sessions(found->pw_uid, 0, &sessions);
  if (n <= 0 || !sessions) return false;
  bool running = false;
  for (int i = 0; i < n; ++i) {
    char* type = nullptr;
    char* state = nullptr;
    // Text consoles and remote shells have other types and do not keep the user counted as logged
    // in to the desktop.
    if (sd_session_get_type(sessions[i], &type) >= 0 && type &&
        (std::strcmp(type, "x11") == 0 || std::strcmp(type, "wayland") == 0 || std::strcmp(type, "mir") == 0)) {
      // Only a state that reads "closing" rules a session out; one whose state cannot be read
      // counts as running. One live session among several is enough.
      running = running || !(sd_session_get_state(sessions[i], &state) >= 0 && state &&
                             std::strcmp(state, "closing") == 0);
    }
    // The library allocates the strings, each session name and the array, and the caller frees
    // them. The loop therefore does not stop at the first match, which would leak the remaining
    // names.
    std::free(type);
    std::free(state);
    std::free(sessions[i]);
  }
  std::free(sessions);
  return running;
}

// All three flags start as false, the resting state from which
// checkIfApplicationIsRunningForProfile can record a logout.
Value newLogoutEntry(const std::string& user) {
  return Value::dictionary(
      {{"BackupProgressState", false}, {"LoginState", false}, {"LogoutState", false}, {"UserName", user}});
}

// The index of the user's entry in the logout-state array; -1 when it has none.
long entryIndex(const Value& states, const std::optional<std::string>& user) {
  if (!user) return -1;
  const platform::Array& entries = states.asArray();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Value& name = entries[i]["UserName"];
    // An entry whose name is not text is passed over.
    if (name.isString() && name.asString() == *user) return static_cast<long>(i);
  }
  return -1;
}

bool flag(const Value& entry, const char* key) { return entry[key].toBool(); }

}  // namespace

// ---- Console user helpers ----

std::optional<std::string> NuberoDaemonController::askConsoleUser() const {
  // A function set in env_ takes the place of asking the system.
  return env_.consoleUser ? env_.consoleUser() : HVUtility::currentConsoleUserName();
}

std::string NuberoDaemonController::resolveConsoleUserName(const std::optional<std::string>& user) const {
  // A name counts only if the host knows a home for it; otherwise the last console user stands in.
  if (user && !user->empty() && platform::hostpaths::homeForUser(*user)) return *user;
  return env_.lastConsoleUser ? env_.lastConsoleUser() : HVUtility::lastConsoleUserName();
}

std::optional<std::string> NuberoDaemonController::dynamicStoreConsoleUser() const {
  {
    std::lock_guard lock(consoleAnswerMutex_);
    // What matters is whether an answer is kept, not whether it names a user: a kept answer
    // without a user means that nobody was at the screen. An answer asked for below is not kept;
    // only refreshConsoleUserAnswer does that.
    if (consoleAnswer_) return consoleAnswer_->user;
  }
  return askConsoleUser();
}

// Gives the resolved name from the same kept answer, so the last console user appears here when
// the present one is missing or has no home.
std::string NuberoDaemonController::getConsoleUserName() const {
  {
    std::lock_guard lock(consoleAnswerMutex_);
    if (consoleAnswer_) return consoleAnswer_->resolved;
  }
  return resolveConsoleUserName(askConsoleUser());
}

std::optional<std::string> NuberoDaemonController::refreshConsoleUserAnswer() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(consoleAnswerMutex_);
    // The count is noted before asking, and the lock is not held while the system is asked. If it
    // was 4 and an event makes it 5 meanwhile, the answer goes back to this caller but is not
    // kept.
    generation = consoleAnswerGeneration_;
  }
  ConsoleUserAnswer answer;
  answer.user = askConsoleUser();
  answer.resolved = resolveConsoleUserName(answer.user);
  // An answer is kept only while the watcher runs, since it is the watcher's events that discard
  // it; without them it would go stale.
  if (consoleWatcherRunning_) {
    std::lock_guard lock(consoleAnswerMutex_);
    // A change event while this pass asked: the answer may predate it; the pass that event
    // queued keeps the newer one.
    if (generation == consoleAnswerGeneration_) consoleAnswer_ = answer;
  }
  return answer.user;
}

void NuberoDaemonController::forgetConsoleUserAnswer() {
  std::lock_guard lock(consoleAnswerMutex_);
  // Both steps are needed under the one lock: the reset drops an answer already kept, the higher
  // count stops one still being asked for from being kept afterwards.
  consoleAnswer_.reset();
  ++consoleAnswerGeneration_;
}

// Gives the recorded user, which may differ from who is at the screen now: consoleUserCallback
// does not record "loginwindow", so the previous user stays here at the login screen.
std::optional<std::string> NuberoDaemonController::currentUserName() const {
  std::lock_guard lock(consoleMutex_);
  return mConsoleUserName_;
}

// Sets the name without the steps of didConsoleUserChanged. A later event with the same name then
// sees no change.
void NuberoDaemonController::setPresentConsoleUserName(const std::string& name) {
  std::lock_guard lock(consoleMutex_);
  mConsoleUserName_ = name;
}

bool NuberoDaemonController::isConsoleUserNameNIL() const {
  std::optional<std::string> user = dynamicStoreConsoleUser();
  // The login screen counts as nobody.
  return !user || *user == "loginwindow";
}

std::string NuberoDaemonController::profileNameForConsole() const {
  std::optional<std::string> user = dynamicStoreConsoleUser();
  // Unlike getConsoleUserName, this passes on a present name without looking for its home, even
  // "loginwindow".
  if (user) return *user;
  return env_.lastConsoleUser ? env_.lastConsoleUser() : HVUtility::lastConsoleUserName();
}

std::optional<std::string> NuberoDaemonController::consoleUserNameformultipleprofileName() const {
  std::optional<std::string> console = currentUserName();
  if (!console) return std::nullopt;
  // The recorded console user is given back only while the login records still list it.
  for (const std::string& user : env_.loginRecordUsers ? env_.loginRecordUsers() : utmpUserProcesses()) {
    if (user == *console) return console;
  }
  return std::nullopt;
}

std::optional<platform::Value> NuberoDaemonController::getActiveUserDetails() const {
  const std::string path = pathForApplicationFile(34);
  if (path.empty()) return std::nullopt;
  std::optional<Value> details = platform::plist::readFile(path);
  // A file that cannot be read and one that holds something other than a dictionary are treated
  // alike, as no details.
  if (!details || !details->isDictionary()) return std::nullopt;
  return details;
}

bool NuberoDaemonController::isApplicationRunningForLogoff(const std::string& executable,
                                                           const std::optional<std::string>& user) const {
  if (!user || user->empty()) return false;
  return processIDsForUserName(executable, *user) > 0;
}

std::map<std::string, std::string> NuberoDaemonController::homeDirProfile() const {
  std::lock_guard lock(consoleMutex_);
  return homeDirProfile_;
}

// ---- The console-user watcher ----

void NuberoDaemonController::consoleUserKeyChanged() {
  // The kept answer is dropped on the caller's thread before the pass is queued, so whoever asks
  // in the meantime gets a fresh answer and not the old user.
  forgetConsoleUserAnswer();
  if (consoleUserThread_) {
    consoleUserThread_->async([this] { consoleUserCallback(); });
  } else {
    consoleUserCallback();
  }
}

void NuberoDaemonController::consoleUserCallback() {
  std::optional<std::string> current = refreshConsoleUserAnswer();
  // With nobody at the screen the recorded name stays as it was.
  if (!current) return;
  bool changed = false;
  {
    // Comparing and storing under one lock means that two passes with the same new name announce
    // it once. The announcement waits until the lock is released, because didConsoleUserChanged
    // takes consoleMutex_ itself.
    std::lock_guard lock(consoleMutex_);
    if ((!mConsoleUserName_ || *mConsoleUserName_ != *current) && *current != "loginwindow") {
      mConsoleUserName_ = *current;
      changed = true;
    }
  }
  if (changed) didConsoleUserChanged(*current);
}

void NuberoDaemonController::didConsoleUserChanged(const std::string& name) {
  if (name.empty() || name == " " || name == "loginwindow") return;
  {
    std::lock_guard lock(consoleMutex_);
    bool known = false;
    // The map's key is the home, so the account is searched for among the values. An account
    // without a known home is not added and is tried again at its next change.
    for (const auto& [home, profile] : homeDirProfile_) known = known || profile == name;
    if (!known) {
      if (std::optional<std::string> home = platform::hostpaths::homeForUser(name)) homeDirProfile_[*home] = name;
    }
  }
  if (mIsRunning() && !mISCDPBackupRunning_) sendRunningScheduledJobNotice();
  if (std::optional<std::string> home = consoleHome()) writeUserHomePath(*home);
}

// ---- Session switches and the logout-state file ----

std::optional<platform::Value> NuberoDaemonController::readLogoutStates() const {
  // No path, an unreadable file and one that is not an array all give nullopt. The callers differ
  // in what follows: two of them stop, while checkIfApplicationIsRunningForProfile goes on with an
  // empty list.
  if (applicationFilePathLogoutState.empty()) return std::nullopt;
  std::optional<Value> states = platform::plist::readFile(applicationFilePathLogoutState);
  if (!states || !states->isArray()) return std::nullopt;
  return states;
}

void NuberoDaemonController::createUserLogoutStatePlist() {
  const std::optional<std::string> user = currentUserName();
  if (!user || applicationFilePathLogoutState.empty()) return;
  Value states = Value::array();
  if (fileio::exists(applicationFilePathLogoutState)) {
    std::optional<Value> existing = readLogoutStates();
    // An unreadable file is an empty array: nothing is appended to it and nothing written. A
    // readable empty array is a list without this user's entry: it gets one.
    if (!existing) return;
    states = *existing;
    // An entry that exists is left alone, so a repeated call does not wipe its flags.
    if (entryIndex(states, user) >= 0) return;
  }
  states.push_back(newLogoutEntry(*user));
  platform::plist::writeFile(applicationFilePathLogoutState, states, platform::plist::Format::Xml, 0644);
}

// Records a logout or the login after it. The argument says whose desktop is looked for, but the
// entry changed is always that of the recorded console user. No user, or an empty name, counts as
// not running.
void NuberoDaemonController::checkIfApplicationIsRunningForProfile(const std::optional<std::string>& user) {
  const bool running = user && !user->empty() &&
                       (env_.desktopRunningForUser ? env_.desktopRunningForUser(*user) : graphicalSessionRunning(*user));
  const std::optional<std::string> console = currentUserName();
  std::optional<Value> read = readLogoutStates();
  Value states = read ? *read : Value::array();
  const long index = entryIndex(states, console);
  if (running) {
    if (index < 0) return;
    // The reference points into states, so setting a flag changes the list that is then written as
    // a whole.
    Value& entry = (*states.arrayPtr())[static_cast<std::size_t>(index)];
    // A login is recorded only after a logout: LogoutState true with LoginState false turns into
    // false and true. An entry with both flags false stays as it is.
    if (flag(entry, "LogoutState") && !flag(entry, "LoginState")) {
      entry.set("LogoutState", false);
      entry.set("LoginState", true);
      daemonTrace(text::format("Application running for profileName: %@ and updated logout - login states: %@",
                               {*user, platform::plist::serialize(entry).value_or("")}));
      platform::plist::writeFile(applicationFilePathLogoutState, states, platform::plist::Format::Xml, 0644);
    }
    return;
  }
  daemonTrace(text::format("Application not running for profileName: %@|mConsoleUserName: %@",
                           {user.value_or("(null)"), console.value_or("(null)")}));
  if (index >= 0) {
    Value& entry = (*states.arrayPtr())[static_cast<std::size_t>(index)];
    // A logout is recorded only from the resting state. An entry with its login flag set first has
    // to be reset by profileSwitchHandler.
    if (!flag(entry, "LoginState") && !flag(entry, "LogoutState")) {
      entry.set("LogoutState", true);
      entry.set("LoginState", false);
    }
  }
  // The empty list that stands in for an unreadable file is not written, so that file is not
  // overwritten.
  if (states.size() > 0) {
    platform::plist::writeFile(applicationFilePathLogoutState, states, platform::plist::Format::Xml, 0644);
  }
}

// Runs in a fixed order: make sure the console user has an entry, bring its flags up to date, then
// act on them. Logging out sets LogoutState, the next login turns that into LoginState, and the
// branch below clears both, ready for another round.
void NuberoDaemonController::profileSwitchHandler() {
  daemonTrace("Profile switch found");
  createUserLogoutStatePlist();
  const std::optional<std::string> console = currentUserName();
  std::optional<std::string> tested;
  // When the recorded user is also the one at the screen it is tested directly; otherwise only if
  // the login records still hold it.
  if (console && profileNameForConsole() == *console) {
    tested = console;
  } else {
    tested = consoleUserNameformultipleprofileName();
  }
  checkIfApplicationIsRunningForProfile(tested);

  // Read again from disk, because the check above leaves its result only in the file.
  std::optional<Value> read = readLogoutStates();
  if (!read) return;
  Value states = *read;
  const long index = entryIndex(states, console);
  if (index < 0) return;
  Value& entry = (*states.arrayPtr())[static_cast<std::size_t>(index)];
  const bool logout = flag(entry, "LogoutState");
  const bool login = flag(entry, "LoginState");
  const bool backup = flag(entry, "BackupProgressState");
  if (!logout && login) {
    // A login after a recorded logout: the entry starts afresh and the daemon goes on. Ending it
    // here would stop a running job's engines mid-job, and its status 0 would leave the service
    // stopped; a job that goes on keeps its own session log, so none is recorded for a later job.
    entry.set("LogoutState", false);
    entry.set("LoginState", false);
    daemonTrace("theuserLogoffDictEditted YES: " + platform::plist::serialize(entry).value_or(""));
    if (platform::plist::writeFile(applicationFilePathLogoutState, states, platform::plist::Format::Xml, 0644)) {
      daemonTrace("[LMode]: Statement 9: " + platform::plist::serialize(states).value_or(""));
    }
  } else if (logout && !login && backup) {
    daemonTrace("checkForShowProgress: Backup in progress and user logged out");
    daemonTrace("[LMode]: Statement 8: " + platform::plist::serialize(entry).value_or(""));
    updateSchedularPauseState();
  }
}

void NuberoDaemonController::updateSchedularPauseState() {
  const std::string user = legacyScheduleState().CurrentSchedulerUser;
  // Without a scheduled job's user there is no pause file to reset.
  if (!text::isSafePathComponent(user)) return;
  const std::string folder = text::standardizePath(text::format(HVLocalizedString("RootUserFolder"), {user}));
  if (!text::startsWith(folder, "/")) return;
  fileio::atomicWrite(folder + "/pause.txt", "0", 0644);
}

// ---- Sleep, wake and volumes ----

void NuberoDaemonController::sleepEventHandler() {
  // Running operations hear of the sleep before remote management does; wakeEventHandler keeps the
  // same order.
  seams_.coordinator->manageSystemSleepForCoreOperations(CoordinatorService::PowerEvent::WillSleep);
  seams_.remoteManagement->receiveSleepNotification();
}

void NuberoDaemonController::wakeEventHandler() {
  seams_.coordinator->manageSystemSleepForCoreOperations(CoordinatorService::PowerEvent::DidWake);
  seams_.remoteManagement->receiveWakeNotification();
}

void NuberoDaemonController::volumesChangedMountedNotification(const std::string& devicePath) {
  for (const auto& [key, entry] : registry_.fileEnumerationControllers()) {
    // Entries without a controller have nobody to tell.
    if (entry.EnumerationObj) seams_.enumeration->volumeMounted(entry.EnumerationObj, devicePath);
  }
  if (auto cdp = qarnCDPBackupController()) cdp->volumeChanged(devicePath);
}

void NuberoDaemonController::volumesChangedUnMountedNotification(const std::string& devicePath) {
  for (const auto& [key, entry] : registry_.fileEnumerationControllers()) {
    if (entry.EnumerationObj) seams_.enumeration->volumeUnmounted(entry.EnumerationObj, devicePath);
  }
  if (auto cdp = qarnCDPBackupController()) cdp->volumeChanged(devicePath);
  // Running backups are told of an unmount only; a mount reaches just the scans and the CDP
  // controller.
  observeVolumeUnmountForOngoingBackupOperationsForVolumePath(devicePath);
}

void NuberoDaemonController::observeVolumeUnmountForOngoingBackupOperationsForVolumePath(const std::string& path) {
  seams_.coordinator->volumeUnmountNotificationForVolumeName(path);
}

void NuberoDaemonController::backupsetFileFolderDoesNotExistDuringEnumeration(const std::string& path) {
  // A missing item is recorded only if a disconnected volume explains it; one simply gone from a
  // present volume leaves the set alone.
  if (std::optional<std::string> volume = backupvolume::disconnectedVolumeOfMissingItem(path)) {
    std::lock_guard lock(sharedMutex_);
    ejectedVolumeSetForScheduleBackup_.insert(*volume);
  }
}

// ---- Reachability and idle ----

void NuberoDaemonController::reachabilityCallback(bool reachable, bool connectionRequired, bool watching) {
  // Without watching, the event is ignored and isReachable_ keeps its last value.
  if (!watching) return;
  // A network that first needs a connection to be set up counts as unreachable.
  if (reachable && !connectionRequired) {
    // Only the reachable side is reported once per change. The events reachable, reachable,
    // unreachable, unreachable send true once and false twice.
    if (isReachable_) return;
    seams_.remoteManagement->networkReachability(Value::dictionary({{"Rechability", true}}));
    isReachable_ = true;
  } else {
    seams_.remoteManagement->networkReachability(Value::dictionary({{"Rechability", false}}));
    isReachable_ = false;
  }
}

void NuberoDaemonController::idleStarted() {
  // Flag and marker are set before the throttle update, so the update already meets the new state.
  // The marker file stays until idleEnded removes it.
  mIsSystemInIdleState_ = true;
  const std::string marker = HVLocalizedString("SystemIdleStateFilePath");
  if (text::startsWith(marker, "/")) fileio::atomicWrite(marker, "", 0644);
  seams_.operationEntry->updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation();
}

void NuberoDaemonController::idleEnded() {
  // Undoes idleStarted in the same order, flag and marker first, so running backups are updated on
  // the basis that the machine is in use again.
  mIsSystemInIdleState_ = false;
  const std::string marker = HVLocalizedString("SystemIdleStateFilePath");
  if (text::startsWith(marker, "/")) HVUtility::removeFile(marker);
  seams_.operationEntry->updateBandwidthThrottleAfterSystemIdleForAllCurrentBackupOperation();
}
