#pragma once
// The state of the in-daemon runner's one job: every field a job start sets, in one object that
// only the runner's strand touches (NuberoJobRunner). Other threads see a published copy.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"
#include "schedule/NuberoScheduleItem.h"

namespace legacy {

struct RunnerJobState {
  // Kind and mode of the job.
  bool isRestore = false;
  bool mIsLocalBackup = false;
  bool mISCDPBackupRunning = false;
  bool mISScheduleBackup = false;
  bool mIsQarnUser = false;
  bool mIsUseSSL = true;
  bool shouldStartEngineTwo = true;
  std::optional<NuberoScheduleItem> gCurrentSchedule;
  // The item as the store held it when it was claimed (how the wind-up finds it again).
  std::optional<NuberoScheduleItem> claimedItem;

  // Account, server and paths.
  std::string gNuberoUserName, guserName, gServerName, gUserAtServer, gQuotaServerName;
  std::string gPasswordString, scriptPassword;
  std::string CurrentSchedulerUser;  // the profile whose schedule runs the job
  std::string profileHome;
  std::string mHalvernExecutorPath;
  std::string mSessionFilePath, mErrorLogsFilePath;
  std::string lastSessionLine;  // the session log's last line written by the runner
  std::string mDestinationPath = "/";
  std::string mBandwidthFilePath1, mBandwidthFilePath2, mCurrentThrottleValue;
  std::string portNumber;
  std::string ScheduleOpType;
  std::string mSchedulerState = "0";
  std::string gSchedulerReferenceFilePath;
  std::uint64_t jobSerial = 0;  // which job a walk's result belongs to
  std::string jobFolder;  // path kind 73: pieces, input and key files; 0700, removed at job end

  // Lists of the job.
  std::vector<std::string> mSelectedFilePaths;
  // Whether this job started a size run (whose table of entry sizes the run keeps itself).
  bool sizeRunStarted = false;
  std::vector<std::string> pieces;  // piece files written and not yet handed to an engine
  std::vector<std::string> skippedNames;  // names an engine list cannot carry

  // Counters.
  std::int32_t mSuccessCount = 0, mFailureCount = 0, mFileInSyncCount = 0, mTotalFileCount = 0;
  std::int64_t mBackupsetFileCount = 0, mBackupsetCountOnTheFly = 0;
  std::uint64_t mTotalSize = 0;
  // Database-fed uploads: files linked on the server to a content this job uploaded.
  std::int32_t mLinkedCount = 0;
  bool databaseFed = false, databaseFailed = false;
  // Files the database-fed upload counted done without the engines, and their bytes; the last
  // progress message (kept for a monitor that asks while paused) and when one was last sent.
  std::uint64_t dbDoneFiles = 0, dbDoneBytes = 0;
  platform::Value scPausestatedata;
  double progressMsgTime = 0;
  // A local job to the Wi-Fi storage device: small files are staged here by the engine and sent
  // to the device; pieces of small files; names settled (once each); a transfer failed.
  bool isNuberoWifiDevice = false, wifiFailed = false;
  // A Wi-Fi storage device of another make: small files in archives.
  bool isOtherWifiDevice = false;
  bool mScriptCall = false;  // the hourly login-script call was made for this job
  std::int64_t mGetLocationAllCallCount = 0;  // server-location requests of this job
  std::string tempDestinationPath;
  std::vector<std::string> smallPieces;
  std::vector<std::string> wifiSettledNames;
  // Handed to the upload queue and not yet settled here: the queue's own count drops before its
  // settling reaches the runner, so the job's end waits on this one.
  int wifiInFlight = 0;

  // Retry state and job flags.
  bool mIsBackupRunning = false, mIsBackupCancel = false, mOperationStopedMidle = false;
  bool mIsCutoffBackup = false, mEnableCutoffFlag = false;
  std::optional<platform::Date> cutOffTime;
  bool isPause = false;
  std::optional<platform::Date> mPauseStarted;
  double mTotalPausedTime = 0;
  bool pausedOnce = false;  // the pause button's tag: monitors hear of the second call on
  bool savedThrottle = false;  // a pause saved the throttle value (a resume before writes nothing)
  bool mFilesEnumerationDone = false, mIsProgressClosedFlag = false;
  bool mIsErrorInTransferFlag = false, isBackupSetNil = false, mDestinationNotFound = false;
  bool engineFailed[2] = {false, false};
  std::string mEngineOneErrorStr, mEngineTwoErrorStr;
  bool isUpdatedquotaDetailsMsg = false, mIsBusinessUser = false;
  bool isBatteryBackupStopped = false;  // the job was cancelled for low battery

  // Completion, retry, clean-up and the job-end reports.
  bool mEngineRetryFlag[2] = {false, false};        // the engine's last run ended on a connection error
  bool mEngineRetryInProgress[2] = {false, false};  // a delayed retry of the engine is pending
  int mRetryCount[2] = {0, 0};
  bool cleanUpSectionCalledAsRetryCountExceeded = false, tlsRetryRefused = false;
  bool mCleanupCalledOnce = false, isCleanUpCalledOnce = false;
  bool mResetDBFlagsCalledOnce = false;  // the checksum table of a cancelled job was reset
  bool isUpdatedLogFileTransferDetails = false, isUpdatedUserLogoutMsg = false;
  bool mUploadSessionLogCalledOnce = false, mSentOnce = false;
  bool isConnectionError = false, mQarnQuotaExceeded = false, mIsUnauthorizedUser = false;
  bool isFailureMessage = false, loginFailure = false;
  bool cutOffBeforeStart = false;
  std::int64_t piecesStreamed = 0;  // pieces the walk handed over while it went on
  bool listsIncomplete = false;     // a piece could not be written: the set was not listed whole
  std::int64_t filesNotRun = 0;
  std::string mPrivateKeyFilePath;  // the job's key file, "" for the default key
  bool keyChecked = false, keyMissing = false;
  std::string ownKey;  // an account of its own key: the key, for the runs that take it as text
  double mUsedQuota = 0;
  std::int32_t mVerificationFailedCount = 0;
  bool mISFileExcluded = false, ejectedDriveInSet = false;  // megabytes, at job start
  std::string localDrive;  // a local backup's drive, checked before each later piece
  bool mIsDiskEjectedWhileBackupIsInprogress = false;  // files of lists no engine ran to their end, counted failed  // the job's cut-off came before it could start
  std::string backupStatus;
  // The job's one verdict, that every record and report of its end gives: "Success", "Success*"
  // (failures within the account's share), "Failure", "Cancelled" or "Cut-off"; empty before.
  std::string jobVerdict;
  // What ended the job before its engines were done (an account's end, a failed start, a list
  // that could not be run): the text every report gives once the clean-up has set the verdict.
  std::string endReason;
  // Files of the pieces the walk has handed over so far: the job's files when it ends mid-walk.
  std::int64_t filesListed = 0;
  std::string jobErrors;  // the engines' error lines of the job's finished runs
  std::string operationStartTime;  // "MM/dd/yyyy hh:mm:ss a"
  std::optional<platform::Date> startDate;

  // Quota of the job: megabytes still free (rsync-protocol lists are trimmed to it), the quota
  // reached by a trimmed run.
  double mTotalAvailableQuota = 0;
  bool quotaKnown = false;  // the account's quota file names a total
  bool bNoBackup2GBLimit = false;
};

}  // namespace legacy
