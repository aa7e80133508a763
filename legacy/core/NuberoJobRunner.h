#pragma once
// The daemon's in-process job runner: one scheduled backup or restore at a time for the whole
// daemon, run on the two engine runners made once when the runner is made. Its own launcher
// looks at the schedule stores every launcherInterval, admits one due item per pass, claims it,
// writes the engine input pieces of the item's backup set into the job folder, drives the engines
// through the pieces, and hands the item back to the schedule with its next time when the job
// ends, is refused, fails, is cancelled or reaches its cut-off.
//
// Threads: every change of the job state runs on the runner's strand (one serial queue): the
// launcher's passes, the engine callbacks (posted there from the engine threads) and the entries
// (cancel, pause, bandwidth, progress) that any thread may call. Other threads read only the copy
// the runner publishes. Store changes are locked edits of SchedulesArchive, shared with the
// monitor's writers and the dashboard path. Failures are results: a failed start fails that job,
// and the runner is idle again afterwards on every path.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/NuberoProcessLib.h"
#include "engine/StunnelTunnel.h"
#include "legacy/jobs/RunnerBandwidth.h"
#include "legacy/jobs/RunnerCDP.h"
#include "legacy/inputs/RunnerInputLists.h"
#include "legacy/jobs/RunnerDedupPipeline.h"
#include "legacy/core/RunnerJobState.h"
#include "legacy/reports/RunnerOutput.h"
#include "platform/Dispatch.h"
#include "platform/FileIO.h"
#include "platform/Power.h"
#include "platform/Value.h"
#include "schedule/NuberoScheduleItem.h"

class DataBaseController;
class StunnelTunnel;
class ClientOnlineLogController;
class ClientUser;
class ThumbnailManager;
class WifiUploadQueue;
class WifiArchiveRoad;
class EngineRunAccount;

