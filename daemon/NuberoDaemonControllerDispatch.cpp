// The daemon's handling of every message of the local link.

#include <grp.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "daemon/HomeFolderPermission.h"
#include "link/IPCMessageFrame.h"
#include "link/IPCMessageType.h"
#include "daemon/MonitorNetworkSettings.h"
#include "daemon/NuberoDaemonController.h"
#include "foundation/accounts/DesktopAccountFolder.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/accounts/ServiceUserHolders.h"
#include "foundation/accounts/UserDS.h"
#include "logging/HVBackupProgressLogger.h"
#include "platform/Groups.h"
#include "platform/HostPaths.h"
#include "platform/Json.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"
#include "schedule/SchedulesSwitch.h"

namespace {

namespace text = platform::text;
using Value = platform::Value;
using Type = IPCMessageType;

HVBackupProgressLogger& logger() { return HVBackupProgressLogger::progressLogger(); }
void daemonTrace(const std::string& line) { logger().logDaemonTrace(line, true); }

// The text under `key`, when it is one.
std::optional<std::string> textField(const Value& data, const char* key) {
  // A value of another kind yields nullopt, not an empty string, so a caller can tell a field that
  // is not text from one that is text but empty. An empty string still counts as text here.
  const Value& v = data[key];
  if (!v.isString()) return std::nullopt;
  return v.asString();
}

// The answer to a pause, resume or stop of an operation that does not run: the request's own
// keys, and a refusal that ends nothing.
Value nothingRunsAnswer(const Value& request) {
  // The answer is put together from the request so that its sender can match it to what it asked
  // for.
  Value answer = Value::dictionary({{"type", "operationProgress"}, {"progressType", 6}});
  // A name or number is copied only when the request holds it in the expected kind; a malformed
  // request gets a shorter answer and no wrongly typed fields.
  for (const char* key : {"userName", "profileName"})
    if (request[key].isString()) answer.set(key, request[key]);
  for (const char* key : {"operationType", "operationDetailedType", "operationStartType", "actionType"})
    if (request[key].isNumber()) answer.set(key, request[key].asInt());
  // An operation type of 2 or more is worded as a restore and a lower one as a backup: 3 gives "No
  // restore is running for this service user.", 1 gives the backup text.
  const bool restore = request["operationType"].asInt() >= 2;
  answer.set("operationData",
             Value::dictionary({{"completionStatus", 1},
                                {"isRefused", true},
                                {"errorString", restore ? "No restore is running for this service user."
                                                        : "No backup is running for this service user."}}));
  return answer;
}

// The accounts signed in on this machine, one a line: the runner's no-schedule notice reads them.
void noteLoggedInAccount(const std::string& user, bool signedIn) {
  // The name becomes one line of the file, so a name with a line break in it would read back as
  // two accounts. Such a name, or one that cannot stand as a single path component, leaves the
  // list as it is.
  if (!text::isSafePathComponent(user) || user.find_first_of("\r\n") != std::string::npos) return;
  const std::string path = text::standardizePath(HVLocalizedString("LoggedInUserNamesListPath"));
  if (path.empty() || path[0] != '/') return;
  // One lock for all callers spans the read, the change and the write. Without it two sign-ins
  // handled at once could both read the old list, and the later write would lose the other's name.
  static std::mutex lock;
  std::lock_guard guard(lock);
  std::vector<std::string> names;
  // A file that cannot be read counts as an empty list, so the first sign-in creates it.
  for (const std::string& line : text::split(platform::safefile::readFile(path).value_or(""), "\n")) {
    const std::string name = text::trim(line);
    // The user's own line is left out for a sign-in as well as for a sign-out, and only a sign-in
    // appends it again below. From the lines a and b, a sign-in of a gives b, a, and a sign-out of
    // a gives b. A repeated sign-in therefore leaves no duplicate.
    if (!name.empty() && name != user) names.push_back(name);
  }
  if (signedIn) names.push_back(user);
  std::string bytes;
  for (const std::string& name : names) bytes += name + "\n";
  platform::safefile::WriteOptions o;
  // Mode 0644 lets other accounts read the list while only the file's owner can change it.
  o.mode = 0644;
  o.makeFolders = true;
  platform::safefile::writeAtomically(path, bytes, o);
}

// Builds the envelope of "type" and "data" that the messages to monitors and applications below
// share; the payload may be a dictionary or plain text.
Value monitorsMessage(const char* type, const Value& data) { return Value::dictionary({{"type", type}, {"data", data}}); }

// A destination-index database of a local backup lies in the user's folder on a mounted volume.
bool localDatabasePathAllowed(const std::string& path, const std::string& user) {
  namespace fs = std::filesystem;
  // A relative path would be resolved against the daemon's working directory, and the user name is
  // put into a folder template below, where a separator in it would move the allowed root
  // elsewhere.
  if (!text::startsWith(path, "/") || !text::isSafePathComponent(user)) return false;
  std::error_code ec;
  // Resolves links and ".." in the part of the path that exists, so that the prefix test compares
  // real places and not spellings. The last components need not exist yet.
  const std::string wanted = fs::weakly_canonical(path, ec).string();
  if (ec) return false;
  for (const std::string& volume : HVUtility::listMountedVolumesPaths()) {
    // The root file system is listed as a mounted volume too, but a folder on it does not count as
    // lying on a backup volume.
    if (volume == "/") continue;
    for (const char* key : {"LDBLocalFolder", "WifiLDBLocalFolder"}) {
      // Volume and user fill the template's two places in this order. A template that does not
      // give an absolute path is passed over.
      const std::string folder = text::format(HVLocalizedString(key), {volume, user});
      if (!text::startsWith(folder, "/")) continue;
      const std::string root = fs::weakly_canonical(folder, ec).string();
      // The slash after the root keeps a sibling from matching: with the root /v/u the path /v/u/x
      // passes, while /v/u2/x and /v/u itself do not. An error resolving one candidate folder only
      // skips that candidate, as the next call sets ec anew.
      if (!ec && text::startsWith(wanted, root + "/")) return true;
    }
  }
  return false;
}

}  // namespace

