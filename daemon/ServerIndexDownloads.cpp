/*
 * Keeps local copies of an account's two server index databases, account and repository, and
 * follows the server's recorded rebuild time. The start methods turn a profile into its last
 * signed-in account, clear leftovers from the index folder and hand downloads to two queues, each
 * with a worker thread of its own. A failed account download comes back through a callback that
 * arms a one-shot retry, while a repeating timer covers failures an earlier run left on disk. The
 * engine checks record the server's rebuild time, and a changed time makes the account database
 * start over. mutex_ guards the remembered account, the timers and the device values; delayed
 * callbacks look at alive_ before they touch the object.
 */
#include "daemon/ServerIndexDownloads.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/xml/HVXMLParserController.h"
#include "foundation/accounts/LastCreateTimeFile.h"
#include "foundation/text/NSStringHalvernExtension.h"
#include "foundation/accounts/UserDS.h"
#include "platform/DateFormat.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/SafeFile.h"
#include "platform/Text.h"

namespace {

using platform::Value;
namespace text = platform::text;

// Looks up the path pattern stored under `key` and fills its placeholders from `args` in order, so
// the order is part of the contract: LoginDetailsFilePath takes the home first and the user
// second.
std::string keyPath(const char* key, const std::vector<std::string>& args = {}) {
  return text::standardizePath(text::format(HVLocalizedString(key), args));
}

// An empty path, an unreadable file and a property list that is not a dictionary all give nullopt,
// so callers handle one "no record" case and can index the result by key.
std::optional<Value> readDictionary(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::optional<Value> v = platform::plist::readFile(path);
  if (!v || !v->isDictionary()) return std::nullopt;
  return v;
}

// True means something was there and is now gone. False covers an empty path, nothing present and
// a failed removal alike, so it can't be read as an error.
bool removeIfPresent(const std::string& path) {
  return !path.empty() && platform::fileio::exists(path) && platform::safefile::removeTree(path);
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// ---- the queue ----

ServerIndexDownloads::DownloadQueue::DownloadQueue(std::string) : thread_([this] { loop(); }) {}

// The lock is given up before the join because loop() needs the same mutex to finish its round and
// see stop_. Downloads still waiting are dropped without being run; the running one is asked to
// cancel, and the join lasts until it returns.
ServerIndexDownloads::DownloadQueue::~DownloadQueue() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    waiting_.clear();
    if (running_) running_->cancel();
  }
  cv_.notify_all();
  thread_.join();
}

// A null download is ignored, so callers may pass on the result of
// ServerIndexDownloads::download() unchecked.
void ServerIndexDownloads::DownloadQueue::add(std::unique_ptr<ServerIndexDownload> download) {
  if (!download) return;
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(download));
  }
  // The worker and the callers blocked in waitUntilIdle() or cancelAllAndWait() share one
  // condition variable. Waking a single waiter could pick one whose condition is still false and
  // leave the worker asleep.
  cv_.notify_all();
}

// Tells about the download being run now; one that is still waiting does not count.
bool ServerIndexDownloads::DownloadQueue::isExecuting() const {
  std::lock_guard lock(mutex_);
  return running_ != nullptr;
}

// Drops what waits, asks the running download to cancel and blocks until it has returned. Never
// call this from inside a download's own run or its failure callback: running_ is cleared only
// after run() returns, so the wait would not end.
void ServerIndexDownloads::DownloadQueue::cancelAllAndWait() {
  std::unique_lock lock(mutex_);
  waiting_.clear();
  if (running_) running_->cancel();
  cv_.wait(lock, [this] { return running_ == nullptr; });
}

void ServerIndexDownloads::DownloadQueue::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return running_ == nullptr && waiting_.empty(); });
}

// The worker thread's body: takes downloads one at a time in the order they were added. The mutex
// is held except while waiting and while a download runs, so add() and isExecuting() don't block
// for the length of a download.
void ServerIndexDownloads::DownloadQueue::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
    // Stop wins over waiting work: the destructor sets it, and nothing further is started.
    if (stop_) return;
    std::unique_ptr<ServerIndexDownload> next = std::move(waiting_.front());
    waiting_.pop_front();
    // Set under the same lock that took the entry off the list. Otherwise waitUntilIdle() could
    // find an empty list and no running download while one is about to start.
    running_ = next.get();
    lock.unlock();
    next->run();
    next.reset();
    lock.lock();
    running_ = nullptr;
    cv_.notify_all();
  }
}

// ---- set-up ----

ServerIndexDownloads::ServerIndexDownloads(UserDS& registry, Environment env) : registry_(registry), env_(std::move(env)) {}

