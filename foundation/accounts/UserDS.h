#pragma once
// The daemon's registry of everything that exists per profile or per service user: the local
// link's peers and which service user each profile is signed in as, running operations, the
// per-user managers (made on first request through the factories of UserDSSeams.h), remote
// sessions and their administrator tables, blocked profiles, backup timers and the cached
// account kind of each service user. It also sends frames to the peers of a profile or a user.
//
// One recursive lock guards every table and flag. A missing manager is built outside the lock
// (builders may call back into the registry); a second caller for the same key waits for the
// first and gets the same manager.

#include <condition_variable>
#include <cstdint>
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

class ClientUser;

// Account kinds answered by typeOfUser.
enum : long {
  kUserTypeQarn = 0,              // Qarn account without deduplication
  kUserTypeDedupBySettings = 1,   // deduplication, decided by the deduplication settings file
  kUserTypeDedupByAccount = 2,    // deduplication, decided by the account information
  kUserTypeRsync = 3,             // legacy rsync-protocol account
};

inline constexpr long kFrameLengthTag = 76565;

class UserDS {
 public:
  struct EnumerationEntry {
    std::shared_ptr<EnumerationController> EnumerationObj;
    std::string userName;
  };

  static UserDS& userDsObject();
  UserDS();  // tests make their own; the daemon uses userDsObject()
  UserDS(const UserDS&) = delete;
  UserDS& operator=(const UserDS&) = delete;

  // Set by the later subsystems at start-up.
  void updateFactories(const std::function<void(UserDSFactories&)>& change);

  // Peers of the local link. A profile or service user that is not one plain path component
  // (AccountNames) is not registered, by either of the two.
  void addEntryForUser(const std::string& user, const std::string& profile, std::shared_ptr<PeerSocket> socket,
                       bool isClient);
  void removeUserOnLogout(const std::string& user, const std::string& profile);
  // A sign-in ("AutoLogin", "NormalLogin") of `user` on `profile`: the profile's service user from
  // now on, as a ping would record it.
  void recordSignIn(const std::string& user, const std::string& profile);
  // The sign-out of `user` on `profile`: the profile has no service user until it signs in again
  // (nothing when it is signed in as another).
  void forgetSignIn(const std::string& user, const std::string& profile);
  std::string userLoggedInProfile(const std::string& profile) const;  // "" when none
  std::set<std::string> profilesForUser(const std::string& user) const;
  // A profile's application connections: every connection that pinged as the application of the
  // profile and is still open, each until its own close (or the profile's sign-out). All of them
  // hear what is sent to the profile's application, so that a second connection of the same
  // account (another terminal) neither takes a running operation's progress from the first nor
  // leaves it with none when it closes. socketOnProfile gives the latest of them.
  std::shared_ptr<PeerSocket> socketOnProfile(const std::string& profile) const;
  std::vector<std::shared_ptr<PeerSocket>> socketsOnProfile(const std::string& profile) const;
  std::shared_ptr<PeerSocket> MonitorSocketOnProfile(const std::string& profile) const;
  std::vector<std::shared_ptr<PeerSocket>> socketsForAllMonitors() const;
  std::vector<std::shared_ptr<PeerSocket>> socketsForAllClientsWithUser(const std::string& user) const;
  std::map<std::string, std::string> getProfileUserDetails() const;
  // The profiles whose peer registered as `user` last (the reverse of userLoggedInProfile).
  std::set<std::string> profilesSignedInAs(const std::string& user) const;
  std::size_t connectedSocketCount() const;
  // A connection that has closed: drops every socket entry that points to it (which service user
  // a profile registered with stays).
  void removeEntriesForSocket(const std::shared_ptr<PeerSocket>& socket);