// The leading :: picks the free function; the bare name would find this method again and recurse
// without end.
int NuberoDaemonController::messageEnum(const std::string& type) { return ::messageEnum(type); }

// Stores the switch first and then answers the asking connection alone. A malformed request is
// answered too: "saved" is false then, and the answer repeats only those fields that came in the
// right kind.
void NuberoDaemonController::handleSchedulesSwitch(const DaemonMessage& message) {
  // The link's peer check let a non-root peer through only with its own account's name.
  const std::optional<std::string> profile = textField(message.data, "profileName");
  const Value& enabled = message.data["enabled"];
  bool saved = false;
  if (profile && enabled.isBool()) {
    saved = schedulesswitch::setAccountSchedulesEnabled(*profile, enabled.asBool());
    logger().logScheduleTrace(std::string(enabled.asBool() ? "Enabled" : "Disabled") + " all scheduled jobs of profile " +
                                  *profile + (saved ? "" : ": the switch could not be written"),
                              true);
  }
  // The switch is already stored at this point, so a message without a connection loses only its
  // answer.
  if (!message.connection) return;
  Value answer = Value::dictionary({{"saved", saved}});
  if (profile) answer.set("profileName", *profile);
  if (enabled.isBool()) answer.set("enabled", enabled.asBool());
  // The body is built before anything is sent because its size goes out first, as a frame of its
  // own; the same bytes must then follow unchanged.
  const std::string body = IPCMessageFrame::body(monitorsMessage("SchedulesSwitch", answer));
  message.connection->writeFrame(IPCMessageFrame::lengthBytes(body.size()), IPCMessageFrame::kLengthTag, body,
                                 IPCMessageFrame::kBodyReadTag);
}

// Names the service user of the running job, or the job's scheduler user when no service user is
// set for it. With no job running the result is an empty string, which callers have to tell apart
// from a name.
std::string NuberoDaemonController::legacyJobServiceUser() const {
  if (!mIsRunning()) return std::string();
  const LegacyScheduleState s = legacyScheduleState();
  return s.serviceUser.empty() ? s.CurrentSchedulerUser : s.serviceUser;
}

// Turns the link's record into the form the handlers take. A record without a connection does not
// count as sent by root, so it gets none of the exceptions made for a root peer.
void NuberoDaemonController::didReceiveIPCMessage(const IPCMessageRecord& record) {
  didReceiveIPCMessage(DaemonMessage{record.type, record.data, record.connection,
                                     record.connection && record.connection->isRootPeer()});
}