// The flag goes down before the timers are cancelled, so a timer or failure callback that begins
// afterwards finds it false and leaves this object alone.
ServerIndexDownloads::~ServerIndexDownloads() {
  alive_->store(false);
  std::lock_guard lock(mutex_);
  if (accountDBDownloadTimer_) accountDBDownloadTimer_->cancel();
  for (auto& t : retries_) t->cancel();
}

void ServerIndexDownloads::daemonTrace(const std::string& line) const {
  if (env_.daemonTrace) env_.daemonTrace(line);
}
void ServerIndexDownloads::dedupTrace(const std::string& line) const {
  if (env_.dedupTrace) env_.dedupTrace(line);
}

// Gives nullopt when the hook is not set, the profile is unknown or its home is empty, so a caller
// that gets a value can build paths below it.
std::optional<std::string> ServerIndexDownloads::homeOf(const std::string& profile) const {
  if (!env_.homeDirProfile) return std::nullopt;
  const auto homes = env_.homeDirProfile();
  auto it = homes.find(profile);
  if (it == homes.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// The record of who signed in last under this profile. It may name someone who has since signed
// out; startAsyncServerDBDownload() therefore compares it with the signed-in user.
std::optional<Value> ServerIndexDownloads::lastLoginDetails(const std::string& profile) const {
  std::optional<std::string> home = homeOf(profile);
  if (!home) return std::nullopt;
  return readDictionary(keyPath("LastUserLoginDetailsFilePath", {*home}));
}

// The user name becomes part of a path that is later emptied and deleted from, so a name that is
// not a single path component gives an empty string. Callers append file names directly, which
// means the pattern has to end with its own slash.
std::string ServerIndexDownloads::indexFolder(const std::string& user) const {
  if (!text::isSafePathComponent(user)) return "";
  return text::format(HVLocalizedString("LDB_NEW_DEDUP"), {user});
}

// Makes a repository or an account downloader through the environment's factory. Without a factory
// it reports the feature as unavailable and returns null, which the queues ignore.
std::unique_ptr<ServerIndexDownload> ServerIndexDownloads::download(bool repository, const std::string& user,
                                                                    const std::string& profile) {
  if (!env_.makeDownload) {
    daemonseams::unavailable("IndexDatabases", repository ? "NBRepoServerDownloader" : "NBServerDatabaseDownloader");
    return nullptr;
  }
  // The downloader keeps the callback, so it gets a weak reference to the flag and checks it
  // before using `this`.
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  return env_.makeDownload(repository, user, profile, [this, alive](const std::string& u, const std::string& p) {
    if (auto a = alive.lock(); a && *a) startAccountDBDownlaodInFailureForUser(u, p);
  });
}

bool ServerIndexDownloads::isAccountDownloadExecuting() const { return serverDBOperationQueue_.isExecuting(); }

// Waits for the account queue first and then the repository queue. Work added to the account queue
// during the second wait is not noticed, and a retry timer that has yet to fire does not count as
// work.
void ServerIndexDownloads::waitUntilIdle() {
  serverDBOperationQueue_.waitUntilIdle();
  serverRepoDBOperationQueue_.waitUntilIdle();
}

bool ServerIndexDownloads::accountTimerRunning() const {
  std::lock_guard lock(mutex_);
  return accountDBDownloadTimer_ && accountDBDownloadTimer_->isValid();
}

// Returns a copy made under the lock, since fetchDeviceIdAndServerRoot() may replace the value
// from another thread.
std::string ServerIndexDownloads::userDeviceId() const {
  std::lock_guard lock(mutex_);
  return userDeviceId_;
}

// ---- starts ----

void ServerIndexDownloads::startAsyncServerDBDownload() {
  const std::string root = env_.rootDeviceInfoPath ? env_.rootDeviceInfoPath() : "";
  const std::string current = env_.currentDeviceInfoPath ? env_.currentDeviceInfoPath() : "";
  // Either of the two device files is enough; the start is refused when neither path leads to an
  // existing file.
  if ((root.empty() || !platform::fileio::exists(root)) && (current.empty() || !platform::fileio::exists(current))) {
    daemonTrace("NuberoDaemonController :  startAsyncServerDBDownload device-id is not available  ");
    return;
  }
  // Without this record, or with one that holds no date, there is no waiting time and the start
  // goes on.
  if (std::optional<Value> last = readDictionary(keyPath("ServerDatabaseLastDownloadDetails"))) {
    const Value& when = (*last)["lastServerDownloadTime"];
    if (when.isDate()) {
      // The cast drops fractions, so 3600.9 seconds count as 3600 and are still refused; the first
      // accepted value is 3601.
      const long long elapsed = static_cast<long long>(env_.now().secondsSince1970 - when.asDate()->secondsSince1970);
      if (elapsed <= 3600) {
        daemonTrace(text::format(" NuberoDaemonController : startAsyncServerDBDownload : server download can be done "
                                 "post 60 mins , last download time : %@ ",
                                 {platform::formatDate(*when.asDate(), "yyyy-MM-dd HH:mm:ss")}));
        return;
      }
    }
  }
  if (!env_.homeDirProfile) return;
  for (const auto& [profile, home] : env_.homeDirProfile()) {
    std::optional<Value> details = lastLoginDetails(profile);
    if (!details) continue;
    const std::string user = (*details)["Username"].asString();
    // The download goes ahead for a profile whose last recorded user is also the one signed in
    // now. An empty name is ruled out first, or a profile with no user at all could match an empty
    // record.
    if (!user.empty() && env_.signedInUser && env_.signedInUser(profile) == user) {
      startServerDBAsyncOperationWithProfilename(profile);
    }
  }
}

// Brings the local databases in line with the account's type. For type 1 it queues whichever of
// the two files is missing; for other types it deletes both files and their bookkeeping. With type
// 1 and both files present nothing is downloaded.
void ServerIndexDownloads::startServerDBAsyncOperationWithProfilename(const std::string& profile) {
  std::optional<Value> details = lastLoginDetails(profile);
  const std::string user = details ? (*details)["Username"].asString() : std::string();
  daemonTrace("NuberoDaemonController : Start of startServerDBAsyncOperation ");
  if (!text::isSafePathComponent(user)) return;
  checkandRemoveAllTempFilesIfPresent(user);
  // Must come before typeOfUser(): it may raise the account to type 1 from the settings file, and
  // reading the type earlier would take the delete branch for an account that has just been
  // enabled.
  checkAndSetUserTypeForDedupWithUsername(user, profile);
  const long kind = registry_.typeOfUser(user);
  daemonTrace(text::format("NuberoDaemonController : StartServerDBAsyncOperation method , Usertype : %@  ",
                           {std::to_string(kind)}));
  const std::string folder = indexFolder(user);
  const std::string account = folder + user + "_account.hv";
  const std::string repository = folder + user + "_repo.hv";
  if (kind == 1) {
    const bool hasAccount = platform::fileio::exists(account);
    const bool hasRepository = platform::fileio::exists(repository);
    if (!hasAccount && !hasRepository) {
      // With both files missing, the downloads go to separate queues and can run side by side.
      serverDBOperationQueue_.add(download(false, user, profile));
      serverRepoDBOperationQueue_.add(download(true, user, profile));
    } else if (hasAccount && !hasRepository) {
      initiateRepoServerOperationWithUsername(user, profile);
    } else if (!hasAccount && hasRepository) {
      initiateAccountServerOperationWithUsername(user, profile);
    }
    // Remembered even when nothing was queued, because the restart timer and the scheduled retry
    // take the account from these members. The lock is taken only here, after the queueing, as the
    // calls above don't need it.
    std::lock_guard lock(mutex_);
    usernameForAccountDB_ = user;
    profileNameForAccountDB_ = profile;
    return;
  }
  daemonTrace("NuberoDaemonController : StartServerDBAsyncOperation : NONDEDUP Usertype ");
  if (platform::fileio::exists(account) || platform::fileio::exists(repository)) {
    removeIfPresent(account);
    removeIfPresent(repository);
  }
  // Runs even when neither database existed, so row and error records left without their database
  // go as well.
  removeDBRelatedFilesWhenServerDBDeletedForUser(user);
}

void ServerIndexDownloads::initiateAccountServerOperationWithUsername(const std::string& user, const std::string& profile) {
  daemonTrace("NuberoDaemonController : initiateAccountServerOperation method called ");
  checkandRemoveAllTempFilesIfPresent(user);
  // A request that meets a running account download is dropped, not lined up behind it. The
  // repository counterpart has no such check and queues its request.
  if (serverDBOperationQueue_.isExecuting()) {
    daemonTrace("NuberoDaemonController : initiateAccountServerOperation -  NBServerDatabaseDownloader  is executing  ");
    return;
  }
  serverDBOperationQueue_.add(download(false, user, profile));
}

void ServerIndexDownloads::initiateRepoServerOperationWithUsername(const std::string& user, const std::string& profile) {
  daemonTrace("------ initiateRepoServerOperation method called -------");
  checkandRemoveAllTempFilesIfPresent(user);
  serverRepoDBOperationQueue_.add(download(true, user, profile));
}

// Renews the repository database after a backup, but only where one already exists; a first copy
// is left to startServerDBAsyncOperationWithProfilename().
void ServerIndexDownloads::recreateRepoDBPostBackupCompletionWithProfile(const std::string& profile) {
  daemonTrace("NuberoDaemonController : Start of recreateRepoDBPostBackupCompletion ");
  std::optional<Value> details = lastLoginDetails(profile);
  const std::string user = details ? (*details)["Username"].asString() : std::string();
  if (!text::isSafePathComponent(user)) return;
  if (platform::fileio::exists(indexFolder(user) + user + "_repo.hv")) {
    initiateRepoServerOperationWithUsername(user, profile);
    registry_.setShouldRecreateRepoDB(true);
  }
}

// The account database is always fetched again, while the repository database is fetched only if
// HVUtility reports it as not downloaded. The recreate flags are set before the matching download
// is queued, so they are in place when it starts.
void ServerIndexDownloads::rebuildIndexMirrorsAfterAdoption(const std::string& user, const std::string& profile) {
  if (!text::isSafePathComponent(user)) return;
  cancelAllServerDBDownloadOperationForUserName(user);
  registry_.setShouldRecreateAccountDB(true);
  initiateAccountServerOperationWithUsername(user, profile);
  if (!HVUtility::isRepoDBDownloadedForUser(user)) {
    registry_.setShouldRecreateRepoDB(true);
    initiateRepoServerOperationWithUsername(user, profile);
  }
}

// ---- cancel and clean-up ----

void ServerIndexDownloads::cancelAllServerDBDownloadOperationForUserName(const std::string& user) {
  daemonTrace("NuberoDaemonController :  CancelAllServerDBDownloadOperation method start");
  // Waiting for the runs to end must not hold the main loop.
  if (platform::mainQueue().isCurrent()) {
    // On the main queue the work moves to the global queue and this call returns before anything
    // is cancelled or deleted. On other threads it returns once both are done, so callers can't
    // rely on the folder being empty in the first case.
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    platform::globalQueue().async([this, alive, user] {
      if (auto a = alive.lock(); a && *a) cancelAndEmpty(user);
    });
    return;
  }
  cancelAndEmpty(user);
}

// Blocks until the current downloads of both queues have returned, and only then deletes, since a
// download still running could write into the folder again. The queues are shared, so downloads
// for other users are cancelled too, though only this user's folder is emptied.
void ServerIndexDownloads::cancelAndEmpty(const std::string& user) {
  // Both queues: a repository download writes into the same folder.
  serverDBOperationQueue_.cancelAllAndWait();
  serverRepoDBOperationQueue_.cancelAllAndWait();
  const std::string folder = indexFolder(user);
  if (!folder.empty() && platform::fileio::isDirectory(folder)) {
    // The error code keeps a folder that can't be opened from throwing; the loop then sees no
    // entries.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (platform::safefile::removeTree(entry.path().string())) {
        daemonTrace(" NuberoDaemonController : cancelAllServerDBDownloadOperation  Files delete success ");
      } else {
        daemonTrace(" NuberoDaemonController : cancelAllServerDBDownloadOperation File Delete : Error : " +
                    entry.path().string());
      }
    }
  }
  removeDBRelatedFilesWhenServerDBDeletedForUser(user);
}