namespace legacy {

struct ErrorContext;

struct QarnRunInputs;
struct RsyncRunInputs;

class NuberoJobRunner {
 public:
  struct Environment {
    // To the monitor of a profile, or to every monitor (none).
    std::function<void(const platform::Value&, long tag, const std::optional<std::string>& profile)> sendToMonitors;
    // The job's own messages (its files, its progress): to the monitors of the job's profile and
    // service user and to root's, no other.
    std::function<void(const platform::Value&, long tag, const std::string& profile, const std::string& user)>
        sendToAccountMonitors;
    // To every desktop-application connection of a service user.
    std::function<void(const platform::Value&, long tag, const std::string& user)> sendToApplications;
    // The daemon's running mark of the runner, and the published job state.
    std::function<void(bool)> setRunning;
    std::function<void(const RunnerJobState&)> publish;
    std::function<std::optional<std::string>()> consoleUser;
    std::function<long(const std::string& user)> typeOfUser;
    std::function<bool(const std::string& operation, const std::string& user)> doesOperation;
    std::function<std::string(const std::string& profile)> qarnServerPort;
    std::function<std::string(const std::string& user)> deviceId;
    // The dashboard's progress display of a profile (its remote session's progress channels):
    // queues one item there, the queue emptied first when `emptyFirst`; false without a session.
    std::function<bool(const std::string& profile, const std::string& item, bool emptyFirst)> queueProgressItem;
    // The account's own private key as the sign-in stored it; none without one.
    std::function<std::optional<std::string>(const std::string& user)> privateKeyValueForUser;
    // The deduplicating account's server root ("server_root" of its device information).
    std::function<std::string(const std::string& user)> serverRoot;
    std::function<std::vector<platform::power::PowerSource>()> powerSources;
    // Whether `program` runs as the local account `profile`: only that account's desktop
    // application speaks for its jobs.
    std::function<bool(const std::string& program, const std::string& profile)> isApplicationRunning;
    std::function<platform::Date()> now;
    // The dashboard's scheduler update of a cancelled backup ("BackupType", "UserName",
    // "ChannelType", "Profile"), handed to the profile's remote session.
    std::function<void(const platform::Value& record)> updatescheduler;
    // A deduplicating account's job has ended: the online walk's waiting continuous-protection
    // work of the profile runs now (off the strand).
    std::function<void(const std::string& user, const std::string& profile)> performCDPWorkAfterBackup;
    std::function<bool(const std::string& user)> isDedupServer;  // the account is on a deduplicating server
    // The enumeration status lets a deduplicating account's runs seek by id ("--seekid"); none: it does.
    std::function<bool()> dedupStatusAllows;
    std::chrono::milliseconds schedulerUpdateDelay{std::chrono::seconds(8)};
    // The same update once a scheduled job's item has its next time ("BackupType" "online").
    std::chrono::milliseconds postScheduleRefreshDelay{std::chrono::seconds(5)};
    // Database-fed uploads: the backup-set database of a service user's profile, and the state of
    // the walk's checksums there (0 no walk, 1 walking or checksumming, 2 finished, 3/4 ended
    // short). Without them every job walks its set itself.
    std::function<std::shared_ptr<DataBaseController>(const std::string& user, const std::string& profile)> backupSetDatabase;
    std::function<int(const std::string& user, const std::string& profile)> checksumState;
    // Whether that walk left out anything of the set by the account's rules.
    std::function<bool(const std::string& user, const std::string& profile)> walkExcluded;
    std::string storePath;  // empty: the machine-wide view of the key table's stores
    std::chrono::milliseconds launcherInterval{std::chrono::seconds(30)};
    // The daemon's idle state (mIsSystemInIdleState) and the bandwidth refresh's period.
    std::function<bool()> systemIdle;
    std::chrono::milliseconds bandwidthRefreshInterval{std::chrono::seconds(3)};
    // Engine retries after a connection error: the first six and the last wait retryDelay, the
    // 7th to 19th retryDelayLong.
    std::chrono::milliseconds retryDelay{std::chrono::seconds(10)};
    std::chrono::milliseconds retryDelayLong{std::chrono::seconds(120)};
    // Login check of admission (off: every account passes to its job); whether the daemon started
    // only minutes ago (no login script is asked then).
    bool checkLogin = false;
    std::function<bool()> daemonStartedRecently;
    // The job-end notices of the remote sessions: an in-process notification ("logOperationStatus")
    // and a restore's last activity (its error text or none, the service user, the profile).
    std::function<void(const std::string& name, const platform::Value& info)> postNotification;
    std::function<void(const std::optional<std::string>& error, const std::string& user, const std::string& profile)>
        lastActivity;
    // The daemon's file index of a backup job: the job's start; each file a local backup completed,
    // as its record for the engine (1 or 2) that backed it up, and no record with flush to commit
    // what is pending; each path an online backup backed up, and the background update that marks
    // those paths backed up in the backup-set database (continuous protection's too); then the
    // request for the index update after the job ("bckp"). Without them a job records nothing there.
    struct FileIndexJob {
      std::string user, profile;  // gNuberoUserName, CurrentSchedulerUser
      bool isLocalBackup = false;
      bool isCDP = false;
      std::string drive;          // a local backup's destination drive
      std::string machineFolder;  // "/" and the multiple-Mac folder name, or ""
      std::string profileHome;    // the profile's home, where the account's settings lie
    };
    std::function<void(const FileIndexJob& job)> fileIndexJobStarted;
    std::function<void(const std::optional<platform::Value>& record, int engine, bool flush)> insertRecord;
    // A deduplicating account's local backup: its records go straight into the drive's index.
    std::function<void(const std::optional<platform::Value>& record, int engine, bool flush)> insertRecordInLocalDB;
    std::function<void(const std::string& path)> addBackedUpFile;
    // Asked at the job's end: the job's update of its backed-up paths, run later off the strand.
    std::function<std::function<void()>(bool isCDP)> backedUpPathsUpdate;
    std::function<void(const std::string& opCode, const std::string& user, const std::string& profile)>
        notifyDaemonWithOpCode;
    // The sizes of a job's set entries, measured by the daemon's foreground size calculator as
    // the profile's account reads them: each result (path, bytes, file count, readable), then the
    // end; the FAT32 flag applies to a local backup. Without it a job measures nothing.
    struct SizeRun {
      std::vector<std::string> paths;
      bool isLocalBackup = false;
      bool isFat32 = false;
      std::string user, profile;
      std::function<void(const std::string&, std::int64_t, std::int64_t, bool)> result;
      std::function<void()> finished;
    };
    std::function<void(SizeRun run)> calculateSizeForFilePaths;
    // Stops that run (the job ended early) and the size helpers.
    std::function<void()> stopSizeCalculation;
    // The set's size details to the dashboard's store of the profile (true: the online set).
    std::function<void(bool online, const std::string& user, const std::string& profile, const platform::Value& details)>
        updateBackupSetSizeDetails;
    // The thumbnail queue of a Qarn account's online backups (none: no thumbnails are made).
    std::function<std::shared_ptr<ThumbnailManager>(const ClientUser& account)> thumbnails;
  };