// Turns the type's text into its code and runs the one branch for it. A text that maps to 0 is
// dropped without a trace or an answer. Branches that answer do so through the message's own
// connection; the others hand the payload to a service or a handler method.
void NuberoDaemonController::didReceiveIPCMessage(const DaemonMessage& message) {
  const int code = messageEnum(message.type);
  if (code == 0) return;
  // What a peer may ask for was settled by the link's peer check (NuberoTCPServer::peerVerdict).
  const Value& data = message.data;
  // Guards the branches that read keys from the payload. The ping handlers have no such guard here
  // because they check their two names themselves, and StopSizeCalculation and ScThrottlechanged
  // pass the payload on as it came.
  const bool fields = data.isDictionary();
  auto& s = seams_;
  switch (static_cast<Type>(code)) {
    case Type::PingMessage:
      handlePingMessage(message);
      break;
    case Type::PingFromMonitor:
      handlePingFromMonitor(message);
      break;
    case Type::SetPermisson:
      // This message has two forms: with a dictionary it names one folder in a home and is
      // answered to its sender, without one it is about the application's own folder.
      if (fields) {
        setHomeFolderPermission(data["path"].asString(), message.connection);
      } else if (gNuberoUserName_.get().empty()) {
        // While gNuberoUserName_ is empty the work waits for permissionRetryDelay. It is put off
        // once only: when the timer fires, setPermission runs without looking at the name again.
        // The timer outlives this call, so its work goes through a handle of lifeline_ and does
        // not simply use the controller.
        keepPending(platform::Timer::oneShot(platform::mainQueue(), env_.intervals.permissionRetryDelay,
                                             [this, life = lifeline_.handle()] { life.run([this] { setPermission(); }); }));
      } else {
        setPermission();
      }
      break;
    case Type::Logout:
      if (fields) {
        // The list of signed-in accounts needs the user name alone, while handleLogout also wants
        // the profile name; a message with just the user still takes its line out of the list.
        if (const std::optional<std::string> user = textField(data, "nuberoUserName")) noteLoggedInAccount(*user, false);
        handleLogout(data);
      }
      break;
    case Type::AutoLogin:
    case Type::NormalLogin:
      if (fields) {
        // The account's own sign-in decides which service user its peers speak for next.
        const std::optional<std::string> user = textField(data, "nuberoUserName");
        const std::optional<std::string> profile = textField(data, "profileName");
        // The pairing is recorded before the login itself is handled, so whatever the login sets
        // off finds it in the registry. If either name is missing nothing is recorded, but the
        // login handler still gets the payload.
        if (user && profile) {
          registry_.recordSignIn(*user, *profile);
          noteLoggedInAccount(*user, true);
        }
        if (code == ipcCode(Type::AutoLogin)) {
          autoLogin(data);
        } else {
          normalLogin(data);
        }
      }
      break;
    case Type::Enumeration:
      if (fields) handleEnumeration(data);
      break;
    case Type::BackupSetChanged:
      if (fields) handleBackupSetChanged(data);
      break;
    case Type::RemoteManage:
      if (fields) {
        // The session is looked up now and not in the queued work, so the request goes to the
        // session registered when the message arrived. The work holds its own copies, since the
        // message may be gone when it runs.
        std::shared_ptr<RemoteSession> session = registry_.connChannelForProfile(data["Profile"].asString());
        platform::globalQueue().async(
            [service = s.remoteManagement, session, data] { service->invokeConnectedChannels(session, data); });
      }
      break;
    case Type::StopAllChannel:
      if (fields) {
        // Stopping the channels is queued, so the dispatcher does not wait for it. The user name
        // is copied out first, and the connected channel is stopped before the admin channel.
        platform::globalQueue().async([service = s.remoteManagement, user = data["UserName"].asString()] {
          service->stopConnectedChannelForUser(user);
          service->stopAdminChannelForUser(user);
        });
      }
      break;
    case Type::MachineDelete:
      if (fields) s.remoteManagement->removeAllSettingFilesForUser(data["nuberoUserName"].asString(), false);
      break;
    case Type::FullDiskAccess:
    case Type::FDAMessage:
      // Both messages are ignored where isMojaveOrLaterOS says no.
      if (fields && HVUtility::isMojaveOrLaterOS()) {
        logger().logAppInterfaceTrace("Recived 111 FullDiskAccess message in Daemon", true);
        // Both types share one delayed timer, and this flag, captured by value, remembers which of
        // them it was: FullDiskAccess checks the daemon's permission, FDAMessage sends word to the
        // monitor.
        const bool check = code == ipcCode(Type::FullDiskAccess);
        keepPending(platform::Timer::oneShot(
            platform::mainQueue(), env_.intervals.fullDiskAccessDelay, [this, life = lifeline_.handle(), check, data] {
              life.run([&] {
                if (check) {
                  CheckFullDiskAccessPermissionOfDaemon(data);
                } else {
                  senndFDAMessageToMonitor(data);
                }
              });
            }));
      }
      break;
    case Type::LogReports:
      if (fields) {
        // The message spells its keys userName and profileName, the notification UserName and
        // ProfileName; a change to either spelling has to be made on both sides of this mapping.
        s.remoteManagement->postNotification(
            "logOperationStatus", Value::dictionary({{"UserName", data["userName"]},
                                                     {"ProfileName", data["profileName"]},
                                                     {"Type", "LastActivity"}}));
      }
      break;
    case Type::RegisterAlerts:
      if (fields) {
        // The payload is const, so the "Type" key is set on a copy; all other keys go on as
        // received.
        Value info = data;
        info.set("Type", "RegisterAlerts");
        s.remoteManagement->postNotification("logOperationStatus", info);
      }
      break;
    case Type::DeleteFilesFromDB:
      if (fields) handleDeleteFilesFromDB(message);
      break;
    case Type::FireBackupTimer:
      if (fields) {
        daemonTrace("FireBackupTimer Message Received = " + platform::json::serialize(data));
        s.backupTimers->initiateBackupTimer(data);
      }
      break;
    case Type::CDPTimer:
      if (fields) {
        // Without a CDP controller there is nobody to take the update, and the message is dropped.
        if (auto cdp = qarnCDPBackupController()) cdp->receivedCDPUpdateMessageWithDetails(data);
      }
      break;
    case Type::RecreateArchiveCleanupDB:
      if (fields) handleRecreateArchiveCleanupDB(data);
      break;
    case Type::LocalReIndexing:
      if (fields) {
        // The path ends in a call that deletes and recreates a database, so a peer other than root
        // may only name one in the user's local backup folders. A refusal leaves the whole branch,
        // and no size is calculated either.
        if (!message.fromRootPeer &&
            !localDatabasePathAllowed(data["DBPath"].asString(), data["UserName"].asString())) {
          daemonTrace("Refused a local database path outside the user's local backup folders");
          break;
        }
        // The two steps read different keys: the database is found through DBPath and UserName,
        // the size is calculated for nuberoUserName.
        recreateLocalDbConnections(data);
        s.sizeChecks->calculateSize(data["nuberoUserName"].asString());
      }
      break;
    case Type::CalculateSize:
      if (fields) s.sizeChecks->calculateSize(data["nuberoUserName"].asString());
      break;
    case Type::StopSizeCalculation:
      s.sizeChecks->stopSizeCalculation(data);
      break;
    case Type::ScThrottlechanged:
      s.legacyRunner->bandwidthThrottleVaclueChange(data);
      break;
    case Type::BackupRestore:
      if (fields) s.legacyRunner->checkForBackup(data);
      break;
    case Type::SchedulesSwitch:
      if (fields) handleSchedulesSwitch(message);
      break;
    // Two takers are asked in turn. For operationStartType 1 the legacy runner comes first, and if
    // it takes the request the operation entry never sees it. The default of -1 keeps a request
    // without that field from passing as 1. Every other request goes to the operation entry, and
    // only when that returns false is the sender answered.
    case Type::clientCoreOperation:
      // A monitor's pause, resume or stop of a scheduled job the in-daemon runner runs acts there.
      if (fields && !(data["operationStartType"].asInt(-1) == 1 && s.legacyRunner->controlScheduledJob(data))) {
        // A pause, resume or stop with nothing to act on changes nothing; its sender alone hears
        // so, in the shape of a refused request, instead of taking silence for done.
        if (!s.operationEntry->receivedCoreOperationMessageWithDetails(data) && message.connection)
          writeMessage(*message.connection, nothingRunsAnswer(data), 100);
      }
      break;
    case Type::bandwidthThrottleChanged:
      // The pane's values are in the files before a running backup reads them again; the user at
      // the screen now counts, not the last one.
      if (fields)
        monitornetwork::applyFromMonitor(data, monitornetwork::peerOf(message.connection.get(), message.fromRootPeer),
                                         dynamicStoreConsoleUser().value_or(""));
      if (fields) s.operationEntry->bandwidthThrottleChanged(data);
      break;
    case Type::DeleteOperation:
      if (fields) s.enumeration->deleteOperation(data);
      break;
    case Type::ExcludeChanged:
      if (fields) s.enumeration->excludeChanged(data);
      break;
    case Type::StopLocalBackupAndRestartOnlineBackup:
      if (fields) s.accountHelpers->stopLocalBackupAndRestartOnlineBackup(data);
      break;
    case Type::SaveRootDeviceInfo:
      // Only the DeviceInfo part is handed over here, not the whole payload as in the neighbouring
      // branches.
      if (fields) s.accountHelpers->saveRootDeviceInfo(data["DeviceInfo"]);
      break;
    case Type::ArchiveCleanup:
      if (fields) s.accountHelpers->archiveCleanup(data);
      break;
    case Type::ResetBackupStatus:
      if (fields) s.accountHelpers->resetBackupStatus(data);
      break;
    case Type::StopSync:
      if (fields) s.accountHelpers->stopSync(data);
      break;
    case Type::DeduplicationState:
      if (fields) s.serverIndex->deduplicationCheckMethodWithDetails(data);
      break;
    default:
      // What the daemon only sends, and the values of "Enumeration"'s "type".
      break;
  }
}