// Deletes the row and error records that go with the databases. Once the error record is gone,
// startAccountDBDownloadForDaemonRestart() no longer sees an earlier failure and does nothing for
// this user.
void ServerIndexDownloads::removeDBRelatedFilesWhenServerDBDeletedForUser(const std::string& user) {
  if (!text::isSafePathComponent(user)) return;
  for (const char* key : {"RepoDBLastRowIDDetails", "AccountDBLastRowIDDetails", "AccountDBDownloadErrorTimeDetails"}) {
    removeIfPresent(keyPath(key, {user}));
  }
}

// Clears the user's index folder of everything but the two databases, the two temp text files and
// journals. Called before downloads are queued.
void ServerIndexDownloads::checkandRemoveAllTempFilesIfPresent(const std::string& user) {
  daemonTrace(" NuberoDaemonController : checkandRemoveAllTempFilesIfPresent method start ");
  const std::string folder = indexFolder(user);
  if (folder.empty()) return;
  if (platform::fileio::isDirectory(folder)) {
    // Compared by bare file name, which is why the temp text paths are cut down to their last
    // component.
    const std::vector<std::string> kept = {
        user + "_account.hv", user + "_repo.hv",
        text::lastPathComponent(keyPath("AccountDBTempTextFile", {user})),
        text::lastPathComponent(keyPath("RepoDBTempTextFile", {user}))};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      const std::string name = entry.path().filename().string();
      // For the user "svc", "svc_account.hv" is kept by name and "svc_account.hv-journal" by the
      // journal test, whatever its letter case, while "old.tmp" is removed. A journal belongs to
      // its database: SQLite needs it to roll back an interrupted write.
      if (std::find(kept.begin(), kept.end(), name) != kept.end() || lowered(name).find("journal") != std::string::npos) {
        continue;
      }
      if (platform::safefile::removeTree(entry.path().string())) {
        daemonTrace("NuberoDaemonController :  checkandRemoveAllTempFilesIfPresent  Files delete success ");
      } else {
        daemonTrace("NuberoDaemonController : checkandRemoveAllTempFilesIfPresent File Delete : Error : " + name + " ");
      }
    }
  }
  // Lies in another folder, so it is removed even when the index folder doesn't exist.
  removeIfPresent(keyPath("RootUserFolder", {user}) + "/tempSoftLink.plist");
}

