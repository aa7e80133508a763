#pragma once
// One remote-management session: one service user at one profile, polling or websocket flow
// (fixed in setParams from the login-details file). It keeps the session clock (server time
// +10 s every 10 s, never the wall clock), registers the machine, runs the alive loop while a
// dashboard browser is present, the browser monitor and the channels of each browser.
//
// Threads: the clock thread, the browser monitor thread, the alive-loop thread and the channel
// threads of `channelsOperationQueue`; every one of them waits on the session's stop signal, so
// `stop()` ends them all within one request's time-out and joins them. No lock is held across a
// network request. Any thread may call the public members; the destructor stops the session.
// The token and the password never reach a trace line.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/accounts/UserDSSeams.h"
#include "platform/Value.h"
#include "remote/channels/ChannelReadWriteOperation.h"
#include "remote/channels/ChannelTransport.h"
#include "remote/dashboard/DashboardBrowsers.h"
#include "remote/dashboard/DashboardDatabase.h"
#include "remote/dashboard/DashboardPersistence.h"

namespace remote {

class WebSocketChannel;

// The alive time with "_0" (keep-alive marker in the profile's home, not blocked), "_1" (no
// marker), "_2" (marker, blocked) or "_3" (no marker, blocked).
std::string accountStatusOfProfile(const std::string& user, const std::string& profile, const std::string& aliveTime);

class ConnectedChannels : public RemoteSession, public ChannelSession {
 public:
  struct Environment {
    // The daemon's operation entry (the controller hands it on on its main queue).
    std::function<void(const platform::Value& request)> receivedCoreOperationMessage;
    std::function<int(const std::string& user)> typeOfUser;
    std::function<bool()> isNetworkRechable;
    // Rebuild of this user's session at the profile (network back, wake).
    std::function<void(const std::string& user, const std::string& profile)> restartRemoteManage;
    // A local-link message to the monitor of a profile (tag 1).
    std::function<void(const platform::Value& message, long tag, const std::string& profile)> sendToMonitor;
    // "https://host[:port]" of the web login script; the server time is renewed there.
    std::string webLoginBase;
    std::string portNo = "443";  // of the dashboard servers
    // This machine's backup was adopted by another computer of the account.
    std::function<void(const std::string& user, const std::string& deviceId)> stopAllOperationOnMachineAdopt;
    // The dashboard deleted this computer for the session's account and profile (the request
    // is {aname, cname, hname, mid, pname}); called off the session's threads.
    std::function<void(const std::string& user, const std::string& profile, const platform::Value& request)>
        stopAllOperationOnMachineDelete;
    // The account's propagation channel, when the user has none running.
    std::function<void(const std::string& user, const std::string& profile, const std::string& browserId)>
        startPropagationChannel;
    // The settings store's record builders for the dashboard upload (none: no records but logs).
    std::shared_ptr<DashboardRecordSource> dashboardRecords;
    // The daemon's side of the dashboard commands (none: commands change nothing).
    std::shared_ptr<DashboardCommandServices> commands;
    std::shared_ptr<ChannelTransport> transport;  // none: HttpsChannelTransport
    // A dedup account's online set changed: the cache skip list, continuous protection and the
    // running backup take the new set.
    std::function<void(const std::string& user, const std::string& profile)> dedupBackupSetChanged;
    // The profiles whose sessions serve `user` (the registry's sessions); none: this session's own.
    std::function<std::vector<std::string>(const std::string& user)> profilesOfUser;
    // Rhythms (tests shorten them; the clock still adds 10 s per tick).
    std::chrono::milliseconds clockTick{std::chrono::seconds(10)};
    std::chrono::milliseconds aliveInterval{std::chrono::seconds(25)};
    std::chrono::milliseconds browserInterval{std::chrono::seconds(10)};
    std::chrono::milliseconds pollInterval{std::chrono::seconds(5)};
    std::chrono::milliseconds websocketReconnectDelay{std::chrono::seconds(10)};
    // Failing requests of one loop wait this long, doubling up to the cap.
    std::chrono::milliseconds backoffCap{std::chrono::seconds(120)};
    // The websocket flow's dashboard database: pauses and the limit of one exchange; over the
    // database websocket, else the REST way.
    DatabaseRhythm database;
    bool useDatabaseWebSocket = true;
    // Applies one record pulled after an adoption ("settings", "scheduler", "archivecleanup",
    // "defaultbackupset", "localbackupset"); none: the websocket channel's dispatcher.
    std::function<void(const std::string& channelType, const platform::Value& record)> applyAdoptedRecord;
    // The profile's alert text for the status record (none: no alerts).
    std::function<std::string(const std::string& user, const std::string& profile)> alertsForProfile;
    // Posts an in-process notice ("logOperationStatus" with its user information) to the sessions.
    std::function<void(const std::string& name, const platform::Value& info)> postNotification;
    // Whether the account of these last-login details has dashboard groups at all (none: yes).
    std::function<bool(const platform::Value& lastLoginDetails)> validateUser;
    // After an adoption: the user's server-index downloads are cancelled and the index mirrors
    // downloaded again for the adopted backup (none: nothing).
    std::function<void(const std::string& user, const std::string& profile)> rebuildIndexMirrors;
  };