// ---- Pings ----

void NuberoDaemonController::replayScanState(const std::string& user, const std::string& profile,
                                             bool fromApplicationPing) {
  // Users that the registry does not count as dedup-server users get no scan state at all.
  if (!registry_.isDedupServerForUserName(user)) return;
  std::optional<UserDS::EnumerationEntry> entry;
  // Looks for the registry's entry that holds the very controller registered for this profile,
  // user and "Online". The null test comes first so that an entry without a controller cannot
  // match a lookup that found none.
  for (const auto& [key, e] : registry_.fileEnumerationControllers()) {
    if (e.EnumerationObj && e.EnumerationObj == registry_.getEnumerationControllerForProfile(profile, user, "Online")) {
      entry = e;
    }
  }
  // The entry found may carry another user's name; its controller then does not count as this
  // user's, and its figures are not sent.
  const bool ownsController = entry && entry->userName == user;
  if (seams_.enumeration->isEnumerationInProgressForUser(user, profile, "Online")) {
    // A running scan is reported at once unless an application's ping asked. Then the user must
    // own the controller, and the scan must not be a CDP one. Testing ownsController first also
    // makes it certain that entry is set before it is read.
    const bool send = !fromApplicationPing ||
                      (ownsController && !seams_.enumeration->isCDPEnumerationRunning(entry->EnumerationObj));
    if (send) seams_.enumeration->sendScanningStatus("Online", profile, user, false, false);
  }
  // File count and size come straight from the user's own controller when there is one, otherwise
  // from updateFileDetailsClient, so that one of the two is sent even when no scan runs.
  if (ownsController) {
    seams_.enumeration->sendCurrentFileCountAndSizeToClient(entry->EnumerationObj);
  } else {
    seams_.enumeration->updateFileDetailsClient(profile, user, "Online", false);
  }
}