  explicit NuberoJobRunner(Environment environment);
  // Stops the launcher and the engines; a running job's folder is removed.
  ~NuberoJobRunner();
  NuberoJobRunner(const NuberoJobRunner&) = delete;
  NuberoJobRunner& operator=(const NuberoJobRunner&) = delete;

  // The launcher (readReferencefileTimer): a pass every launcherInterval until stop().
  void startLauncher();
  void stop();
  // One pass (readReferenceFile), run on the strand; returns when it is done.
  void readReferenceFile();

  // Entries of the rest of the daemon (any thread; they run on the strand and return after it).
  void releaseRequiredDictionaryForBackup();
  void deleteProcessFilesForAllAccounts();
  void startRSyncOperation();
  void stopRSyncOperation();
  void bandwidthThrottleVaclueChange(const platform::Value& value);
  // `reason`: a text the session log and summary take in place of the user-cancel text.
  void cancelBackupProcess(const std::optional<std::string>& reason = std::nullopt);
  void showProgress();
  // Asks the job profile's monitor to show the job's session log: the message carries the file's
  // path alone, for the monitor to hand to its opener as one argument (never a command text).
  void openLogfile();
  // pause true pauses, false resumes (the progress window's button).
  void pauseResume(bool pause);
  void stopBackupDueToCutoff();
  // A monitor's start/pause/resume/stop of the scheduled job of `user` and `profile`: true when it is
  // this runner's job and the request was acted on (1 pause, 2 resume, 3 stop).
  bool controlScheduledJob(const std::string& user, const std::string& profile, int action);

  // The account-upgrade page of `profile`'s signed-in service account: a token from the service,
  // then the page's URL to that profile's monitor (OpenWindowforUpgrade, tag 5), which opens it
  // as the user. Blocks the caller for the token request; false when no page could be had.
  bool upgradeAccount(const std::string& profile);

  // The backup-failure window (the no-schedule and failed-days notices, shown by a monitor):
  // the account it is about and the profile whose monitor shows it; empty before any was shown.
  struct FailureWindow {
    std::string account, profile;
  };
  FailureWindow failureWindow();
  // The window's error report (its report window's Send): the report of the window's account with
  // the typed e-mail, phone, ticket and description, posted over verified HTTPS with every secret
  // of the account masked in the log tails. `peerAccount`: the local account that asks (none for
  // root); another than the window's profile is refused. Blocks for the request; "" when the
  // report was sent, else the alert text.
  std::string sendErrorReport(const std::string& email, const std::string& phone, const std::string& ticket,
                              const std::string& description, const std::optional<std::string>& peerAccount);

  // A copy of the job state, taken on the strand.
  RunnerJobState jobState();
  bool isIdle();

  // The runner's file rules, as free functions of their files (tests call them directly).
  // The cancel flag: made when missing, then "" (start) or "3" (stop).
  static bool writeCancelFlag(const std::string& path, bool raise);
  // "--bw-file=<file>" and "--bw-file=<folder>/NBThrottleB.txt" of `pattern` formatted with `user`.
  static std::pair<std::string, std::string> qarnBandwidthArguments(const std::string& pattern, const std::string& user);
  // The battery rule of admission: true when the job may start.
  static bool batteryAllowsStart(const platform::Value& settings, const std::vector<platform::power::PowerSource>& sources,
                                 int frequency, int backupType);
  // The battery rule of a running scheduled job: true when the charge of the machine's first
  // battery is at or below the account's setting (the job is then stopped).
  static bool batteryLowDuringJob(const platform::Value& settings, const std::vector<platform::power::PowerSource>& sources,
                                  int frequency, int backupType);
  // The status file's test: false while `backupWillRestart`, or while "Interactive" names `user`
  // and `applicationRunning` says the desktop application runs.
  // The server-root listing of an account: its POST request (the password in the body over
  // HTTPS, never in the URL) to https://<quotaHost>/cgi-bin/list_files_mac_new.cgi, a "+" of the
  // folder sent as "plus_encode_mac". The reply, or none when the request failed.
  static std::optional<std::string> parseURL(const std::string& quotaHost, const std::string& user,
                                             const std::string& password, const std::string& folder);
  static std::string listingRequestBody(const std::string& user, const std::string& password, const std::string& folder);
  // The multiple-Mac mode that a root listing decides for `account` in the state file at
  // `statePath`: "1" with this computer's folder when the root is empty or holds a "_MAC" folder,
  // else "2"; answers the backup's destination folder ("/" for "2").
  static std::string remoteListingRoot(const std::string& reply, const std::string& account, const std::string& statePath,
                                       const std::string& computerName);
  // The platform backup folders of a backup set whose extended attributes a job saves beside the
  // data: such folders do not exist on Linux, so there are none and no attribute lists are made.
  static std::vector<std::string> timeMachineFoldersOf(const std::vector<std::string>& backupSet);
  static bool shouldExecuteBackup(const platform::Value& status, const std::string& user, bool backupWillRestart,
                                  bool applicationRunning);
  // No interactive backup of `user` runs: neither the desktop application's (run by the local
  // account `profile`) nor the daemon's own.
  bool shouldExecuteBackupForUser(const std::string& user, const std::string& profile) const;