  // Senders: with a profile (any profile: it only selects the mode) to the console user's
  // application when that profile is signed in as `user`; without one to every application
  // signed in as `user`.
  void sendData(const platform::Value& message, long tag, const std::optional<std::string>& profile,
                const std::string& user);
  // To the monitor of `profile`, or without a profile to every monitor.
  void sendData(const platform::Value& message, long tag, const std::optional<std::string>& profile);
  // An account's own message (its progress, its file paths, its notices): to the monitor of
  // `profile`, to the monitors of the profiles signed in as the service user `user` (what the
  // link's peer check let each of them register), and to root's monitors; to no other. Either
  // may be empty.
  void sendToAccountMonitors(const platform::Value& message, long tag, const std::string& profile,
                             const std::string& user);
  // The profile-to-service-user table as {"type": type, "data": table}: each monitor gets the
  // entry of its own profile only, root's monitors the whole table.
  void sendProfileUserTableToMonitors(const std::string& type, long tag);

  // Running operations.
  void addOperation(const std::string& name, std::shared_ptr<OperationController> controller,
                    const std::string& user, const std::string& profile);
  void removeOperation(const std::string& name, const std::string& user, const std::string& profile);
  std::vector<std::string> operationsRunningForProfile(const std::string& profile) const;
  std::vector<std::string> operationsRunningForUser(const std::string& user) const;
  std::shared_ptr<OperationController> controllerForOperation(const std::string& name, const std::string& user) const;
  bool doesOperation(const std::string& name, const std::string& user) const;
  std::map<std::string, std::map<std::string, std::shared_ptr<OperationController>>>
  getAllBackupOperationController() const;

  // Managers made on demand.
  std::shared_ptr<ThumbnailManager> thumbnailCtrlForUser(const ClientUser& user);
  void thumbnailJobFinishedForUser(const std::string& user);
  std::shared_ptr<IndexUpdateManager> dbManagerForUser(const std::string& user, bool local);
  void removeDBManagerForUser(const std::string& user);
  std::shared_ptr<BackupSetDatabaseController> dbControllerForUser(const std::string& user,
                                                                   const std::string& profile);
  std::shared_ptr<ServerDatabaseController> serverAccountDatabaseControllerForUser(const std::string& user,
                                                                                   const std::string& profile);
  std::shared_ptr<ServerDatabaseController> serverRepoDatabaseControllerForUser(const std::string& user,
                                                                                const std::string& profile);
  std::shared_ptr<ServerDatabaseUpdater> serverAccountDatabaseUpdaterForUser(const std::string& user,
                                                                             const std::string& profile);
  void addDataBaseController(std::shared_ptr<BackupSetDatabaseController> controller, const std::string& key);
  void addDataBaseController(std::shared_ptr<ServerDatabaseController> controller, const std::string& key);
  void removeDataBaseControllerForUser(const std::string& key);
  void removeDataBaseUpdaterForUser(const std::string& user, const std::string& profile);
  std::shared_ptr<LocalSQLQueue> getLocalSQLQueueWrapperObject(const std::string& path, bool isDedupUser);
  std::shared_ptr<LocalSQLQueue> deleteOldAndRecreateLocalSQLQueueWrapperObject(const std::string& path,
                                                                               bool isDedupUser);
  std::shared_ptr<LocalSQLQueue> createLocalSQLQueueWrapperObject(const std::string& path, bool isDedupUser);
  void removeEntryForLocalSQLPath(const std::string& path);
  std::shared_ptr<ArchiveCleanup> getArchiveControllerForProfile(const std::string& profile, const std::string& user);
  void AddArchiveCleanupDBRecreateController(std::shared_ptr<ArchiveCleanupDBRecreate> controller,
                                             const std::string& profile, const std::string& user);
  void RemoveArchiveCleanupDBRecreateControllerForProfile(const std::string& profile, const std::string& user);
  std::shared_ptr<ArchiveCleanupDBRecreate> archiveCleanupDBRecreateControllerForProfile(
      const std::string& profile, const std::string& user) const;

