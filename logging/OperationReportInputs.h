#pragma once
// The records of a core operation that the operation reports read: its counts, its error and the
// operation itself. The operation subsystems fill them; the reports only read them (and make a
// bare error record or operation record of their own for the schedule-runner reports).
// The counts and the error record are the one definition of those records: the engine subsystem
// (engine/) fills them from engine output and keeps its phrase tables beside them
// (engine/NuberoOperationErrorTables.h).
//
// Counts and error records travel inside the completion status dictionary as dictionaries whose
// keys are the field names below (toValue / fromValue).

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Value.h"

// Counts of one operation.
struct NuberoCoreOperationStatsModel {
  std::uint64_t fileCountConsideredForEngine = 0;    // files considered
  std::uint64_t fileCountSuccessForEngine = 0;       // files transferred
  std::uint64_t fileCountSyncForEngine = 0;          // files already present at the destination
  std::uint64_t fileCountFailureForEngine = 0;       // files failed
  std::uint64_t fileCountSpecialErrorForEngine = 0;  // files failed with the file-path-not-found error
  std::uint64_t totalBackedUpSizeConsideredForEngine = 0;  // bytes transferred successfully
  bool didFailureCountMismatchOccur = false;  // the failure count did not add up with the others
  std::uint64_t totalBackedUpFileSizeForEngine = 0;       // bytes listed (run: bytes transferred)
  std::uint64_t totalSyncFileSizeForEngine = 0;           // bytes found in sync
  std::uint64_t fileCountSyncFetchedFromDB = 0;           // already backed up per the backup-set database
  std::uint64_t totalLinkedUpSizeConsideredForEngine = 0; // bytes linked server-side
  double totalQuotaSize = 0;                              // quota used by the operation
  std::uint64_t permissionDeniedErrorForFiles = 0;        // files the engine could not read
  std::string startTime;
  std::string endTime;

  platform::Value toValue() const;
  // Missing keys read as 0 / NO / "".
  static NuberoCoreOperationStatsModel fromValue(const platform::Value& v);
};

// Error record of an operation.
struct NuberoOperationErrorDataModel {
  static constexpr std::int64_t kAccountCancelled = 1001;
  static constexpr std::int64_t kComputerReplaced = 1007;
  // FailureType values.
  static constexpr std::int32_t kCritical = 1;
  static constexpr std::int32_t kNetworkOrRetry = 2;
  static constexpr std::int32_t kSkip = 3;
  static constexpr std::int32_t kPerFile = 4;

  std::int64_t errorCode = 0;
  std::string errorDescription;
  std::int32_t FailureType = 0;
  std::string errorFileName;        // the file the failure concerns, as the engine names it
  std::string errorChecksum;        // dedup checksum of that file
  std::string errorCompleteSeekID;  // full-path seek id of that file on the server

  void setErrorCode(std::int64_t c) { errorCode = c; }
  void setErrorDescription(std::string d) { errorDescription = std::move(d); }
  void setErrorFileName(std::string n) { errorFileName = std::move(n); }
  void setErrorChecksum(std::string c) { errorChecksum = std::move(c); }
  void setErrorCompleteSeekID(std::string s) { errorCompleteSeekID = std::move(s); }
  void setFailureType(std::int32_t t) { FailureType = t; }

  platform::Value toValue() const;
  static NuberoOperationErrorDataModel fromValue(const platform::Value& v);
};

// The version record of a version restore.
struct NuberoVersionModel {
  std::int32_t versionRestoreType = 0;
  std::string fileName;
};

// Operation record.
struct NuberoOperationDataModel {
  // operationType
  static constexpr int kBackup = 0, kLocalBackup = 1, kRestore = 2, kLocalRestore = 3;
  // operationStartType
  static constexpr int kInteractive = 0, kScheduled = 1, kContinuous = 2, kContinuousDedup = 3;
  // operationCurrentState
  static constexpr int kStateFailed = 3;

  int operationType = 0;
  int operationDetailedType = 0;  // 0-11, OnlineBackupOp to LocalRestoreSearchOp
  int operationStartType = 0;
  int operationCurrentState = 0;
  int serverType = 0;  // 0 regular account, 3 rsync-protocol account, other values deduplicating
  // 0 none, 1 cut-off time, 2 low battery, 3 verify now, 4 exclude settings changed, 5 backup set
  // changed, 6 another job started, 8 device deleted, 9 CPU settings changed.
  int operationCancellationType = 0;
  bool isOpStartedFromRemote = false;
  std::string localBackupDrivePath;
  std::string restoreDestinationPath;
  int trashRestoreType = 0;  // 1 trash restore
  NuberoVersionModel versionModel;
  std::string operationNameForTrace;
  // "EDMissingBackupsetContent", "EDPermissionDeniedBackupsetFolders" (integer),
  // "EDPermissionDeniedBackupsetFiles", "EDExcludeDuringEnumeration",
  // "EDEjectedDriveDuringEnumeration".
  platform::Value operationExtraData = platform::Value::dictionary();

  void setOperationStartType(int v) { operationStartType = v; }
  void setOperationType(int v) { operationType = v; }
  void setOperationDetailedType(int v) { operationDetailedType = v; }
  void setLocalBackupDrivePath(std::string v) { localBackupDrivePath = std::move(v); }
  void setOperationNameForTrace(std::string v) { operationNameForTrace = std::move(v); }
};

// What the schedule reports read of a schedule item (the schedule store's record, whose archive
// keys these fields carry).
struct ScheduleItemReportFields {
  std::string profileName;
  std::string username;        // the account, possibly followed by ": " and the console user
  std::string nuberoUserName;  // the account; may carry ": " and a macOS account behind it
  int scheduleType = 0;        // 0 backup, 1 restore
  int backupType = 0;          // 0 online, 1 local, 2 network or external drive
  int frequency = 0;           // 0 immediate
  std::optional<platform::Date> scheduleTime;

  // From one decoded item of the schedules archive; missing keys read as 0 / "" / none.
  static ScheduleItemReportFields fromArchiveValue(const platform::Value& item);
};