 private:
  class EngineCallbacks;
  struct WrittenPieces {
    std::vector<std::string> pieces, skipped;
    std::vector<std::string> smallPieces;  // of a Wi-Fi job: staged, then sent to the device
    std::size_t fileCount = 0;
    std::uint64_t totalSize = 0;
    bool complete = true;
  };

  // On the strand.
  void pass();
  void passItems();
  enum class Outcome { NextItem, EndOfPass };
  Outcome admit(const NuberoScheduleItem& item);
  // The item's profile may act for the service users it names: it holds them by root's record, or
  // no account does and its own login details name them (what a local item needs).
  static bool actsForItsAccount(const NuberoScheduleItem& item);
  // Another account than the item's profile holds a service user the item names: no job of the
  // item reads, writes or removes anything of that service user's (an online item of a service
  // user nobody holds meets the login check instead).
  static bool namesAnotherAccountsServiceUser(const NuberoScheduleItem& item);
  bool claim(const NuberoScheduleItem& item, NuberoScheduleItem* claimed);
  void refuse(const NuberoScheduleItem& claimed, const std::string& reason, bool notify);
  void startProcessForUser(const NuberoScheduleItem& claimed);
  bool ExecuteBackup();
  bool ExecuteRestore();
  void writeBackupSetHeader();
  bool writeBackupsetObjectsToFile();
  void piecesWritten(std::uint64_t job, const BackupListResult& written);
  bool startEngine(int engine, const std::string& piece);
  // The start of `piece` on `engine`; a piece that cannot start has its files counted failed.
  bool startPieceOrCountIt(int engine, const std::string& piece);
  // Pieces no engine took (not for a cancel or a cut-off): their files counted failed.
  void countPiecesNotRun();
  void countFilesNotRun(std::int64_t files, int engine);
  std::string engineInputPath(int engine) const;
  // The job's "--pvt-key=" file: "" for an account of the default key; for an account of its own
  // key "hvkey.txt" in the job folder (owner only), written once; none when that key is missing.
  std::optional<std::string> privateKeyFileForJob();
  void writeBackUsedQuota();
  void writeLocalBackupMarker();
  // The failed-days notice of a backup item whose time lies ahead, between jobs.
  void failedDaysNoticeAhead(const NuberoScheduleItem& item);
  static std::int64_t piecePathCount(const std::string& path);
  void engineOutput(int engine, const std::string& text);
  void engineError(int engine, const std::string& text);
  void engineFinished(int engine);
  void windUp(bool success, const std::string& outcome);
  void postScheduleSettings();
  void writePauseFiles(bool pause);
  void setSchedulerBackupStatus(bool set);
  void writeSchedulerState(const std::string& state);
  void checkCutOff();
  // The account's cut-off as the notification details file holds it now: sets the flag and this
  // job's cut-off moment; the saved date itself, for the start's test.
  std::optional<platform::Date> readCutOff();
  void openSessionLog();
  void sessionLine(const std::string& line);
  void summaryLine(const std::string& line);
  void sendNotificationReports(const std::string& text);
  void checkForNoScheduledJobs(const std::vector<NuberoScheduleItem>& items);
  void displayNoScheduledJobsAlertForUser(const std::string& account);
  // The logout-state file: the job profile's entry while a backup runs, and the session log of a
  // job that a logout interrupted, taken over (and removed) by the account's next job.
  void setBackupProgressState(bool running);
  std::optional<std::string> takeLoggedOutSession(const std::string& account);
  // Completion, retry, load sharing, clean-up and the job-end reports (RunnerCompletion.cpp,
  // RunnerJobEndReports.cpp). All on the strand.
  bool launchEngine(int engine);
  std::shared_ptr<EngineRunAccount> localEngineRun(int engine, QarnRunInputs& in, long long run);
  // The error file of the engine's last run: its own folder's when it ran as the account.
  std::string engineErrorPath(int engine) const;
  void processFinishedOfEngine(int engine);
  void RetryEngine(int engine);
  void SendRetryMessageToNubero();
  void readEngineErrorFile(int engine);
  bool engineBusy(int engine) const;
  void cleanUpSection();
  // The wind-up of a job whose engine could not be started again.
  void clearTheBackupStatusDueToErrors();
  // The hand-over of a backup's files to the file index at its end (the clean-up's), and the
  // background update of the backed-up paths it starts for an online backup, 2 s later.
  void handOverToFileIndex();
  void updateStatusCleanInDBInBackground();
  void deleteProcessFileList();
  void checkForSystemShutdown();
  void logFileTransferCounts();
  void logoutStr();
  int FindOperationStatus() const;
  void uploadSessionLog(const std::string& message);
  void appendXmlSessionLogToLogXML(const std::string& statusElement, const std::string& message,
                                   const std::string& content, const std::string& optype);
  std::string logXmlFilePath() const;
  void sendEmailReport(const std::string& message);
  void writeBackupFailureCountToFile(const std::string& message);
  void checkBackupFailurNotification();
  void sendNotice(const platform::Value& data, bool everyMonitor);
  // A message of the running job to its own account's monitors.
  void sendToJobMonitors(const platform::Value& message, long tag);
  std::string backupFailedUserName_, backupFailedWindowProfile_;  // strand only
  void uploadForMPC(const std::string& folder, const std::string& record);
  // The job's session-log writer: the session text the session upload carries (in the account's
  // "SessionUpload/Sch", one a day for a protection job) and a protection job's completion text;
  // made at its first use in a job, handed to the session upload at the job's end.
  ClientOnlineLogController& jobOnlineLog();
  std::shared_ptr<ClientOnlineLogController> jobOnlineLog_;  // strand only
  // The session text's file name, or "No File" before the job wrote one.
  std::string sessionTextName() const;
  // The job's line in the monitors' log list at its end: its name, status and duration.
  void postLogMsgToMonitor(const std::string& jobName, const std::string& status);
  std::shared_ptr<platform::Timer> retryTimer_[2];
  std::vector<std::shared_ptr<ClientOnlineLogController>> sessionUploads_;  // the last jobs' session uploads
  // The job's thumbnail queue (RunnerJobLists.cpp).
  void startThumbnails();
  // The images still queued go as the last batch.
  void finishThumbnails();
  // The job's account as the uploads beside its engine runs reach the server.
  ClientUser jobAccount() const;
  std::shared_ptr<ThumbnailManager> thumbnails_;  // strand only
  // The number of an engine run's output files: 2 to 9999, then 2 again, for the daemon's life.
  long long nextEngineRunNumber();
  std::atomic<long long> gErrorFileCount{1};