// The "profile" in this message is the console user's name, not the profile of the ping that led
// here; only the user comes from the caller.
void NuberoDaemonController::sendUpdateLockDetails(const std::string& user) {
  // The details are moved into the message, not copied out of a nested list.
  Value message = Value::dictionary({{"type", "RemoteManage"}});
  message.set("data", Value::dictionary({{"ChannelType", "UpdateLockDetails"},
                                         {"profile", getConsoleUserName()},
                                         {"UserName", user},
                                         {"tabType", "AllTabs"}}));
  sendData(message, 100, std::nullopt, user);
}

// Registers an application's connection, prepares the account's folders and files, and then sends
// it the present state: progress, a running job, the profile table, scan state and lock details.
// Both names must be text, or the ping has no effect at all. The registration comes before these
// states, which are sent by user and profile.
void NuberoDaemonController::handlePingMessage(const DaemonMessage& message) {
  const std::optional<std::string> user = textField(message.data, "nuberoUserName");
  const std::optional<std::string> profile = textField(message.data, "profileName");
  if (!user || !profile) return;
  // The answer's trace lines go to the file together, once it is made.
  const HVBackupProgressLogger::HeldFlushes traceOnce(logger());
  static const Value ping = monitorsMessage("PingMessage", "");  // the same for every ping
  sendData(ping, ipcCode(Type::PingMessage), std::nullopt);
  daemonTrace(text::format("PingMessage Received Registering Client For User : %@ Profile : %@", {*user, *profile}));
  // The last argument tells the two kinds of client apart: true for an application here, false for
  // a monitor in handlePingFromMonitor.
  registry_.addEntryForUser(*user, *profile, message.connection, true);
  seams_.fileWatching->desktopAppStarted();
  makeAccountWorkFolders(*user);
  // The folder where this account's programs and the daemon leave each other markers.
  DesktopAccountFolder::ensure(*profile);
  handAccountSettingsFiles(*user, *profile);
  seams_.legacyRunner->UserpauseState(*user);
  seams_.legacyRunner->UserRetryState(*user);
  seams_.operationEntry->sendProgressForOngoingCoreOperationToUser(*user, *profile);
  // A running job marked as a CDP backup is not announced as a scheduled one.
  if (mIsRunning() && !mISCDPBackupRunning_) sendRunningScheduledJobNotice();
  // Each monitor hears which service user its own profile is signed in as, and of no other.
  registry_.sendProfileUserTableToMonitors("ResetProfileUser", ipcCode(Type::ResetProfileUser));
  // The scan state this application holds already, from its last ping on this connection with
  // nothing sent to it since, is not sent again; what changed is.
  PeerSocket* const peer = message.connection.get();
  // Only the scan state lies between beginReplay and endReplay; the lock details go out after it,
  // and settleReplay comes last, when this ping has nothing more to send. A ping without a
  // connection skips these calls and still has the states sent. The plain pointer stays valid
  // because the message holds the connection.
  if (peer) peer->beginReplay();
  replayScanState(*user, *profile, true);
  if (peer) peer->endReplay();
  sendUpdateLockDetails(*user);
  if (peer) peer->settleReplay();
}

