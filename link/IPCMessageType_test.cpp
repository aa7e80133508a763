/*
 * Checks the message table against itself, against the IPCMessageType enumerators and against
 * near-miss spellings. The first test establishes that codes and strings are unique and that the
 * gaps are where they are expected; the second ties the enumerators to the strings, and the third
 * pins down exact matching. A new message type therefore needs its table entry, its enumerator, a
 * row in the named list and new counts here.
 */
#include "link/IPCMessageType.h"

#include <gtest/gtest.h>

#include <set>

TEST(IPCMessageType, TableHoldsEveryCodeButTheFiveGaps) {
  const auto table = ipcMessageTable();
  EXPECT_EQ(table.size(), 47u);
  // Sets collapse duplicates, so comparing their sizes with 47 later proves that no code or string
  // occurs twice.
  std::set<int> codes;
  std::set<std::string_view> types;
  for (const auto& entry : table) {
    codes.insert(entry.code);
    types.insert(entry.type);
    // Each entry must survive the lookup in both directions. As the lookups return the first
    // match, a repeated code with another string would already fail here, at the later entry.
    EXPECT_EQ(messageEnum(entry.type), entry.code) << entry.type;
    EXPECT_EQ(messageTypeString(entry.code), std::string(entry.type));
  }
  EXPECT_EQ(codes.size(), 47u);
  EXPECT_EQ(types.size(), 47u);
  // The range 0 to 51 holds 52 codes; taking away the 5 gaps leaves the 47 entries. A code above
  // 51 would need this bound moved along with the counts.
  for (int code = 0; code <= 51; ++code) {
    const bool gap = code == 16 || code == 17 || code == 18 || code == 36 || code == 46;
    // Compared as an equality, so it fails both when a gap gets filled and when a code that should
    // exist is missing.
    EXPECT_EQ(codes.count(code) == 0, gap) << code;
    EXPECT_EQ(messageTypeString(code).has_value(), !gap) << code;
  }
  // The nearest values on either side of the range give nothing.
  EXPECT_FALSE(messageTypeString(-1));
  EXPECT_FALSE(messageTypeString(52));
}

// The named codes the dispatcher switches on must be the table's.
TEST(IPCMessageType, NamedCodesMatchTheTable) {
  // C++ offers no built-in way here to get an enumerator's name as text, so each pair is spelled
  // out by hand. The rows follow the table's order, which makes the two lists easy to compare,
  // though the checks do not depend on it.
  const std::pair<IPCMessageType, const char*> named[] = {
      {IPCMessageType::OpenDesktopNotification, "OpenDesktopNotification"},
      {IPCMessageType::LocalReIndexing, "LocalReIndexing"},
      {IPCMessageType::StopLocalBackupAndRestartOnlineBackup, "StopLocalBackupAndRestartOnlineBackup"},
      {IPCMessageType::ShowDesktopNotification, "ShowDesktopNotification"},
      {IPCMessageType::SetToolTip, "SetToolTip"},
      {IPCMessageType::PingMessage, "PingMessage"},
      {IPCMessageType::ScheduledBackupStatus, "ScheduledBackupStatus"},
      {IPCMessageType::OpenWindowforUpgrade, "OpenWindowforUpgrade"},
      {IPCMessageType::OpenWindowToViewFile, "OpenWindowToViewFile"},
      {IPCMessageType::SetPauseState, "SetPauseState"},
      {IPCMessageType::SetResumeState, "SetResumeState"},
      {IPCMessageType::SetPermisson, "SetPermisson"},
      {IPCMessageType::InProgressLog, "InProgressLog"},
      {IPCMessageType::BackupRestore, "BackupRestore"},
      {IPCMessageType::ScThrottlechanged, "ScThrottlechanged"},
      {IPCMessageType::PingFromMonitor, "PingFromMonitor"},
      {IPCMessageType::Logout, "Logout"},
      {IPCMessageType::RemoteManage, "RemoteManage"},
      {IPCMessageType::AutoLogin, "AutoLogin"},
      {IPCMessageType::MachineDelete, "MachineDelete"},
      {IPCMessageType::StopSync, "StopSync"},
      {IPCMessageType::NormalLogin, "NormalLogin"},
      {IPCMessageType::FullDiskAccess, "FullDiskAccess"},
      {IPCMessageType::LogReports, "LogReports"},
      {IPCMessageType::RegisterAlerts, "RegisterAlerts"},
      {IPCMessageType::Enumeration, "Enumeration"},
      {IPCMessageType::FileEnumeration, "FileEnumeration"},
      {IPCMessageType::DeleteOperation, "DeleteOperation"},
      {IPCMessageType::DeleteFilesFromDB, "DeleteFilesFromDB"},
      {IPCMessageType::ExcludeChanged, "ExcludeChanged"},
      {IPCMessageType::EnumerationNow, "EnumerationNow"},
      {IPCMessageType::SaveRootDeviceInfo, "SaveRootDeviceInfo"},
      {IPCMessageType::ArchiveCleanup, "ArchiveCleanup"},
      {IPCMessageType::FireBackupTimer, "FireBackupTimer"},
      {IPCMessageType::StopAllChannel, "StopAllChannel"},
      {IPCMessageType::ResetBackupStatus, "ResetBackupStatus"},
      {IPCMessageType::BackupSetChanged, "BackupSetChanged"},
      {IPCMessageType::clientCoreOperation, "clientCoreOperation"},
      {IPCMessageType::bandwidthThrottleChanged, "bandwidthThrottleChanged"},
      {IPCMessageType::CDPTimer, "CDPTimer"},
      {IPCMessageType::CalculateSize, "CalculateSize"},
      {IPCMessageType::StopSizeCalculation, "StopSizeCalculation"},
      {IPCMessageType::RecreateArchiveCleanupDB, "RecreateArchiveCleanupDB"},
      {IPCMessageType::logoutOnMachineDelete, "logoutOnMachineDelete"},
      {IPCMessageType::DeduplicationState, "DeduplicationState"},
      {IPCMessageType::FDAMessage, "FDAMessage"},
      {IPCMessageType::SchedulesSwitch, "SchedulesSwitch"},
  };
  // Catches an entry added to the table without a row here, which the loop below could not notice.
  EXPECT_EQ(std::size(named), ipcMessageTable().size());
  for (const auto& [type, text] : named) EXPECT_EQ(messageEnum(text), ipcCode(type)) << text;
  // Sent to monitors, but not in the daemon's table.
  EXPECT_EQ(ipcCode(IPCMessageType::ResetProfileUser), 16);
  // 16 and 46 are two of the gaps from the first test: the enumerators exist, yet their strings
  // look up as 0.
  EXPECT_EQ(ipcCode(IPCMessageType::UpdateLoginItem), 46);
  EXPECT_EQ(messageEnum("ResetProfileUser"), 0);
  EXPECT_EQ(messageEnum("UpdateLoginItem"), 0);
}

TEST(IPCMessageType, MatchingIsExact) {
  // Expected 0 means no match. The near misses differ from a real entry by one letter, by case or
  // by a trailing space: "SetPermisson" gives 9, while the usual spelling "SetPermission" gives 0.
  // The empty string matches no entry either.
  const std::pair<const char*, int> cases[] = {
      {"SetPermisson", 9},  {"SetPermission", 0},       {"setpermisson", 0},       {"PingMessage", 3},
      {"pingmessage", 0},   {"PingMessage ", 0},        {"clientCoreOperation", 37}, {"ClientCoreOperation", 0},
      {"", 0},              {"ScThrottlechanged", 13}, {"ScThrottleChanged", 0},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(messageEnum(text), code) << text;
}