  void publish();
  void resetJobState();
  void runOnStrand(const std::function<void()>& task);
  bool anyEngineRunning() const;
  std::string keyPath(const std::string& key, const std::string& user) const;
  std::string homeKeyPath(const std::string& key, const std::string& user) const;
  platform::Date now() const;

  // The account's quota figures brought up to date from the scripts (RunnerAccountOperations.cpp):
  // at most once in 31 minutes for the same account, jobs of another account in between asking
  // again. The kind the credential script last named for that account stands meanwhile.
  void refreshQuota();
  void refreshQuotaFromScripts();
  std::string lastQuotaUser_;  // strand only
  std::optional<platform::Date> previousJobExecutedTime_;
  std::optional<bool> lastQuotaBusiness_;

  // Database-fed uploads of deduplicating accounts (RunnerDatabaseUpload.cpp).
  struct DatabaseUpload;
  bool startDatabaseUpload();
  void databaseListReady(std::uint64_t job, std::vector<std::string> lines);
  void databaseUploadFinished(std::uint64_t job, const RunnerDedupPipeline::Result& result);
  void feedIdleEngines();
  void noteEnginesIdle();
  void noteStoredPaths(const std::string& output);
  void stopDatabaseUpload();
  void noteSetOfDatabaseUpload();
  // The job's clean-up ran: the pipeline's end may record what the engines stored.
  void noteJobEnded();
  // A cancelled backup of a deduplicating account: its checksum and link runs stop and the
  // profile's checksum table is emptied (once per job), so the next job checks every content
  // again; what the cancelled job stored is still recorded by the pipeline's end.
  void stopExecutionAndResetDBForBackupCancellation();
  void updateProgressForSynchedFiles(const std::string& path, std::uint64_t size, const std::string& mode);
  void sendScheduleProgress(const std::string& state, const platform::Value& data);
  std::shared_ptr<DatabaseUpload> dbUpload_;  // the running job's, strand only