  explicit ConnectedChannels(Environment env);
  ~ConnectedChannels() override;
  ConnectedChannels(const ConnectedChannels&) = delete;
  ConnectedChannels& operator=(const ConnectedChannels&) = delete;

  // Configures and starts the session from the remote-manage session parameters.
  void setParams(const platform::Value& params);
  void startRemoteAccess();
  void enableRemoteManage(bool enable);
  // The websocket flow's registration record of an enable ("dk" "0") or a disable ("dk" "1").
  platform::Value enableDisableRecord(bool enable) const;
  void settingsChanged();
  // {"Rechability": 1 or 0}.
  void networkReachability(const platform::Value& info);
  void receivedSleepWake(bool willSleep);
  // The in-process notices the session observes once its clock runs, until it stops, and not
  // while remote management is off for the profile: "logOperationStatus" (user info with
  // "UserName", "ProfileName", "Type") and "reregisterForAccountDashboard".
  void updateLogs(const platform::Value& info);
  void reregisterForAccountDashboard();
  bool observesNotices() const { return observing_.load() && !stop_.load() && !disable_.load(); }
  // The dashboard log listing (DashboardLogListing): every profile of `user` with a session, or
  // the one profile; polling flow one joined string or null, websocket flow an array.
  platform::Value fetchLogsAndSendForUser(const std::string& user);
  platform::Value fetchLogsAndSendForUser(const std::string& user, const std::string& profile);
  // The websocket flow's observer of the "logOperationStatus" notices: keeps the alert-status file
  // of the notice's profile (DashboardAlerts) and reports the status.
  void logOperationStatus(const platform::Value& info);
  // Sets the stop flag and joins every thread of the session.
  void stop();

  // RemoteSession
  void setStopOperation(bool stop) override;

  // ChannelSession
  std::string userName() const override;
  std::string profileName() const override;
  std::string macID() const override;
  std::string machineName() const override;
  std::string serverIP() const override;
  std::string portNo() const override;
  std::string parentName() const override;
  std::string serverTime() const override;
  void resetServerTime() override;
  bool stopOperation() const override { return stop_.load(); }
  bool disableState() const override { return disable_.load(); }
  bool shouldFollowPollingFlow() const override { return polling_.load(); }
  bool isNetworkReachability() const override { return reachable_.load(); }
  bool waitUnlessStopped(std::chrono::milliseconds d) const override;
  ChannelTransport& transport() override { return *transport_; }
  void receivedCoreOperationMessage(const platform::Value& request) override;
  int typeOfUser() const override;
  std::optional<std::string> httpsServerDomainName() const override;
  ChannelOperationQueue& channelsOperationQueue() override { return channels_; }
  void startMachineChannels() override;
  void stoptMachineChannels() override { macActive_ = false; }
  bool timeMacActive() const override { return macActive_.load(); }
  void stopProgressWeb(const std::string& operation, const std::string& user, const std::string& progressType,
                       const std::string& browserId) override;
  void registerMac() override;
  void parseDeleteComputerData(const platform::Value& request) override;
  void stopAllOperationOnMachineAdopt(const std::string& deviceId) override;
  void sendErrorReport(const platform::Value& request, const std::string& bid) override;
  void refreshGroupNames() override;

  // One tick of the session clock: +10 s.
  void tempServerTime();
  // Server time, alive mark, status.
  void updateLastBackupStatusToServer();
  // The kept last status again, off the caller's thread (the token renewed first when asked).
  void resendKeptLastBackupStatus(bool renewFirst);
  void checkAccStatus();
  std::string mpcName() const override;
  DashboardCommandServices* commandServices() override { return env_.commands.get(); }
  void disableFromDashboard() override;
  std::optional<platform::Value> dashboardRecord(const std::string& pull) override;
  void pushDataToDBForChannelType(const std::string& type) override;
  std::string getAname() const;
  bool isRemoteAccessStarted() const { return started_.load(); }
  bool isMachineAwake() const override { return awake_.load(); }
  void setIsRemoteAccessStarted(bool started) override { started_ = started; }
  void registerAgainIfUnregistered() override;
  // Poll channels of one dashboard browser that shows this machine and profile.
  void startOperatonChannels(const std::string& browserId);
  void removeAllBrowsers();
  // The websocket flow: its channel, and one frame through it.
  void startWebsocketChannel();
  void sendStringThroughWebSocket(const std::string& frame);
  std::vector<std::string> connectedBrowsersList() const;
  const Environment& environment() const { return env_; }
  DashboardBrowsers& browsers() { return *browsers_; }
  // The dashboard upload of this session; none before setParams.
  DashboardPersistence* persistence() { return persistence_.get(); }