// Tells the job's own account that a scheduled backup has started and sets its tooltip. Both
// messages use one snapshot of the job's state, so they address the same account even if the job
// changes in between. Whether a job runs at all is for the caller to check first.
void NuberoDaemonController::sendRunningScheduledJobNotice() {
  // Another account's monitor is told nothing of this account's job.
  const LegacyScheduleState job = legacyScheduleState();
  registry_.sendToAccountMonitors(monitorsMessage("ScheduledBackupStatus", Value::dictionary({{"message", "Start"}})),
                                  ipcCode(Type::ScheduledBackupStatus), job.CurrentSchedulerUser, job.serviceUser);
  registry_.sendToAccountMonitors(monitorsMessage("SetToolTip", Value::dictionary({{"message", "Scheduled Backup is in progress."}})),
                                  ipcCode(Type::SetToolTip), job.CurrentSchedulerUser, job.serviceUser);
}

// The monitor's counterpart of handlePingMessage. It registers the connection and then brings the
// monitor up to date: the start or pause of a running job, the profile table, a message kept for
// this profile, and the progress of ongoing operations.
void NuberoDaemonController::handlePingFromMonitor(const DaemonMessage& message) {
  const std::optional<std::string> user = textField(message.data, "nuberoUserName");
  const std::optional<std::string> profile = textField(message.data, "profileName");
  if (!user || !profile) return;
  const HVBackupProgressLogger::HeldFlushes traceOnce(logger());
  registry_.addEntryForUser(*user, *profile, message.connection, false);
  DesktopAccountFolder::ensure(*profile);
  // The settings files its monitor changes are the account's own.
  handAccountSettingsFiles(*user, *profile);
  const LegacyScheduleState legacy = legacyScheduleState();
  // The running job's state (its current file among it) goes only to its own account's monitor.
  const bool jobOfThisPeer = message.fromRootPeer || *profile == legacy.CurrentSchedulerUser;
  // The start is sent only while the job has not reported progress yet.
  if (message.connection && jobOfThisPeer && mIsRunning() && !legacy.progressStarted && !mISCDPBackupRunning_) {
    writeMessage(*message.connection,
                 Value::dictionary({{"type", "Progress"},
                                    {"data", ""},
                                    {"State", "Start"},
                                    {"operation", legacy.ScheduleOpType},
                                    {"UserName", legacy.CurrentSchedulerUser}}),
                 100);
  }
  // Pause is tested on its own and not as an alternative to the start above, so a paused job that
  // has no progress yet gets both messages, start first.
  if (message.connection && jobOfThisPeer && legacy.isPause) {
    Value pause;
    // The stored pause state is used when its data holds anything; otherwise a plain progress
    // message is made from the job's type and user.
    if (legacy.scPausestatedata["data"].size() > 0) {
      pause = legacy.scPausestatedata;
    } else {
      pause = Value::dictionary({{"type", "Progress"},
                                 {"operation", legacy.ScheduleOpType},
                                 {"UserName", legacy.CurrentSchedulerUser},
                                 {"State", "InProgress"}});
    }
    // The message made up above has no "data" yet, so the pause mark starts from an empty
    // dictionary there; stored data keeps its keys and gains this one.
    Value pauseData = pause["data"].isDictionary() ? pause["data"] : Value::dictionary();
    pauseData.set("pause", "Pause");
    pause.set("data", pauseData);
    writeMessage(*message.connection, pause, 100);
  }
  registry_.sendProfileUserTableToMonitors("ResetProfileUser", ipcCode(Type::ResetProfileUser));
  std::optional<Value> stored;
  {
    // The kept message is taken out under the lock and sent only after it is released, so sendData
    // does not run with sharedMutex_ held. Erasing it in the same step lets it go out once, even
    // if two pings for the profile arrive together.
    std::lock_guard lock(sharedMutex_);
    auto it = monitorEnableDisable_.find(*profile);
    if (it != monitorEnableDisable_.end()) {
      stored = it->second;
      monitorEnableDisable_.erase(it);
    }
  }
  if (stored) sendData(*stored, 1, *profile);
  seams_.operationEntry->sendProgressForOngoingCoreOperationToUser(*user, *profile);
}

