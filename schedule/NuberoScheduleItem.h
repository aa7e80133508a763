#pragma once
// One scheduled job: a backup or restore of one service account (the user) for one local account
// (the profile), with its next run time, frequency, status and notification settings. The daemon
// and the monitor archive it with the same keys (encodeWithCoder / initWithCoder), so the record
// is shared by both programs through the schedule store (SchedulesArchive).
//
// A plain value: not synchronised; the store hands out copies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

class NuberoScheduleItem {
 public:
  static constexpr const char* kClassName = "NuberoScheduleItem";

  // scheduleType
  static constexpr std::int32_t kBackupJob = 0, kRestoreJob = 1;
  // backupType
  static constexpr std::int32_t kOnlineBackup = 0, kLocalBackup = 1, kNetworkDriveBackup = 2;
  // frequency
  static constexpr std::int32_t kImmediate = 0, kHourly = 1, kDaily = 2, kWeekDays = 3, kMonthly = 4,
                                kSelectedDays = 5, kOneTime = 6;
  // status
  static constexpr std::int32_t kWaiting = 0, kInProgress = 1, kCancelled = 2, kCompleted = 3;

  // A new item with the defaults (time: now, whole seconds).
  NuberoScheduleItem();

  std::int32_t scheduleType = 0;
  std::int32_t backupType = 0;
  platform::Date scheduleTime;
  std::int32_t frequency = kDaily;
  std::int32_t status = kWaiting;
  std::int32_t modify = 0;
  std::string destination = "My Nubero";
  std::string username = "None";
  std::string nuberoUserName = "None";
  std::string userAtServer;
  std::string serverName;
  std::string password;
  std::string processReferenceFile;
  std::string emailids;
  std::string quotaServerName;
  bool displayDesktopNotification = false;
  bool shouldStartMissedScheduleBackup = false;
  bool sendEmailNotification = false;
  bool isBackupNow = false;  // never archived or copied
  std::int32_t scheduleTimeSettings = 0;
  std::vector<std::int64_t> selectedDaysForSchedule;  // 0 Sunday ... 6 Saturday
  bool sendLogExtract = false;
  bool notifyOnFailure = false;
  bool isAutoSyncEnabled = false;
  std::int64_t notifyMe = 0;
  std::string profileName = "None";
  bool scheduleBackupWillRestart = false;

  // YES exactly for the text "YES".
  void setSSL(const std::string& text) { isUseSSL_ = text == "YES"; }
  bool isUseSSL() const { return isUseSSL_; }
  std::int32_t modified() const { return modify; }
  void setModified(std::int32_t v) { modify = v; }
  const std::string& quotaServername() const { return quotaServerName; }
  void setQuotaServerName(std::string v) { quotaServerName = std::move(v); }

  // The archived record: a dictionary naming the class under "$classname".
  platform::Value encodeWithCoder() const;
  // Every key that was written comes back; a missing key reads as 0, NO or nothing. None when
  // the value is not a record of this class.
  static std::optional<NuberoScheduleItem> initWithCoder(const platform::Value& record);

  // Every field except the day list (empty), scheduleTimeSettings (0), isBackupNow (NO) and
  // notifyMe (0).
  NuberoScheduleItem copyWithZone() const;

  bool operator==(const NuberoScheduleItem&) const = default;

  // The service user: nuberoUserName up to the first ": ".
  std::string serviceUser() const;

  // Texts for trace lines.
  std::string backupTypeString() const;
  std::string scheduleTypeString() const;
  std::string statusString() const;
  std::string frequencyString() const;
  std::string scheduledDays() const;
  std::string scheduleTimeString() const;
  std::string scheduleTimeStringForNextSchedule() const;

 private:
  bool isUseSSL_ = false;
};
