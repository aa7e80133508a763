#pragma once
// The daemon controller's side of the server index copies of deduplicating accounts: when the
// account index and repository index downloads start (daemon start, deduplication switched on,
// after a backup, after a failure), how they are cancelled, which files go with them, and the
// retry chain after a failed account download. Also the two engine checks of the server's index:
// the sync check after a sign-in (records when the server last rebuilt the account index) and
// the last-index check (stores the file index, downloads the account index again after a
// rebuild).
//
// Downloads run one at a time per queue (account, repository) on a thread of each queue. A
// cancel stops the runs of both queues and waits for them to end before the index folder is
// emptied; called on the main loop, that work moves to a global queue so the loop never waits.
// The engine checks block their caller (a global queue).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/DaemonSeams.h"
#include "platform/Dispatch.h"
#include "platform/Value.h"

class UserDS;

// One index download (the account's or the repository's); run() pages until it completes or
// is cancelled.
class ServerIndexDownload {
 public:
  virtual ~ServerIndexDownload() = default;
  virtual void run() = 0;
  virtual void cancel() = 0;
};

class ServerIndexDownloads : public ServerIndexService {
 public:
  struct EngineRun {
    std::string executable;
    // In order; "--password-file=" and "--pvt-key=" stand alone and are given their secret
    // files by the runner, so no secret is on the command line.
    std::vector<std::string> arguments;
    std::string password, privateKey;
    std::string serverName, serverIP;
  };
  struct EngineResult {
    std::string output, error;
  };

  struct Environment {
    // `failed` is told after a fatal error of an account download.
    std::function<std::unique_ptr<ServerIndexDownload>(bool repository, const std::string& user,
                                                       const std::string& profile,
                                                       std::function<void(const std::string&, const std::string&)> failed)>
        makeDownload;
    std::function<EngineResult(const EngineRun&)> runEngine;
    // The last_recreate_time of one engine index line, when it carries one.
    std::function<std::optional<std::string>(const std::string& line)> lastRecreateTime;
    std::function<std::map<std::string, std::string>()> homeDirProfile;  // profile to home folder
    std::function<std::string(const std::string& profile)> signedInUser;  // "" when none
    std::function<std::string()> rootDeviceInfoPath;                       // path kind 117
    std::function<std::string()> currentDeviceInfoPath;                    // path kind 116
    std::function<std::string()> proxyArgument;
    std::function<std::optional<std::string>(const std::string& user)> privateKeyValueForUser;
    std::function<bool(const std::string& user, const std::string& profile)> isAnyBackupRunning;
    std::function<void(const std::string& user, const std::string& profile)> enumerationNowFromSetting;
    std::function<void(bool)> setIsDedupStateChanged;
    std::function<void(bool)> setShouldUpdateUserType;
    std::function<void(const std::string&)> daemonTrace, dedupTrace;
    std::function<platform::Date()> now = platform::Date::now;
    std::chrono::milliseconds retryDelay{std::chrono::seconds(1800)};
    std::chrono::milliseconds timerInterval{std::chrono::seconds(1800)};
  };

  ServerIndexDownloads(UserDS& registry, Environment env);
  ~ServerIndexDownloads() override;

  // ServerIndexService
  void startAsyncServerDBDownload() override;
  void startAccountDBDownloadTimer() override;
  void performSyncCheck(const platform::Value& details, const std::string& profile) override;
  void getLastIndexAndUpdate(const std::string& user, const std::string& profile) override;
  void callForPerformSyncCheck(const platform::Value& data) override;
  void deduplicationCheckMethodWithDetails(const platform::Value& data) override;
  void cancelAllServerDBDownloadOperationForUserName(const std::string& user) override;
  void recreateRepoDBPostBackupCompletionWithProfile(const std::string& profile) override;
  void rebuildIndexMirrorsAfterAdoption(const std::string& user, const std::string& profile) override;

  void startServerDBAsyncOperationWithProfilename(const std::string& profile);
  void initiateAccountServerOperationWithUsername(const std::string& user, const std::string& profile);
  void initiateRepoServerOperationWithUsername(const std::string& user, const std::string& profile);
  // The cancel itself, waiting for the cancelled runs (any thread but the main loop's).
  void cancelAndEmpty(const std::string& user);
  void removeDBRelatedFilesWhenServerDBDeletedForUser(const std::string& user);
  void checkandRemoveAllTempFilesIfPresent(const std::string& user);
  void startAccountDBDownlaodInFailureForUser(const std::string& user, const std::string& profile);
  void startScheduledAccountDBDownload(const std::string& user, const std::string& profile);
  void startAccountDBDownloadForDaemonRestart();
  void accountDBDowloadForLastCreateTimeOnDaemonRestartWithUser(const std::string& user, const std::string& profile);
  void checkAndSetUserTypeForDedupWithUsername(const std::string& user, const std::string& profile);
  void checkForDeduplicationWithUser(const std::string& user, const std::string& profile,
                                     const std::optional<std::string>& deviceId);
  void parseIndexResponse(const std::string& output, const std::string& user, const std::string& home);
  void checkForLastCreateTimeWithDetails(const platform::Value& attributes, const std::string& user,
                                         const std::string& profile);
  void fetchDeviceIdAndServerRoot(const std::string& user);

  // Whether a download of that queue runs now (tests; the refusal rule).
  bool isAccountDownloadExecuting() const;
  // Waits until both queues are idle (tests).
  void waitUntilIdle();
  bool accountTimerRunning() const;
  std::string userDeviceId() const;

  // A serial queue of downloads that can cancel what it holds and wait for it.
  class DownloadQueue {
   public:
    explicit DownloadQueue(std::string label);
    ~DownloadQueue();
    void add(std::unique_ptr<ServerIndexDownload> download);
    bool isExecuting() const;
    // Drops the waiting downloads, cancels the running one and waits until it has ended.
    void cancelAllAndWait();
    void waitUntilIdle();

   private:
    void loop();
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<ServerIndexDownload>> waiting_;
    ServerIndexDownload* running_ = nullptr;
    bool stop_ = false;
    std::thread thread_;
  };

 private:
  std::optional<std::string> homeOf(const std::string& profile) const;
  std::optional<platform::Value> lastLoginDetails(const std::string& profile) const;
  std::unique_ptr<ServerIndexDownload> download(bool repository, const std::string& user, const std::string& profile);
  std::string indexFolder(const std::string& user) const;
  void daemonTrace(const std::string& line) const;
  void dedupTrace(const std::string& line) const;

  UserDS& registry_;
  Environment env_;
  DownloadQueue serverDBOperationQueue_{"serverDBOperationQueue"};
  DownloadQueue serverRepoDBOperationQueue_{"serverRepoDBOperationQueue"};
  mutable std::mutex mutex_;
  std::string usernameForAccountDB_, profileNameForAccountDB_;
  std::string userDeviceId_, userServerRoot_;
  std::shared_ptr<platform::Timer> accountDBDownloadTimer_;
  std::vector<std::shared_ptr<platform::Timer>> retries_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};
