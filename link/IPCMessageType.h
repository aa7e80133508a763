#pragma once
// The message table of the local link, shared by the daemon, the monitor and the desktop
// application: every type string with its code. Types match exactly, letter case included;
// a type outside the table has code 0, which its receiver ignores.

#include <optional>
#include <span>
#include <string>
#include <string_view>

enum class IPCMessageType : int {
  OpenDesktopNotification = 0,
  ShowDesktopNotification = 1,
  SetToolTip = 2,
  PingMessage = 3,
  ScheduledBackupStatus = 4,
  OpenWindowforUpgrade = 5,
  OpenWindowToViewFile = 6,
  SetPauseState = 7,
  SetResumeState = 8,
  SetPermisson = 9,  // sic: both ends of the link spell it so
  InProgressLog = 10,
  BackupRestore = 11,
  StopLocalBackupAndRestartOnlineBackup = 12,
  ScThrottlechanged = 13,
  PingFromMonitor = 14,
  Logout = 15,
  ResetProfileUser = 16,  // sent to monitors only; no entry in the daemon's table
  RemoteManage = 19,
  AutoLogin = 20,
  NormalLogin = 21,
  FullDiskAccess = 22,
  LogReports = 23,
  RegisterAlerts = 24,
  Enumeration = 25,
  FileEnumeration = 26,
  DeleteOperation = 27,
  DeleteFilesFromDB = 28,
  ExcludeChanged = 29,
  EnumerationNow = 30,
  SaveRootDeviceInfo = 31,
  ArchiveCleanup = 32,
  FireBackupTimer = 33,
  BackupSetChanged = 34,
  ResetBackupStatus = 35,
  clientCoreOperation = 37,
  bandwidthThrottleChanged = 38,
  CDPTimer = 39,
  StopSizeCalculation = 40,
  CalculateSize = 41,
  RecreateArchiveCleanupDB = 42,
  LocalReIndexing = 43,
  StopAllChannel = 44,
  logoutOnMachineDelete = 45,
  UpdateLoginItem = 46,  // sent to monitors only; no entry in the daemon's table
  DeduplicationState = 47,
  FDAMessage = 48,
  MachineDelete = 49,
  StopSync = 50,
  // A monitor turns its account's scheduled jobs off or on: {"profileName", "enabled"}.
  SchedulesSwitch = 51,
};

// Write tag of messages to the desktop application.
inline constexpr long kClientMessageTag = 100;

struct IPCMessageTableEntry {
  int code;
  std::string_view type;
};

// The table in its matching order (47 entries).
std::span<const IPCMessageTableEntry> ipcMessageTable();
// The code of a type string; 0 for a type not in the table.
int messageEnum(std::string_view type);
// The type string of a code of the table; nothing for 16, 17, 18, 36, 46 and codes outside 0-51.
std::optional<std::string> messageTypeString(int code);

inline constexpr int ipcCode(IPCMessageType type) { return static_cast<int>(type); }