// ---- retries ----

void ServerIndexDownloads::startAccountDBDownlaodInFailureForUser(const std::string& user, const std::string& profile) {
  daemonTrace("NuberoDaemonController : startAccountDBDownlaodInFailureForUser delegate callback");
  // Only arms a timer and returns, because this is called back from a downloader. The real wait is
  // env_.retryDelay, whatever the trace line of the retry says.
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  auto retry = platform::Timer::oneShot(platform::globalQueue(), env_.retryDelay, [this, alive, user, profile] {
    if (auto a = alive.lock(); a && *a) startScheduledAccountDBDownload(user, profile);
  });
  // Timers that have fired are dropped here, on the next failure, so the list doesn't grow with
  // each one. The rest stay in the list for the destructor to cancel.
  std::lock_guard lock(mutex_);
  retries_.erase(std::remove_if(retries_.begin(), retries_.end(), [](const auto& t) { return !t->isValid(); }),
                 retries_.end());
  retries_.push_back(retry);
}

void ServerIndexDownloads::startScheduledAccountDBDownload(const std::string& user, const std::string& profile) {
  daemonTrace("NuberoDaemonController : startAccountDBDownload begin after 30 mins since download failed.");
  std::string accountUser;
  {
    // Copied out under the lock, which is then released: the file access and the queueing below
    // should not hold up other users of the mutex.
    std::lock_guard lock(mutex_);
    accountUser = usernameForAccountDB_;
  }
  const std::string errorFile = text::isSafePathComponent(accountUser)
                                    ? keyPath("AccountDBDownloadErrorTimeDetails", {accountUser})
                                    : std::string();
  // A running backup holds the download back only if an error record exists. The record then gets
  // the current time and no new retry is armed here; startAccountDBDownloadForDaemonRestart()
  // reads that time later.
  if (env_.isAnyBackupRunning && env_.isAnyBackupRunning(user, profile) && !errorFile.empty() &&
      platform::fileio::exists(errorFile)) {
    platform::plist::writeFile(errorFile, Value::dictionary({{"lastServerDownloadTime", env_.now()}}));
    daemonTrace("startScheduledAccountDBDownload : Skipped Account DB download as backup is running");
    return;
  }
  initiateAccountServerOperationWithUsername(user, profile);
}