  // Small files of a local job to the Wi-Fi storage device (RunnerWifiTransfer.cpp).
  bool isWifiSmallFile(std::uint64_t size) const;
  bool wifiIntake(int engine, const std::string& output);
  void wifiSettled(std::uint64_t job, int outcome, const std::string& line, const std::string& reason);
  int wifiPending() const;
  void announceJobStart(const std::string& tooltip);
  void postInProgressLog(const std::string& operation);
  void pieceReady(std::uint64_t job, const std::string& path, std::size_t files, bool small);
  void feedBackupEngines();
  void walkEndedWhileIdle();
  void tellApplicationsOfAccountError(const std::string& errorText);
  void stopWifiTransfer();
  void applyWifiDeviceLogin();
  std::unique_ptr<WifiUploadQueue> wifi_;  // the running job's, strand only
  bool engineOnSmallPiece_[2] = {false, false};
  std::string engineErrorFile_[2];

  // Small files to a Wi-Fi storage device of another make, in archives (RunnerWifiArchive.cpp).
  bool makeWifiArchiveRoad(std::uint64_t job);
  void finishWifiArchive();
  std::unique_ptr<WifiArchiveRoad> wifiArchive_;  // the running job's, strand only

  // The hourly login-script call, and the account's server refreshed before a retry after the
  // server named the account moved or gone: a tunnel in use is started again toward the new
  // server (RunnerScriptCalls.cpp).
  bool makeScriptCall(const std::string& account);
  void refreshServerBeforeRetry();
  // The sibling brand's location of an rsync-protocol account (a deployment's "SiblingScriptHost"):
  // true when it named a server, which is then the account's.
  bool getLocationAll(const std::string& account);
  // A continuous-protection job's account has a known storage server (no dry run): true.
  bool isValidQarnUser(const std::string& account);
  void getServername(const std::string& host);  // the quota server of a web host, from the host map

  // The login check of admission and the login-details script's result (RunnerLoginValidation.cpp).
  bool isValidUser(const NuberoScheduleItem& claimed);
  bool makeScriptCallPerDay(const std::string& account);
  bool getHalvernDetailsForUser(const std::string& account);
  // What the script answered, into the account's items and login details. The login check and the
  // daily call also repair home-relative set files; the hourly call also copies the details into
  // the profile's last-login details of the same account.
  enum class ScriptCaller { LoginCheck, Daily, Hourly };
  void writeScriptResult(const std::string& account, ScriptCaller caller);
  std::string loginDryRun(int attempt);
  void refuseFailedLogin(const NuberoScheduleItem& claimed);
  StunnelTunnelSettings tunnelSettings() const;
  // The job's tunnel (tunnel_) toward gServerName, verified as ever; an earlier one ends first.
  bool launchStunnel(std::string* error);
  std::map<std::string, std::chrono::steady_clock::time_point> mScriptCalledUserDict, mScriptCalledUserDictPerday;

  Environment env_;
  std::unique_ptr<platform::ThreadQueue> strand_;
  std::shared_ptr<platform::Timer> launcher_;
  std::shared_ptr<platform::Timer> schedulerUpdate_;
  std::vector<std::shared_ptr<platform::Timer>> postScheduleRefreshes_;  // strand only
  std::atomic<bool> stopped_{false};
  RunnerJobState state_;  // strand only
  std::unique_ptr<EngineCallbacks> callbacks_[2];
  std::unique_ptr<NuberoProcessLib> mEngineOne, mEngineTwo;
  std::atomic<bool> engineActive_[2] = {false, false};
  std::unique_ptr<StunnelTunnel> tunnel_;
  std::thread writer_;  // the walk of the running job's set
  std::atomic<bool> writerStop_{false};
  std::uint64_t jobSerial_ = 0;
  bool backupWillRestart_ = false;