  // Enumeration controllers, kept under profile and backup-set type ("Online" for the online set).
  void addEnumerationController(std::shared_ptr<EnumerationController> controller, const std::string& profile,
                                const std::string& user, const std::string& backupType);
  void removeEnumerationControllerForProfile(const std::string& profile, const std::string& backupType);
  std::shared_ptr<EnumerationController> getEnumerationControllerForProfile(const std::string& profile,
                                                                            const std::string& user,
                                                                            const std::string& backupType) const;
  bool hasFileEnumerationFactory() const;
  std::map<std::string, EnumerationEntry> fileEnumerationControllers() const;
  // A new walk from the registered factory, neither started nor kept; null without a factory.
  std::shared_ptr<EnumerationController> createFileEnumerationObject(const std::string& user, const std::string& profile,
                                                                     const std::string& backupType) const;
  bool isEnumerationInProgressForUser(const std::string& user, const std::string& profile,
                                      const std::string& backupType) const;
  bool isEnumerationDone(const std::string& profile, const std::string& user, const std::string& backupType) const;
  bool isSyncCheckDoneForUser(const std::string& user, const std::string& profile,
                              const std::string& backupType) const;
  bool isSyncCheckDoneForUser(const std::string& user, const std::string& profile, std::int64_t offset,
                              const std::string& backupType) const;
  bool isCdpChecksumInProgress(const std::string& user, const std::string& profile,
                               const std::string& backupType) const;
  int isChecksumInsertionInProgressForUser(const std::string& user, const std::string& profile,
                                           const std::string& backupType) const;
  bool didSkipSyncForUser(const std::string& user, const std::string& profile, const std::string& backupType) const;

  // Remote management.
  void addConnChannel(std::shared_ptr<RemoteSession> session, const std::string& profile);
  std::shared_ptr<RemoteSession> connChannelForProfile(const std::string& profile) const;
  void removeConnChannelsforProfile(const std::string& profile);
  void removeALLConnectedChannels();
  std::map<std::string, std::shared_ptr<RemoteSession>> allConnectedChannels() const;
  // An empty parent or sub-account name stands for none.
  void addSubaccountName(const std::string& subAccount, const std::string& profile, const std::string& parent);
  void removeSubaccountName(const std::string& subAccount, const std::string& profile, const std::string& parent);
  void removeSubaccountName(const std::string& subAccount, const std::string& parent);
  void removeAdminUser(const std::string& parent);
  void removeALLUsersForAdminChannel();
  std::set<std::string> addedSubAccountsForParentAccount(const std::string& parent) const;
  std::set<std::string> profilesForSubAccount(const std::string& subAccount) const;
  std::map<std::string, std::set<std::string>> adminUsers() const;
  std::map<std::string, std::set<std::string>> adminConsoleUserProfiles() const;
  void blockForProfile(const std::string& profile, bool status, const std::string& user);
  std::set<std::string> profileBlockStatus() const;
  // No date: now.
  void setRemoteLoginScriptDictForUser(const std::string& user, const std::string& profile,
                                       std::optional<platform::Date> date);
  bool shouldCallRemoteLoginForUser(const std::string& user, platform::Date time, const std::string& profile) const;
  void addUserForPropagation(const std::string& user);
  void removeUserForPropagation(const std::string& user);
  void removeAllUsersForPropagation();
  std::vector<std::string> userPropagation() const;

  // Account details.
  long typeOfUser(const std::string& user);
  void setUserType(long kind, const std::string& user);
  bool isDedupServerForUserName(const std::string& user);
  std::string getQarnSrvPort(const std::string& profile) const;
  std::string currentMPCNameForUser(const std::string& user) const;

  // Backup timers.
  std::shared_ptr<BackupTimer> createTimerDataWithDetailsAndAdd(const platform::Value& details);
  std::shared_ptr<BackupTimer> GetTimerDataForProfileName(const std::string& profile) const;
  void RemoveTimerDataForProfile(const std::string& profile);

  // Flags.
  bool shouldRecreateRepoDB() const;
  void setShouldRecreateRepoDB(bool v);
  bool shouldRecreateAccountDB() const;
  void setShouldRecreateAccountDB(bool v);
  bool shouldUpdateDedupType() const;
  void setShouldUpdateDedupType(bool v);
  bool shouldSkipCacheDBCheck() const;
  void setShouldSkipCacheDBCheck(bool v);