// Starts the repeating check for a failed account download. Calling it again replaces the earlier
// timer, so two never run together. Ticks do nothing until
// startServerDBAsyncOperationWithProfilename() has remembered an account.
void ServerIndexDownloads::startAccountDBDownloadTimer() {
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  auto timer = platform::Timer::repeating(platform::mainQueue(), env_.timerInterval, [this, alive] {
    if (auto a = alive.lock(); a && *a) startAccountDBDownloadForDaemonRestart();
  });
  {
    std::lock_guard lock(mutex_);
    if (accountDBDownloadTimer_) accountDBDownloadTimer_->cancel();
    accountDBDownloadTimer_ = timer;
  }
  daemonTrace(" NuberoDaemonController : startAccountDBDownloadTimer : Timer started ");
}

// One tick of the repeating timer. It starts a download when an error record exists, the account
// database is present, the recorded failure is at least 1800 seconds old and no backup is running.
void ServerIndexDownloads::startAccountDBDownloadForDaemonRestart() {
  std::string user, profile;
  {
    std::lock_guard lock(mutex_);
    user = usernameForAccountDB_;
    profile = profileNameForAccountDB_;
  }
  if (!text::isSafePathComponent(user)) return;
  const std::string errorFile = keyPath("AccountDBDownloadErrorTimeDetails", {user});
  const bool failedBefore = platform::fileio::exists(errorFile);
  if (env_.isAnyBackupRunning && env_.isAnyBackupRunning(user, profile) && failedBefore) {
    // Moves the failure time forward, which starts the waiting time again: a failure at 10:00 with
    // a backup seen at 10:20 is not tried before 10:50.
    platform::plist::writeFile(errorFile, Value::dictionary({{"lastServerDownloadTime", env_.now()}}));
    daemonTrace("startAccountDBDownloadForDaemonRestart : Skipped Account DB download as backup is running");
    return;
  }
  if (!failedBefore || !platform::fileio::exists(indexFolder(user) + user + "_account.hv")) return;
  std::optional<Value> error = readDictionary(errorFile);
  const Value when = error ? (*error)["lastServerDownloadTime"] : Value();
  // A record without a date also ends here, so an unreadable error file doesn't lead to a
  // download.
  if (!when.isDate() || env_.now().secondsSince1970 - when.asDate()->secondsSince1970 < 1800) return;
  daemonTrace(text::format(" NuberoDaemonController : startAccountDBDownloadForDaemonRestart : account DB download "
                           "started , last download error time : %@ ",
                           {platform::formatDate(*when.asDate(), "yyyy-MM-dd HH:mm:ss")}));
  initiateAccountServerOperationWithUsername(user, profile);
  std::lock_guard lock(mutex_);
  if (accountDBDownloadTimer_) accountDBDownloadTimer_->cancel();  // not again before the next start
}

