#pragma once
// The base of every channel of a remote session, what a channel needs of its session, and the
// two command dispatchers that turn a dashboard command into an action on this machine.
//
// A channel is created with its `ChannelParams`, given its session, added to one of the session's
// `ChannelOperationQueue`s and runs `main()` on a thread of its own until `stopOperation` is set.
// Dispatchers and handlers run on the thread that delivers the command; the handlers of one channel
// run one at a time. Commands act only for the session's own account and profile: a command item
// naming another user or profile is ignored.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/settings/NBSupportFileManager.h"
#include "platform/Value.h"
#include "remote/channels/ChannelTransport.h"
#include "remote/dashboard/DashboardCommandServices.h"

namespace remote {

// The values every channel operation copies when it is created.
struct ChannelParams {
  std::string userName;
  std::string password;
  std::string profileName;
  std::string serverIP;
  std::string portNo;
  std::string machineID;
  std::string machineName;
  std::string browserID;
  std::string parentName;
  std::optional<std::string> serverDomainName;
};

// What the channels (and the browser monitor) use of their session. Implemented by
// ConnectedChannels; every member may be called from any thread.
class ChannelOperationQueue;

class ChannelSession {
 public:
  virtual ~ChannelSession() = default;
  virtual std::string userName() const = 0;
  virtual std::string profileName() const = 0;
  virtual std::string macID() const = 0;
  virtual std::string machineName() const = 0;
  virtual std::string serverIP() const = 0;
  virtual std::string portNo() const = 0;
  virtual std::string parentName() const = 0;
  // The current server time in its scrambled form; read before each request.
  virtual std::string serverTime() const = 0;
  // Renews the server time through the web login (at most once per 120 s in the websocket flow).
  virtual void resetServerTime() = 0;
  virtual bool stopOperation() const = 0;
  virtual bool disableState() const = 0;
  virtual bool shouldFollowPollingFlow() const = 0;
  virtual bool isNetworkReachability() const = 0;
  // Sleeps up to `d`; true (at once) when the session stops meanwhile.
  virtual bool waitUnlessStopped(std::chrono::milliseconds d) const = 0;
  virtual ChannelTransport& transport() = 0;
  // Hands one operation request (built by performAction) to the daemon's operation entry.
  virtual void receivedCoreOperationMessage(const platform::Value& request) = 0;
  // The account kind of the session's user (0 plain online account).
  virtual int typeOfUser() const = 0;
  virtual std::optional<std::string> httpsServerDomainName() const = 0;
  // The queue the poll channels of the polling flow run on.
  virtual ChannelOperationQueue& channelsOperationQueue() = 0;
  // The alive loop: started at most once while a dashboard browser is present; cleared to end it.
  virtual void startMachineChannels() = 0;
  virtual void stoptMachineChannels() = 0;
  virtual bool timeMacActive() const = 0;
  // Tells one browser that no progress of `operation` ("Backup"/"Restore", type "1"/"3") runs.
  virtual void stopProgressWeb(const std::string& operation, const std::string& user, const std::string& progressType,
                               const std::string& browserId) = 0;
  // Registers this machine with the account (polling flow).
  virtual void registerMac() = 0;
  // The websocket flow's view of the session: awake, and whether its access counts as started.
  virtual bool isMachineAwake() const { return true; }
  virtual void setIsRemoteAccessStarted(bool) {}
  // Before the notify websocket connects again: registers this machine once more when its last
  // registration did not reach the dashboard's database (the dashboard takes the websocket of a
  // registered machine only).
  virtual void registerAgainIfUnregistered() {}
  // The dashboard deleted a computer; acts only when the request names this session's account,
  // profile, machine and machine name.
  virtual void parseDeleteComputerData(const platform::Value&) {}
  // The dashboard's error report, sent off the channel's queue; the browser `bid` is answered
  // with what happened.
  virtual void sendErrorReport(const platform::Value&, const std::string& /*bid*/) {}
  // Another computer of the account adopted this machine's backup (`deviceId` is this machine's):
  // the daemon stops the user's operations here.
  virtual void stopAllOperationOnMachineAdopt(const std::string& /*deviceId*/) {}
  // The service user's group names, asked at most once an hour, off the channel's queue.
  virtual void refreshGroupNames() {}
  // The daemon's side of the dashboard commands; none: the doing-nothing defaults.
  virtual DashboardCommandServices* commandServices() { return nullptr; }
  // A dashboard "disable": the session stops serving the dashboard (both flows).
  virtual void disableFromDashboard() {}
  // The machine folder name of this machine (the client summary's "bkploc").
  virtual std::string mpcName() const { return machineName(); }
  // The dashboard record a pull names ("getsettings", "getscheduler", ...), or none.
  virtual std::optional<platform::Value> dashboardRecord(const std::string&) { return std::nullopt; }
  // Queues the record of a record type ("Settings", "Scheduler", ...) for the dashboard's store.
  virtual void pushDataToDBForChannelType(const std::string&) {}
};

class ChannelReadWriteOperation {
 public:
  explicit ChannelReadWriteOperation(const ChannelParams& params);
  virtual ~ChannelReadWriteOperation();
  ChannelReadWriteOperation(const ChannelReadWriteOperation&) = delete;
  ChannelReadWriteOperation& operator=(const ChannelReadWriteOperation&) = delete;