  // The websocket flow's dashboard database (ConnectedChannelsWebSocket.cpp).
  void stopWebsocketChannel();
  std::string fetchWebSocketURLForDBReadWrite() const;
  // {"cname","aname","pname","mid"} of every database request.
  platform::Value databaseIdentity() const;
  // The registration record (`record` none: built here) into "userinformation", then the
  // account-status read; outcomes are traced only.
  void registerMacUsingWebSocketConnection(std::optional<platform::Value> record = std::nullopt);
  std::optional<platform::Value> getAccountStatusUsingWebSocketConnection();
  // One queued record into its table; Sent only when the database took it, Refused when it
  // answered that it would not.
  SendOutcome sendRecordToDatabase(const DashboardRecord& record);
  // The status record; a failed push with a code other than 1 and 1001 keeps the text for a re-send.
  void updateBackupStatusInDashboard(const std::string& status, int progressCode, bool lastActivity);
  void updateLastBackupStatusInDashboard();
  // The websocket flow's re-send of the last status after the network came back or a wake.
  void resendLastBackupStatusInDashboard();
  // The alive time with "_0".."_3": the profile's keep-alive marker and its block state.
  std::string getAccountStatusOfProfile(const std::string& aliveTime) const;
  std::string applicationNameForDashboard() const;
  // An unasked record through the websocket ("log", "progress", "settings", ...).
  void pushDataForChannel(const std::string& channel, const std::optional<platform::Value>& content);
  std::shared_ptr<WebSocketChannel> webSocketChannel() const;
  // The adoption notice for the adoption details ("uid", "Profile", "device_id", "dtime"): at
  // most three sends, the later ones `database.retryPause` apart. True once one was answered.
  bool pushDeviceInfoViaWebsocketOnMachineAdopt(const platform::Value& details);
  std::string createWebsockURL(const platform::Value& details) const;
  // Reads the adopted computer's records ("all") and applies them as this profile's, in the
  // order backup sets, settings, schedules, cleanup settings. False when nothing was applied.
  bool pullAllSettingsOnBucketAdoptionForProfileFromDB(const std::string& adoptedProfile, const std::string& adoptedMachine);
  // The index mirrors are rebuilt for the backup this profile adopted.
  void rebuildIndexMirrorsAfterAdoption() {
    if (env_.rebuildIndexMirrors) env_.rebuildIndexMirrors(userName(), profileName());
  }
  // One insert into / read of the dashboard database, the way the environment picks.
  // `refused`: the database answered that it did not take the record.
  std::optional<platform::Value> databaseInsert(const platform::Value& record, const std::string& table,
                                                bool* refused = nullptr);
  std::optional<platform::Value> databaseRead(const platform::Value& request, const std::string& table);

 private:
  void runClock();
  void runAliveLoop();
  void runBrowserMonitor();
  void joinThreads();

  Environment env_;
  std::shared_ptr<ChannelTransport> transport_;
  std::atomic<bool> cancel_{false};  // ends requests in flight at stop

  mutable std::mutex mutex_;  // guards the text fields and the threads; never held across a request
  mutable std::condition_variable wake_;
  std::string userName_, profileName_, macID_, machineName_, serverIP_, portNo_ = "443", passwd_, parentName_, mpc_;
  std::set<std::string> initialGroups_;  // "currentgroups" of the parameters; set before the channels start
  std::optional<std::string> httpsServerDomainName_;
  platform::Value channelParams_;
  std::int64_t clockSeconds_ = 0;  // the unscrambled server time
  bool hasClock_ = false;
  std::map<std::string, std::chrono::steady_clock::time_point> resetTimerCallDetails_;
  std::mutex resetMutex_;  // serialises renewals

  std::atomic<bool> stop_{false};
  std::atomic<bool> disable_{false};
  std::atomic<bool> polling_{true};
  std::atomic<bool> reachable_{true};
  std::atomic<bool> awake_{true};
  std::atomic<bool> started_{false};
  std::atomic<bool> registrationUnanswered_{false};  // the last registration got no answer
  std::atomic<bool> macActive_{false};
  std::atomic<bool> observing_{false};


  std::thread clockThread_, monitorThread_, aliveThread_;
  std::thread databaseThread_;  // the websocket flow's registration and last-status re-send
  // Error reports under way, each with its done mark (finished ones are joined at the next).
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> reportThreads_;
  std::optional<std::chrono::steady_clock::time_point> groupCall_;  // guarded by mutex_
  // Runs `work` on a thread of its own that stop() joins; false when the session stops or four
  // such jobs are under way.
  bool runOffTheQueue(std::function<void()> work);
  // The switches of remote management (enable, disable), one after the other in the order asked,
  // on a thread of their own that stop() joins; never dropped for the jobs above.
  void runSwitch(std::function<void()> work);
  std::deque<std::function<void()>> switchJobs_;  // guarded by mutex_
  bool switchRunning_ = false;                    // guarded by mutex_
  std::thread switchThread_;
  ChannelOperationQueue channels_;
  ChannelOperationQueue websockets_;  // the websocket flow's channel
  std::shared_ptr<WebSocketChannel> webSocketChannel_;
  // Last, so they go first: a flush under way ends before the transport does.
  std::unique_ptr<DashboardPersistence> persistence_;
  std::unique_ptr<DashboardBrowsers> browsers_;
};

}  // namespace remote
