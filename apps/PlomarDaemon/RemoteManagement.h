#pragma once
// Remote management's wiring inside the daemon: one session per signed-in profile whose account uses
// the dashboard, made at daemon start and rebuilt after a sign-in or when the network comes back,
// with the channels, propagation and admin consoles around it. One service object; its members are
// defined by room: RegisterRemoteSession.cpp (the sessions, rebuilds, deletions, sleep and network),
// RegisterRemoteChannels.cpp (the servers' address and waits), RegisterRemoteDashboard.cpp (notices,
// alerts, status pushes, commands), RegisterRemotePropagation.cpp (propagation channels and pulls),
// RegisterRemoteAdmin.cpp (admin channels and consoles), RegisterRemoteStore.cpp (the settings
// store's daemon side).
//
// Any thread may call the service; mutex_ guards the sessions and the marks below it and is never
// held across a request or a session's stop.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/DaemonSeams.h"
#include "platform/Dispatch.h"
#include "platform/PropertyList.h"
#include "remote/admin/AdminChannels.h"
#include "remote/admin/AdminConsoleChannel.h"
#include "remote/channels/ChannelReadWriteOperation.h"
#include "remote/dashboard/DashboardCommandServices.h"
#include "remote/session/ConnectedChannels.h"
#include "remote/session/MachineDeletion.h"
#include "remote/session/RemoteAccessRequests.h"

class UserDS;
class NuberoDaemonController;

namespace daemonservices::remotewiring {

void remoteTrace(const std::string& line);
NuberoDaemonController* controller();
// The daemon's home folder -> profile table; empty before the controller exists.
std::map<std::string, std::string> homeDirProfile();
// The home folder of a signed-in profile; "" when the profile has none here.
std::string homeOfProfile(const std::string& profile);
// The account's computer was adopted into another account's dashboard.
bool isAdopted(const std::string& user);

// The channel servers' port, the web login's base address for a server, the pause between web-login
// attempts.
std::string remotePort();
std::string webLoginBase(const std::string& server);
std::chrono::milliseconds tokenRetryPause();

// The standing alerts and last backup status of a profile, as the dashboard records carry them.
std::string sessionAlertsOf(const std::string& user, const std::string& profile);
std::string adminAlertsOf(const std::string& user, const std::string& profile);
std::string lastBackupStatusOf(const std::string& user, const std::string& profile);

// A full pull of what the dashboard propagated to an account, applied by the remote settings store.
void applyPropagatedSettings(const std::string& content, const std::string& user, const std::string& profile,
                             bool isAdmin);

// `listing`: the daemon's answerer of local-backup folder listings (none: no listing).
std::shared_ptr<remote::DashboardCommandServices> makeDashboardCommandServices(UserDS& registry,
                                                                             FolderListingAnswerer listing);

class RemoteManagement : public RemoteManagementService, public std::enable_shared_from_this<RemoteManagement> {
 public:
  explicit RemoteManagement(UserDS& registry);
  ~RemoteManagement() override;

  // Session
  void setDaemonControllerInstance(NuberoDaemonController&) override;
  void startRemoteManage() override;
  void networkReachability(const platform::Value& info) override;
  void receiveSleepNotification() override;
  void receiveWakeNotification() override;
  void invokeConnectedChannels(const std::shared_ptr<RemoteSession>& session, const platform::Value& request) override;
  void checkForRemoteManageIpChangeWithUserInfo(const platform::Value& info, const std::string& profile) override;
  void resetRemoteOnLoginForUser(const std::string& user, const std::string& profile) override;
  void stopConnectedChannelForUser(const std::string& user) override;
  void removeAllSettingFilesForUser(const std::string& user, bool sendSignOutMessage) override;
  std::string sessionUserName(const std::shared_ptr<RemoteSession>& session) override;
  std::vector<std::string> profilesOfUser(const std::string& user) const;
  void deleteAllProfilesUntilDone(const std::string& user, bool sendSignOutMessage);
  bool stopAllOperationOnMachineDeleteForUser(const std::string& user, const std::string& profile,
                                              const platform::Value& record);
  void retryLater(std::function<void(RemoteManagement&)> again);
  void restartRemoteManageAfterNetworkRechabilityForUser(const std::string& user, const std::string& profile);

  // Dashboard
  std::shared_ptr<remote::ConnectedChannels> statusSessionOf(const std::string& profile) const;
  void setFolderListingAnswerer(FolderListingAnswerer answerer) override;
  void postNotification(const std::string& name, const platform::Value& info) override;
  void sendLastActivityStatusNotification(const std::optional<std::string>& error, const std::string& user,
                                          const std::string& profile) override;
  void updateBackupSetSizeDetailsForBackupType(bool online, const std::string& user, const std::string& profile,
                                               const platform::Value& details, bool shouldUpdateDB) override;