// Throws away the account database together with its temp text, error and row records, so the new
// download finds no state that belongs to the old copy. The repository database stays.
void ServerIndexDownloads::accountDBDowloadForLastCreateTimeOnDaemonRestartWithUser(const std::string& user,
                                                                                   const std::string& profile) {
  daemonTrace(" accountDBDowloadForLastCreateTimeOnDaemonRestartWithUser method callled");
  if (!text::isSafePathComponent(user)) return;
  removeIfPresent(indexFolder(user) + user + "_account.hv");
  for (const char* key : {"AccountDBTempTextFile", "AccountDBDownloadErrorTimeDetails", "AccountDBLastRowIDDetails"}) {
    removeIfPresent(keyPath(key, {user}));
  }
  initiateAccountServerOperationWithUsername(user, profile);
}

// ---- deduplication state ----

void ServerIndexDownloads::checkAndSetUserTypeForDedupWithUsername(const std::string& user, const std::string&) {
  daemonTrace("NuberoDaemonController : Start of checkAndSetUserTypeForDedupWithUsername ");
  // Only ever raises the type to 1. Missing settings or a disabled switch leave the registered
  // type as it was.
  std::optional<Value> settings = readDictionary(keyPath("DeduplicationSettingFilePath", {user}));
  if (settings && (*settings)["deduplicationEnabled"].toBool()) {
    daemonTrace("NuberoDaemonController : INSIDE IF checkAndSetUserTypeForDedupWithUsername ");
    // The update flag is up just for this one change of type and is taken down straight after it.
    registry_.setShouldUpdateDedupType(true);
    registry_.setUserType(1, user);
    registry_.setShouldUpdateDedupType(false);
  }
}

// Handles a settings message in which "Deduplication" has three states. True starts the check for
// downloads, present but false cancels them and empties the index folder, and absent changes
// nothing here. A newly created bucket empties the folder first in each case.
void ServerIndexDownloads::deduplicationCheckMethodWithDetails(const Value& data) {
  daemonTrace("NuberoDaemonController : Settings TCP message recieved ");
  if (env_.setIsDedupStateChanged) env_.setIsDedupStateChanged(true);
  const std::string user = data["UserName"].asString();
  const std::string profile = data["Profile"].asString();
  if (data["isNewlyBucketCreated"].toBool()) cancelAllServerDBDownloadOperationForUserName(user);
  if (data["Deduplication"].toBool()) {
    daemonTrace("NuberoDaemonController : DEDUPLICATION message from Nubero recieved ");
    std::optional<std::string> device;
    // A missing id stays nullopt, and checkForDeduplicationWithUser() then returns without
    // starting anything.
    if (!data["DeviceId"].isNull()) device = data["DeviceId"].toString();
    checkForDeduplicationWithUser(user, profile, device);
    return;
  }
  // Reached only when the value is not true, so the key's mere presence means it was switched off.
  if (data.contains("Deduplication")) {
    if (env_.setShouldUpdateUserType) env_.setShouldUpdateUserType(true);
    daemonTrace("NuberoDaemonController : Calling cancelAllServerDBDownloadOperation method ");
    if (env_.enumerationNowFromSetting) env_.enumerationNowFromSetting(user, profile);
    cancelAllServerDBDownloadOperationForUserName(user);
  }
}