  // ---- input lists, engine output and errors, continuous protection, bandwidth ----
  // (RunnerInputLists.cpp, RunnerOutput.cpp, RunnerJobLists.cpp)
  static bool destinationIsFat(const std::string& destination);
  void sendSizeCalculated();
  // A local backup's start: excluded entries of the set get size 0 in the job's table, the others
  // go to the size calculator.
  void calculateSizeInBackground();
  // What a job's size run reports at its end, kept apart from the job's state, which its end clears:
  // the set's kind, its account and profile, and its table of entry path to size (0 for an excluded
  // entry), filled as the run measures.
  struct SizedSet {
    bool online = false;
    std::string user, profile;
    platform::Value table;
  };
  void jobSizeRunEnded(std::uint64_t job, const SizedSet& sized);
  void startOutputForJob();
  void writeErrorSummary();
  // The job outcome notice: pause file back to "0" and the "Success" state to the monitors, once.
  void OperationSUcessFailure(const std::string& outcome);
  // An engine error that ends the job (account state, maintenance, unauthorised user).
  // `windUpNow` false: the caller (the engine's completion) winds the job up itself.
  void endJobForError(const std::string& message, bool windUpNow = true);
  // The first reason a job ends early; the clean-up reports it under the job's one verdict.
  void noteEndReason(const std::string& message);
  void classifyError(int engine, const std::string& chunk, bool windUpNow, bool errorFile = false);
  ErrorContext errorContext(int engine) const;
  // The whole error file of an engine run that ended, for what its callbacks did not bring.
  void parseErrorFileforEngine(int engine);
  RunnerOutput output_;  // strand only
  std::string sessionChunk_;  // the session lines of one output chunk, strand only
  // A small file's line once the file reached the Wi-Fi device: counted as live output is, its
  // index record only when `index` (the product's own device).
  void arrivedOnDevice(const std::string& line, bool index);
  bool indexArrivedFiles_ = true;
  std::atomic<bool> pipelinePaused_{false};
  double lastDashboardPush_ = 0;  // steady seconds of the last in-progress item
  // The dashboard's progress of the job ended (its stop item).
  void stopProgressChannel();  // read by the database-fed upload's thread
  struct ErrorFlags {
    bool quotaExceeded = false, underMaintenance = false, unauthorized = false, jobEnded = false;
    bool encryptionFailed = false, specialErrorOnAccountMove = false;
    std::set<std::string> failedBackupFiles;  // mFailedBackupFiles: marked once each
  } errorFlags_;  // strand only, reset per job
  // Files an engine failed: marked for a new check in a deduplicating account's backup set, and
  // counted failed when `count`.
  void markFailedFiles(const std::vector<std::string>& files, bool count);

  // Continuous protection (RunnerCDPJob.cpp): set up at every launcher pass, its timer on the strand.
  struct CDPSettings {
    std::string profile, home, account, backupSetFile;
    platform::Value lastLogin;
    std::vector<std::string> backupSet;
    bool enabled = false;
    std::int64_t interval = 0;
  };
  class CDPDelegate;
  CDPSettings readCDPSettings() const;
  void initializeCDP();
  void stopCDP();
  void startFolderWatch(const std::vector<std::string>& paths);
  void startCDPBackup();
  void startCDPJob(const CDPSettings& settings, std::vector<std::string> selected);
  void createLogForCDPOperation();
  // The day's protection log (" MM-dd-yyyy-00-00-00" in the session logs' backup folder), and
  // the filing of a protection job's session log there, newest job first.
  std::string cdpDayLogPath() const;
  void fileCDPSessionLog();
  bool fileExistsForAccount(const std::string& account) const;
  std::mutex cdpMutex_;  // initializeCDP
  CDPChangeFilter cdpFilter_;
  std::shared_ptr<CDPDelegate> cdpDelegate_;
  std::shared_ptr<watch::FSWatcher> cdpWatcher_;
  std::shared_ptr<std::atomic<bool>> cdpWatchStop_;
  std::thread cdpWatchThread_;
  std::shared_ptr<platform::Timer> cdpTimer_;
  std::optional<std::string> mPreviousCDPUser;
  std::int64_t mCDPPreviousTimeInterval = 0;
  std::string LMDOfBackupSetFile, cdpProfile_;
  std::vector<std::string> mCDPBackupFiles;  // strand only

