/*
 * Translates between message type strings and their numeric codes by scanning one constant table
 * in both directions. The table is fixed at compile time and never changes, so the lookups share
 * no mutable state and need no setup.
 */
#include "link/IPCMessageType.h"

#include <array>

namespace {

// Entries are not in numeric order, so a code must not be used as an index. Codes and strings are
// each unique, which lets both lookups stop at the first match.
constexpr std::array<IPCMessageTableEntry, 47> kTable{{
    {0, "OpenDesktopNotification"},
    {43, "LocalReIndexing"},
    {12, "StopLocalBackupAndRestartOnlineBackup"},
    {1, "ShowDesktopNotification"},
    {2, "SetToolTip"},
    {3, "PingMessage"},
    {4, "ScheduledBackupStatus"},
    {5, "OpenWindowforUpgrade"},
    {6, "OpenWindowToViewFile"},
    {7, "SetPauseState"},
    {8, "SetResumeState"},
    {9, "SetPermisson"},
    {10, "InProgressLog"},
    {11, "BackupRestore"},
    {13, "ScThrottlechanged"},
    {14, "PingFromMonitor"},
    {15, "Logout"},
    {19, "RemoteManage"},
    {20, "AutoLogin"},
    {49, "MachineDelete"},
    {50, "StopSync"},
    {21, "NormalLogin"},
    {22, "FullDiskAccess"},
    {23, "LogReports"},
    {24, "RegisterAlerts"},
    {25, "Enumeration"},
    {26, "FileEnumeration"},
    {27, "DeleteOperation"},
    {28, "DeleteFilesFromDB"},
    {29, "ExcludeChanged"},
    {30, "EnumerationNow"},
    {31, "SaveRootDeviceInfo"},
    {32, "ArchiveCleanup"},
    {33, "FireBackupTimer"},
    {44, "StopAllChannel"},
    {35, "ResetBackupStatus"},
    {34, "BackupSetChanged"},
    {37, "clientCoreOperation"},
    {38, "bandwidthThrottleChanged"},
    {39, "CDPTimer"},
    {41, "CalculateSize"},
    {40, "StopSizeCalculation"},
    {42, "RecreateArchiveCleanupDB"},
    {45, "logoutOnMachineDelete"},
    {47, "DeduplicationState"},
    {48, "FDAMessage"},
    {51, "SchedulesSwitch"},
}};

}  // namespace

// The span views static storage, so it stays valid for the whole run.
std::span<const IPCMessageTableEntry> ipcMessageTable() { return kTable; }

int messageEnum(std::string_view type) {
  for (const IPCMessageTableEntry& entry : kTable) {
    if (entry.type == type) return entry.code;
  }
  // 0 is also the code of "OpenDesktopNotification", so the number alone does not tell that type
  // from an unknown one.
  return 0;
}

std::optional<std::string> messageTypeString(int code) {
  for (const IPCMessageTableEntry& entry : kTable) {
    if (entry.code == code) return std::string(entry.type);
  }
  // Unlike messageEnum(), a miss here is distinct from every real result.
  return std::nullopt;
}