void ServerIndexDownloads::checkForDeduplicationWithUser(const std::string& user, const std::string& profile,
                                                         const std::optional<std::string>& deviceId) {
  daemonTrace("NuberoDaemonController : checkForDeduplicationWithUser start ");
  // The message alone is not enough: a device id, a usable user name and the account's own
  // settings file must all agree before anything starts.
  if (!deviceId || deviceId->empty() || !text::isSafePathComponent(user)) return;
  std::optional<Value> settings = readDictionary(keyPath("DeduplicationSettingFilePath", {user}));
  if (!settings || !(*settings)["deduplicationEnabled"].toBool()) return;
  daemonTrace("NuberoDaemonController : checkForDeduplicationWithUser server download and enumeration start on "
              "DEDUPLICATION enable");
  // Both flags are set before the start below, which may queue the downloads at once.
  registry_.setShouldRecreateRepoDB(true);
  registry_.setShouldRecreateAccountDB(true);
  startServerDBAsyncOperationWithProfilename(profile);
  if (env_.enumerationNowFromSetting) env_.enumerationNowFromSetting(user, profile);
}

// ---- engine checks ----

void ServerIndexDownloads::callForPerformSyncCheck(const Value& data) {
  const std::string user = data["nuberoUserName"].asString();
  const std::string profile = data["profileName"].asString();
  std::optional<Value> details = lastLoginDetails(profile);
  if (details && (*details)["Username"].asString() == user) performSyncCheck(*details, profile);
}

// Makes sure a rebuild time is recorded for the account, asking the engine only when there is
// none. If the device id or the engine hook is missing, nothing is written and the next sign-in
// tries again.
void ServerIndexDownloads::performSyncCheck(const Value& details, const std::string& profile) {
  const std::string user = details["Username"].asString();
  std::optional<std::string> home = homeOf(profile);
  if (!home || !text::isSafePathComponent(user)) return;
  dedupTrace("call performSyncCheck for creating LastCreateTime.txt");
  // The home is passed along because a time recorded earlier may still lie below it; such a time
  // counts, and the engine isn't asked.
  if (LastCreateTimeFile::read(user, *home)) return;
  dedupTrace(text::format("LastCreateTime not exist for user : %@ profile %@", {user, profile}));
  std::optional<Value> device = readDictionary(keyPath("DeviceInfoPath", {user}));
  const std::string deviceId = device ? (*device)["device_id"].toString() : std::string();
  if (deviceId.empty() || !env_.runEngine) return;
  EngineRun run;
  run.executable = HVLocalizedString("ExecuterPathDedupQarn");
  run.serverName = details["serverName"].asString();
  run.serverIP = details["serverIP"].asString();
  // Password and key travel in the run's own fields; the argument list names them with empty
  // values.
  run.password = NSStringHalvernExtension::decryptedString(details["EPassword"].asString());
  run.privateKey = details.contains("encpvtkey")
                       ? NSStringHalvernExtension::decryptedString(details["encpvtkey"].asString())
                       : (env_.privateKeyValueForUser ? env_.privateKeyValueForUser(user).value_or("") : "");
  std::string port = registry_.getQarnSrvPort(profile);
  if (port.empty()) port = "443";
  // The engine's output and error files stay with the runner in a folder only root can reach;
  // the user's folder only gets the recorded time.
  run.arguments = {"--encode", "--xml-output", "--search", "--app-index64",
                   "--file-index64=" + HVUtility::getFileIndexForDedupUser(user).value_or(""),
                   "--device-id=" + deviceId,
                   env_.proxyArgument ? env_.proxyArgument() : "--proxy=",
                   "--password-file=", "--pvt-key=", "--port=" + port,
                   text::format("%@@%@::home/", {lowered(user), run.serverName})};
  const EngineResult result = env_.runEngine(run);
  parseIndexResponse(result.output, user, *home);
}

// Searches from the last line upwards and stops at the first one that yields a time, so with
// several the latest printed wins. Lines of 30 bytes or fewer are skipped without being parsed.
void ServerIndexDownloads::parseIndexResponse(const std::string& output, const std::string& user,
                                              const std::string& home) {
  std::vector<std::string> lines = text::split(output, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->size() <= 30 || !env_.lastRecreateTime) continue;
    std::optional<std::string> time = env_.lastRecreateTime(*it);
    if (!time) continue;
    // Read again because the engine run takes a while and another check may have recorded a time
    // meanwhile. A time that is already there is kept; one that is blank after trimming is
    // replaced.
    std::optional<std::string> existing = LastCreateTimeFile::read(user, home);
    if (!existing || text::trim(*existing).empty()) {
      dedupTrace("parseIndexResponse creating LastCreateTime.txt");
      LastCreateTimeFile::write(user, *time);
    }
    return;
  }
}