  // Admin
  void startAdminChannel() override;
  void stopAdminChannelForUser(const std::string& user) override;
  void pullLockDetailsForUser(const std::string& user, const std::string& profile) override;
  void resetAdminChannelForAdmin(const std::string& parent, const std::string& subAccount,
                                 const std::string& profile) override;
  void stopAndStartAdminChannelforUser(const std::string& user, const std::string& profile,
                                       const std::optional<std::string>& previous) override;
  std::vector<AdminConsoleOperation> adminConsoleOperations() override;

  // Propagation
  void stopPropagationChannelforUser(const std::string& user, const std::string& profile) override;

 private:
  enum class Entry { DaemonStart, Reset, Enable };

  // Session
  std::unique_ptr<remote::RemoteAccessRequests> makeAccessRequests();
  std::unique_ptr<remote::MachineDeletion> makeMachineDeletion();
  std::optional<platform::Value> lastLoginDetails(const std::string& profile) const;
  bool heldBackAfterQuickRestart(NuberoDaemonController& c);
  void startRemoteMangeAdminPostSkipping();
  static std::string accountName(const platform::Value& details);
  void resetRemoteForUser(const std::string& user, const std::string& profile);
  void rebuild(const std::string& user, const std::string& profile, Entry entry);
  void startProfile(const std::string& home, const std::string& profile, Entry entry);
  bool waitUnlessStopped(std::chrono::milliseconds d);
  bool createConnectedChannelWithInfo(const platform::Value& params);
  void removeSession(const std::string& profile);
  std::shared_ptr<remote::ConnectedChannels> sessionOf(const std::string& profile) const;
  std::vector<std::shared_ptr<remote::ConnectedChannels>> sessions() const;
  std::map<std::string, std::shared_ptr<remote::ConnectedChannels>> sessionsByProfile() const;

  // Dashboard
  static bool isScheduleExistForUser(const std::string& userField, const std::string& profile);
  void sendAlertStatusOnOverInstallationForUser(const std::string& user, const std::string& profile);
  platform::SerialQueue& noticeQueueOf(const std::string& profile);
  FolderListingAnswerer folderListing() const;

  // Propagation
  void stopPropagationChannelOf(const std::string& user);
  void startPropagationChannel(const std::string& user, const std::string& profile);
  void pullPropagatedDataForAllUsersAndPropfiles(bool reachable, bool awake);
  void pullPropagatedDataAfterNetworkRechabilityAndMachineWake();

  // Admin
  std::unique_ptr<remote::AdminChannels> makeAdminChannels();
  void runAdminConsole(const std::shared_ptr<remote::AdminChannel>& channel);
  void stopAdminConsole(const std::shared_ptr<remote::AdminChannel>& channel);
  void notifyAdminConsoles(const platform::Value& info);

  std::mutex consoleMutex_;  // guards consoles_
  std::map<const remote::AdminChannel*, std::shared_ptr<remote::AdminConsoleChannel>> consoles_;
  remote::ChannelOperationQueue adminConsoleQueue_;  // the consoles' poll loops
  std::mutex noticeMutex_;  // guards noticeQueues_
  std::map<std::string, std::unique_ptr<platform::SerialQueue>> noticeQueues_;  // per profile, kept for the service's life
  UserDS& registry_;
  mutable std::mutex mutex_;  // guards sessions_; never held across a request
  std::set<std::string> rebuilding_, rebuildAgain_;  // profiles (guarded by mutex_)
  std::multiset<std::string> deleting_;              // accounts whose computer is being deleted (mutex_)
  // Marks an account's computer as being deleted for the mark's life.
  struct DeletionMark {
    DeletionMark(RemoteManagement& service, std::string user) : service_(service), user_(std::move(user)) {
      std::lock_guard<std::mutex> lock(service_.mutex_);
      service_.deleting_.insert(user_);
    }
    ~DeletionMark() {
      std::lock_guard<std::mutex> lock(service_.mutex_);
      if (auto it = service_.deleting_.find(user_); it != service_.deleting_.end()) service_.deleting_.erase(it);
    }
    DeletionMark(const DeletionMark&) = delete;
    DeletionMark& operator=(const DeletionMark&) = delete;
    RemoteManagement& service_;
    const std::string user_;
  };
  std::map<std::string, std::set<std::string>> keptGroups_;  // a reset's group names by profile (mutex_)
  bool stopping_ = false;                            // guarded by mutex_
  std::condition_variable stopSignal_;
  std::unique_ptr<remote::RemoteAccessRequests> requests_;
  std::unique_ptr<remote::AdminChannels> admin_;
  std::unique_ptr<remote::MachineDeletion> deletion_;
  remote::ChannelOperationQueue propagationQueue_;  // the accounts' propagation channels
  std::map<std::string, std::shared_ptr<remote::ConnectedChannels>> sessions_;
  FolderListingAnswerer folderListing_;
};

// The Qarn controllers' status pushes and the operation logs' dashboard reporter, through the service.
void registerDashboardReporting(const std::shared_ptr<RemoteManagement>& service);

}  // namespace daemonservices::remotewiring