 private:
  template <class T, class Lookup, class Make, class Keep>
  std::shared_ptr<T> obtain(const std::string& tag, Lookup lookup, Make make, Keep keep);
  std::shared_ptr<EnumerationController> enumerationController(const std::string& profile,
                                                               const std::string& backupType) const;
  std::shared_ptr<ServerDatabaseController> serverIndexController(const std::string& user,
                                                                  const std::string& profile, bool repository);
  UserDSFactories factories() const;
  void post(const std::string& name, const platform::Value& info) const;

  mutable std::recursive_mutex mutex_;

  std::vector<std::shared_ptr<PeerSocket>> connectedSockets_;
  std::map<std::string, std::string> profileUser_;
  // profileUser_ the other way round: the profiles signed in as each service user. Changed with it
  // only (setProfileUser), so that a look-up by service user does not go over every profile.
  std::map<std::string, std::set<std::string>> userProfiles_;
  void setProfileUser(const std::string& profile, const std::string& user);
  std::map<std::string, std::vector<std::shared_ptr<PeerSocket>>> profileClientSock_;  // in order of registration
  std::map<std::string, std::shared_ptr<PeerSocket>> profileMonitorSock_;
  std::map<std::string, std::set<std::string>> userLoggedInProfiles_;
  std::map<std::string, std::vector<std::string>> profileOpName_;
  std::map<std::string, std::vector<std::string>> userOpname_;
  std::map<std::string, std::map<std::string, std::shared_ptr<OperationController>>> userOpCtrls_;
  std::map<std::string, std::shared_ptr<ThumbnailManager>> thumbnailCtrlDict_;
  std::map<std::string, std::shared_ptr<IndexUpdateManager>> intDBManagers_;
  std::map<std::string, std::shared_ptr<IndexUpdateManager>> LocalDBManagers_;
  std::map<std::string, std::shared_ptr<RemoteSession>> profileConnChannels_;
  std::vector<std::string> userPropagation_;
  std::map<std::string, std::set<std::string>> adminUsers_;
  std::map<std::string, std::set<std::string>> adminConsoleUserProfiles_;
  std::set<std::string> profileBlockStatus_;
  std::map<std::string, std::map<std::string, platform::Date>> remoteLoginScriptCallProfileUserTime_;
  // dataBaseController: "profile_user" keys hold backup-set controllers, "user_accountDB" and
  // "user_repoDB" keys hold server index controllers.
  std::map<std::string, std::shared_ptr<BackupSetDatabaseController>> dataBaseController_;
  std::map<std::string, std::shared_ptr<ServerDatabaseController>> serverDataBaseController_;
  std::map<std::string, std::shared_ptr<LocalSQLQueue>> localSQLQueueWrapperDictionary_;
  std::map<std::string, EnumerationEntry> fileEnumerationControllers_;
  std::map<std::string, long> userNameType_;
  std::map<std::string, std::shared_ptr<BackupTimer>> backupTimers_;
  std::map<std::string, std::shared_ptr<ArchiveCleanup>> archiveCleanupControllerForProfile_;
  std::map<std::string, std::shared_ptr<ArchiveCleanupDBRecreate>> archiveCleanupDBRecreateControllers_;
  std::map<std::string, std::shared_ptr<ServerDatabaseUpdater>> databaseUpdaters_;

  bool shouldRecreateRepoDB_ = false;
  bool shouldRecreateAccountDB_ = false;
  bool shouldUpdateDedupType_ = false;
  bool shouldSkipCacheDBCheck_ = false;

  // Keys whose manager is being built, with the building thread.
  std::mutex buildMutex_;
  std::condition_variable buildDone_;
  std::map<std::string, std::thread::id> building_;

  mutable std::mutex factoriesMutex_;
  UserDSFactories factories_;
};