  // Bandwidth refresh and the cut-off by the clock (RunnerBandwidthJob.cpp).
  void startBandwidthRefresh();
  void stopBandwidthRefresh();
  void updateBandwidthThrottleInfo();
  BandwidthThrottle::Inputs bandwidthInputs() const;
  std::string throttleFilePath() const;
  void applyBandwidth(const BandwidthThrottle::Actions& actions);
  void storeThrottlePreference(long long share);
  BandwidthThrottle bandwidth_;
  std::shared_ptr<platform::Timer> bandwidthTimer_, cutOffTimer_;

  // ---- restores: the restore set's lists, its folders searched on the server one after the
  // other, the engine runs over the pieces, and ownership of what the restore made ----
  // (RunnerRestoreJob.cpp, all on the strand)
  class RestoreSearchDelegate;
  struct RestoreJob;
  std::vector<RestoreListWriter::Item> readRestoreSet() const;
  bool startRestoreJob(const std::string& location, const std::vector<RestoreListWriter::Item>& set);
  bool startRestoreEngine(int engine, const std::string& piece);
  // The restore run's arguments of `engine` (retries included), from the backup run's inputs.
  std::vector<std::string> qarnRestoreRunArguments(int engine, QarnRunInputs in);
  std::vector<std::string> rsyncRestoreRunArguments(int engine, RsyncRunInputs in);
  void takeRestorePieces();
  void feedRestoreEngines();
  void searchNextRestoreFolder();
  void restoreSearchData(std::uint64_t search, std::vector<std::string> names);
  void restoreSearchEnded(std::uint64_t search, int how, const std::string& error);
  void restoreListsDone();
  void changeRestoredOwnership();
  void cancelRestoreSearch();
  // The search for more files of the restore ends: what was listed is all there is.
  void endRestoreSearch();
  void stopRestoreSearch();
  std::shared_ptr<RestoreJob> restore_;  // the running restore's

  // ---- battery (RunnerBatteryJob.cpp, on the strand) ----
  // The machine's batteries: those the key table's power-supply folder lists.
  std::vector<platform::power::PowerSource> batterySources() const;
  // The job account's battery settings ("batteryButtonStatus", "batteryPercent").
  platform::Value batterySettings() const;
  // A due progress message of a scheduled backup while its battery is low: the job is cancelled
  // (once) and true says the message goes to no monitor.
  bool stopForLowBattery();
  // The job was cancelled for its battery (what its reports then say).
  bool batteryStopApplies() const;
  // The session log of a job skipped at its start for low battery.
  void writeSessionLogForBatteryStatus();

  // ---- quota: the figures at job start, the rsync-protocol size pass and trimming before each
  // run, the quota and hard-limit notices (RunnerQuotaJob.cpp, on the strand) ----
  void readQuotaFigures();
  // False when the size pass gave no readable size: the run does not start.
  bool checkforBackupQuotaLimitForEngine(int engine);
  bool calculateBackupDataSizeForEngine(int engine);
  // The quota texts in the daemon session log, the session log and its summary, once per job and
  // never for a business account; `hardLimit` for the storage server's own quota refusal.
  void writeQuotaDetailsToLogs(bool hardLimit);

  // ---- the job's summary to the service's dashboard and its end to the remote sessions ----
  // (RunnerJobSummary.cpp, on the strand; the post itself runs off it)
  void sendJobSummaryAndStatus(const std::string& statusText, const std::string& working, const std::string& folder);
  // What the job's end sends off the strand (the summary post, the dashboard's status push) holds
  // a token until it is done; stop() waits for every token, so no such send outlives the runner,
  // or runs on while the process tears down what it uses.
  std::shared_ptr<void> sendInFlight();
  void waitForSendsInFlight();
  struct SendsInFlight {
    std::mutex mutex;
    std::condition_variable done;
    int count = 0;
  };
  std::shared_ptr<SendsInFlight> sendsInFlight_ = std::make_shared<SendsInFlight>();
};

}  // namespace legacy