  // The channel's loop; returns when the channel stops.
  virtual void main() = 0;

  // Set once by the creator before the channel runs; never owned (the session outlives its queues).
  void setConnectedChannelDelegates(ChannelSession* session) { session_ = session; }
  ChannelSession* connectedChannelDelegates() const { return session_; }

  bool stopOperation() const { return stop_.load(); }
  void setStopOperation(bool stop);
  // Sleeps up to `d`; true (at once) when this channel or its session stops meanwhile.
  bool waitUnlessStopped(std::chrono::milliseconds d) const;

  bool isRemoteReachability() const { return reachable_.load(); }
  // The "NetworkReachbilityNotificationForRemote" object: {"Rechability": 1} is reachable.
  void networkReachability(const platform::Value& info);

  bool shouldFollowPollingFlow() const;

  // Dispatcher 1: settings, schedules, backup sets, start/stop, periodic cleanup.
  void parseData(const platform::Value& command, const std::optional<std::string>& channelType);
  // Dispatcher 2: restores, information, logs, tree view; the reply, or nothing when none is due.
  std::optional<platform::Value> parseWebSockData(const platform::Value& command,
                                                  const std::optional<std::string>& channelType);

  void initializeDefaultArray();
  platform::Array defaultArray() const;

  // Channel push requests {"channelName","type","BackupType"}: queued, then drained in order
  // while the server is reachable.
  void queueRequest(platform::Value request);
  void sendRequestQueueData(const std::string& channelName);

  // Builds the operation request (action 0 start, 1 pause, 2 resume, 3 stop) and hands it on.
  void performAction(int action, const platform::Value& details);

  // The channel-server request through the session's transport.
  TransportResult httpsCall(const std::string& url, const std::string& body);

  // The administrator lock on dashboard changes of a field or backup set.
  virtual bool shouldAcceptDataForLockForOptype(const std::string& optype, const std::string& backupset);

  // Fields.
  const std::string& userName() const { return userName_; }
  const std::string& password() const { return password_; }
  const std::string& profileName() const { return profileName_; }
  const std::string& portNo() const { return portNo_; }
  const std::string& serverIP() const { return serverIP_; }
  const std::string& browserId() const { return browserId_; }
  const std::string& machineName() const { return machineName_; }
  const std::string& macId() const { return macId_; }
  const std::string& parentName() const { return parentName_; }
  const std::optional<std::string>& httpsServerDomainName() const { return httpsServerDomainName_; }
  std::set<std::string> groupNames() const;
  void setGroupNames(std::set<std::string> names);

 protected:
  // True when the item names no other account or profile than the channel's own.
  bool isForThisSession(const platform::Value& item) const;
  // True (and traced) while remote management is disabled for the profile: no command runs.
  bool refusedWhileDisabled() const;

  // Handlers of the dispatchers. The defaults trace the command and do nothing.
  virtual void backupsetParseData(const platform::Value& command, const std::string& name);
  std::vector<std::string> backupsetPathsFromText(const std::string& decoded) const;
  virtual void settingsParseData(const platform::Value& command);
  virtual void schedulerParseData(const platform::Value& command);
  virtual void processMachineInfoForInstall(const platform::Value& item);
  virtual void StartStopParseData(const platform::Value& command, const platform::Value& item);
  virtual void updatePeriodicCleanupDetails(const platform::Value& item);
  virtual std::optional<platform::Value> websockHandler(const platform::Value& item, const platform::Value& command);