// Loads the device values from the account's device file and stores both under one lock. Without a
// readable file the members keep their earlier values.
void ServerIndexDownloads::fetchDeviceIdAndServerRoot(const std::string& user) {
  if (!text::isSafePathComponent(user)) return;
  std::optional<Value> device = readDictionary(keyPath("DeviceInfoPath", {user}));
  if (!device) return;
  std::lock_guard lock(mutex_);
  userServerRoot_ = (*device)["server_root"].toString();
  userDeviceId_ = (*device)["device_id"].toString();
}

// Asks the engine for the account's newest index entry. For type 1 the answer is used to notice a
// rebuild on the server; for other types its index number is stored.
void ServerIndexDownloads::getLastIndexAndUpdate(const std::string& user, const std::string& profile) {
  std::optional<std::string> home = homeOf(profile);
  if (!home || !text::isSafePathComponent(user)) return;
  std::optional<Value> details = readDictionary(keyPath("LoginDetailsFilePath", {*home, user}));
  if (!details) return;
  fetchDeviceIdAndServerRoot(user);
  const std::string deviceId = userDeviceId();
  if (deviceId.empty() || !env_.runEngine) return;
  const long kind = registry_.typeOfUser(user);
  EngineRun run;
  // Types 1 and 2 both use the deduplicating engine here, though only type 1 gets the rebuild
  // check below.
  run.executable = HVLocalizedString(kind == 1 || kind == 2 ? "ExecuterPathDedupQarn" : "ExecuterPathQarn");
  run.serverName = (*details)["serverName"].asString();
  run.serverIP = (*details)["serverIP"].asString();
  run.password = NSStringHalvernExtension::decryptedString((*details)["EPassword"].asString());
  run.privateKey = details->contains("encpvtkey")
                       ? NSStringHalvernExtension::decryptedString((*details)["encpvtkey"].asString())
                       : (env_.privateKeyValueForUser ? env_.privateKeyValueForUser(user).value_or("") : "");
  std::string port = registry_.getQarnSrvPort(profile);
  if (port.empty()) port = "443";
  run.arguments = {"--xml-output", "--fileindex-last", "--device-id=" + deviceId,
                   env_.proxyArgument ? env_.proxyArgument() : "--proxy=", "--encode", "--password-file=",
                   "--pvt-key=", "--port=" + port, text::format("%@@%@::home/", {lowered(user), run.serverName})};
  const EngineResult result = env_.runEngine(run);
  // Any error text other than white space discards the whole answer, even if there is output too.
  if (result.output.empty() || !text::trim(result.error).empty()) return;
  for (const std::string& raw : text::split(result.output, "\n")) {
    const std::string line = text::trim(raw);
    // Blank lines and the engine's greeting are passed over; the first line after them decides,
    // and later ones are not read.
    if (line.empty() || line == "connection established") continue;
    HVXMLParserController parser(line);
    parser.parseXML();
    if (parser.iTemArray().empty()) return;
    const Value attributes = parser.iTemArray().front();
    if (kind == 1) {
      checkForLastCreateTimeWithDetails(attributes, user, profile);
    } else if (attributes["index"].isString()) {
      HVUtility::setFileIndexForDedupUser(user, attributes["index"].asString());
    }
    return;
  }
}

void ServerIndexDownloads::checkForLastCreateTimeWithDetails(const Value& attributes, const std::string& user,
                                                             const std::string& profile) {
  daemonTrace(" checkForLastCreateTimeWithDetails method called ");
  // Without a stored time there is nothing to compare, so no download starts. performSyncCheck()
  // is what records the first one.
  std::optional<std::string> stored = LastCreateTimeFile::read(user, homeOf(profile).value_or(""));
  if (!stored || !attributes["last_recreate_time"].isString()) return;
  const std::string fresh = attributes["last_recreate_time"].asString();
  // The stored text is trimmed because the file may end in a line break: "1600000000000000000"
  // followed by one still equals the same number from the server.
  if (text::trim(*stored) == fresh) return;
  // Recorded before the database is thrown away, so the next check finds equal times and one
  // rebuild on the server doesn't set off the same download again.
  LastCreateTimeFile::write(user, fresh);
  accountDBDowloadForLastCreateTimeOnDaemonRestartWithUser(user, profile);
}