// ---- Permission, sign-out, enumeration, backup set ----

void NuberoDaemonController::setPermission() {
  daemonTrace("Setting permission of the application folder for the local users");
  // Readable by the local users' programs, written by root alone.
  if (closeTreeToOtherAccounts(applicationFilePathRoot)) {
    sendData(monitorsMessage("SetPermisson", ""), ipcCode(Type::SetPermisson), std::nullopt);
  }
}

void NuberoDaemonController::setHomeFolderPermission(const std::string& path,
                                                     const std::shared_ptr<PeerSocket>& connection) {
  // The link's peer check let a user's peer name only a folder of its own home.
  const std::optional<std::string> account = homefolderpermission::accountHolding(path);
  const std::optional<std::string> home = account ? platform::hostpaths::homeForUser(*account) : std::nullopt;
  if (!home) {
    daemonTrace("Refused the permission request for a folder outside the local homes");
    return;
  }
  daemonTrace("Setting permission of a folder in the home of " + *account);
  // Success is answered to the asking connection alone.
  if (homefolderpermission::openOwnTree(*home, path) && connection) {
    writeMessage(*connection, monitorsMessage("SetPermisson", ""), ipcCode(Type::SetPermisson));
  }
}

// Drops what the registry holds for the user and profile, gives up the service user where this
// account may do so, and stops the size display. Without both names nothing is undone.
void NuberoDaemonController::handleLogout(const platform::Value& data) {
  const std::optional<std::string> user = textField(data, "nuberoUserName");
  const std::optional<std::string> profile = textField(data, "profileName");
  if (!user || !profile) return;
  registry_.removeDBManagerForUser(*user);
  registry_.removeUserOnLogout(*user, *profile);
  // The account's sign-out (the peer check let only its own, or root, send it) gives the service
  // user up: another account may sign in as it from now on.
  if (!ServiceUserHolders::shared().heldByAnother(*user, *profile)) {
    // The files are taken back before the claim is released. The other way round, another account
    // could sign in as this user in between and then lose the files it had just been handed.
    takeBackAccountSettingsFiles(*user, *profile);
    ServiceUserHolders::shared().release(*user, *profile);
  }
  registry_.forgetSignIn(*user, *profile);
  seams_.sizeChecks->StopSizeCalculationOfUIDisplay();
  if (HVUtility::isThinClient()) stopAllOperationsForUser(*user, *profile);
}