  // Handlers of the start/stop, restore, information, log and tree-view commands.
  DashboardCommandServices& commandServices() const;
  NBSupportFileManager supportFiles() const;
  std::string homeFolder() const;
  void stopOperationForProgressType(long progressType);
  void executeInstallOperation();
  void blockProfile();
  platform::Value getRemoteDestinationPath();
  // False (nothing stored) when the folder lies outside what the profile may restore into.
  bool setRestoreLocation(const std::string& path);
  bool startOnlineRestoreWithInfo(const platform::Value& item, const platform::Value& data);
  bool startLocalRestoreWithInfo(const platform::Value& item, const platform::Value& data);
  // False when the name is not one plain component.
  bool setLocalBackupDrive(const std::string& drive);
  platform::Value sendLogDetailsOfFile(const std::string& file, const std::string& operation);
  // The view-logs records of the last `days` calendar days for the session's user (at most ten years).
  platform::Value fetchLogsAndSend(long long days);
  bool deleteLog(const std::string& file, const std::string& operation);
  // Hands the report to the session, which sends it off the channel's queue and answers `bid`
  // (when there is one) with what happened.
  void sendErrorReportClient(const platform::Value& item, const std::string& bid = "");
  platform::Value treeViewRequested(const platform::Value& item);
  platform::Value localDrivesList();
  platform::Value sendSettingForUser(bool withLocalSize);
  std::string localDriveUsedSpace() const;

  // Handlers of the push requests.
  virtual void updateBackupsetPersistence(const std::string& type);
  virtual void updateSettingsPersistence(const std::string& type);
  virtual void updateSchedulerPersistence(const platform::Value& request);
  virtual void updatePeriodicCleanupPersistence(const platform::Value& request);
  // The set's paths of the local reference file, one a line ending CR LF, folders with "/";
  // `getBackupsetChanges` gives it through the content codec.
  std::string backupsetListText(const std::string& kind, const std::string& profile, const std::string& user) const;
  std::string getBackupsetChanges(const std::string& kind, const std::string& profile, const std::string& user) const;

 private:
  ChannelSession* session_ = nullptr;
  std::string userName_, password_, profileName_, portNo_, serverIP_, browserId_, machineName_, macId_;
  std::string parentName_;
  std::optional<std::string> httpsServerDomainName_;
  std::string requestChannelOpType_ = "sub";
  std::atomic<bool> stop_{false};
  std::atomic<bool> reachable_{true};
  mutable std::mutex mutex_;  // guards the lists below and the stop wait
  mutable std::condition_variable stopped_;
  std::deque<platform::Value> requestQueue_;
  platform::Array defaultArray_;
  std::set<std::string> groupNames_;
  // The latest restore command's kind (handlers of one channel run one at a time).
  bool mIsLocalDiskRestore_ = false;
  bool mIsSnapShotRestore_ = false;
  std::string snapShotEndDate_;
  bool startRestore(const platform::Value& item, const platform::Value& data);
  // One "push" of a whole record; a transport error is traced with `errorFormat`, never retried.
  void pushRecord(const std::string& channel, const std::string& record, const std::string& errorFormat);
};

// The operation queue of a session: each operation runs on a thread of its own. Any thread may
// add, list and stop; `stopAll` sets every operation's stop flag and joins their threads.
class ChannelOperationQueue {
 public:
  ChannelOperationQueue() = default;
  ~ChannelOperationQueue();
  ChannelOperationQueue(const ChannelOperationQueue&) = delete;
  ChannelOperationQueue& operator=(const ChannelOperationQueue&) = delete;

  void addOperation(std::shared_ptr<ChannelReadWriteOperation> operation);
  std::vector<std::shared_ptr<ChannelReadWriteOperation>> operations() const;
  void stopAll();

 private:
  struct Entry {
    std::shared_ptr<ChannelReadWriteOperation> operation;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reapFinishedLocked();
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace remote