// Handles three kinds of request by "type": two go straight to the enumeration service, and
// EnumerationNow either starts a scan or restarts running work. Any other type is traced and
// otherwise ignored.
void NuberoDaemonController::handleEnumeration(const platform::Value& data) {
  daemonTrace("Enumeration Received with Details " + platform::json::serialize(data));
  const std::string type = data["type"].asString();
  const std::string user = data["UserName"].asString();
  const std::string profile = data["Profile"].asString();
  if (type == "NormalEnumeration") {
    seams_.enumeration->startEnumeration(data);
  } else if (type == "FileEnumeration") {
    seams_.enumeration->insertFilesDB(data);
  } else if (type == "EnumerationNow") {
    const bool backupSet = data.contains("changeBackupSet");
    const bool exclude = data.contains("ExcludeSettings");
    // Without either marker this is a plain wish for a new scan. A marker means that the backup
    // set or the exclusions have changed, so the running backup has to be stopped and started
    // over; the value under the marker does not matter.
    if (!backupSet && !exclude) {
      seams_.enumeration->enumerationNowFromSetting(user, profile);
      return;
    }
    isBackupSetModified_ = true;
    // Changed exclusions set both flags, a changed backup set only the first.
    if (exclude) isExcludeSettingsModified_ = true;
    seams_.enumeration->updateCacheDBSkip(user, profile);
    // Exclusions win when both markers are present: the cancel type is 4 then, and 5 only for a
    // change of the backup set alone.
    seams_.operationEntry->stopBackupAndRestartEnumerationAndBackupWithDetails(
        Value::dictionary({{"userName", user}, {"profileName", profile}, {"cancelType", exclude ? 4 : 5}}));
    if (auto cdp = qarnCDPBackupController()) {
      const long kind = registry_.typeOfUser(user);
      if (kind == 1 || kind == 2) cdp->changeBackupSetArray();
    }
  }
}

void NuberoDaemonController::handleBackupSetChanged(const platform::Value& data) {
  const std::string change = data["ChangeType"].asString();
  // The flag tells the local set (true) from the online one (false). A change of any other type
  // marks nothing, but the CDP step below still runs.
  if (change == "Online") seams_.sizeChecks->markBackupSetChanged(false);
  if (change == "Local") seams_.sizeChecks->markBackupSetChanged(true);
  const std::string user = data["UserName"].asString();
  if (auto cdp = qarnCDPBackupController()) {
    const long kind = registry_.typeOfUser(user);
    // A running CDP is enough here whatever the user's kind is, whereas EnumerationNow goes by the
    // kind alone.
    if (kind == 1 || kind == 2 || cdp->isCDPRunning()) {
      seams_.enumeration->updateCacheDBSkip(user, data["Profile"].asString());
      cdp->changeBackupSetArray();
    }
  }
}

void NuberoDaemonController::handleDeleteFilesFromDB(const DaemonMessage& message) {
  daemonTrace("DeleteFilesFromDB Received");
  const Value& data = message.data;
  // A local deletion needs the records themselves, so type and payload go on together as an array
  // of two. For any other location the user and profile are enough.
  if (data["Location"].asString() == "Local") {
    seams_.indexDatabases->deleteRecordInLocalDB(Value::array({message.type, data}));
  } else {
    seams_.indexDatabases->removeEntriesFromIbfileCleanupAfterRestoreDelete(data["UserName"].asString(),
                                                                            data["Profile"].asString());
  }
}

void NuberoDaemonController::handleRecreateArchiveCleanupDB(const platform::Value& data) {
  std::shared_ptr<ArchiveCleanupDBRecreate> rebuild = seams_.indexDatabases->startArchiveCleanupDBRecreation(data, *this);
  // No rebuild may come back; only one that did start is registered, under its profile and user.
  if (rebuild) {
    registry_.AddArchiveCleanupDBRecreateController(rebuild, data["ProfileName"].asString(),
                                                    data["UserName"].asString());
  }
}

// Does not check where the path lies; the LocalReIndexing branch does that before it calls. An
// empty path ends here, and the user decides only whether the wrapper is made for a dedup server.
void NuberoDaemonController::recreateLocalDbConnections(const platform::Value& data) {
  const std::string path = data["DBPath"].asString();
  const std::string user = data["UserName"].asString();
  if (path.empty()) return;
  registry_.deleteOldAndRecreateLocalSQLQueueWrapperObject(path, registry_.isDedupServerForUserName(user));
}
