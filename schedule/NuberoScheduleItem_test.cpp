/*
 * Checks that a scheduled job survives archiving, that absent or foreign records decode as
 * intended, and that the text helpers and the reduced copy give the expected results. The archive
 * and copy cases share one filled item, whose values make a lost field or a missing reset visible.
 * Two cases go through the full SchedulesArchive bytes; another edits the record directly to
 * remove keys.
 */
#include "schedule/NuberoScheduleItem.h"

#include <gtest/gtest.h>

#include "platform/KeyedArchive.h"
#include "schedule/SchedulesArchive.h"
#include "testing/TempKeyTable.h"

namespace {

using platform::Value;

// All fields but modify differ from the constructor's defaults, so a field dropped on the way
// shows up in a comparison. The time is a whole second, since a fraction would not survive
// decoding, and notifyMe is too large for 32 bits, so narrowing it would show.
NuberoScheduleItem everyFieldSet() {
  NuberoScheduleItem i;
  i.scheduleType = 1;
  i.backupType = 3;
  i.scheduleTime = platform::Date{1767225600};
  i.frequency = 5;
  i.status = 2;
  i.modify = 0;
  i.destination = "Disk";
  i.username = "svc: alice";
  i.nuberoUserName = "svc";
  i.userAtServer = "svc@host::halvern";
  i.serverName = "host";
  i.password = "encoded";
  i.processReferenceFile = "/home/alice/ref";
  i.emailids = "a@example.com";
  i.quotaServerName = "quota";
  i.displayDesktopNotification = true;
  i.shouldStartMissedScheduleBackup = true;
  i.sendEmailNotification = true;
  i.setSSL("YES");
  i.isBackupNow = true;
  i.scheduleTimeSettings = 7;
  i.selectedDaysForSchedule = {1, 4};
  i.sendLogExtract = true;
  i.notifyOnFailure = true;
  i.isAutoSyncEnabled = true;
  i.notifyMe = 1234567890123;
  i.profileName = "alice";
  i.scheduleBackupWillRestart = true;
  return i;
}

TEST(NuberoScheduleItem, ArchivingKeepsEveryWrittenFieldButNotTheBackupNowFlag) {
  const NuberoScheduleItem original = everyFieldSet();
  const std::optional<std::string> bytes = SchedulesArchive::encode({original});
  // The ASSERT forms end the test here, before an empty optional is dereferenced below.
  ASSERT_TRUE(bytes);
  const std::optional<SchedulesArchive::Items> back = SchedulesArchive::decode(*bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  NuberoScheduleItem expected = original;
  // The one expected difference. The comparison below uses the defaulted operator==, which covers
  // every member, so a new field that is not archived fails here once everyFieldSet gives it a
  // non-default value.
  expected.isBackupNow = false;
  EXPECT_EQ((*back)[0], expected);
  EXPECT_EQ((*back)[0].notifyMe, 1234567890123);
  EXPECT_TRUE((*back)[0].isUseSSL());
}

TEST(NuberoScheduleItem, AnItemFromTheMonitorHasNoRestartMarkAndMissingKeysReadAsNothing) {
  // The monitor archives every key but the restart mark.
  Value record = everyFieldSet().encodeWithCoder();
  // One boolean, one text and one number are removed, so each kind of missing value is covered.
  platform::Dictionary d = record.asDictionary();
  d.erase("scheduleBackupWillRestart");
  d.erase("emailids");
  d.erase("notifyMe");
  const std::optional<NuberoScheduleItem> item = NuberoScheduleItem::initWithCoder(Value(d));
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->scheduleBackupWillRestart);
  EXPECT_EQ(item->emailids, "");
  EXPECT_EQ(item->notifyMe, 0);
  // A dictionary alone is not enough: another class name is refused.
  EXPECT_FALSE(NuberoScheduleItem::initWithCoder(Value::dictionary({{"$classname", "OtherClass"}})));
}

TEST(NuberoScheduleItem, AFractionOfASecondIsDroppedFromTheScheduleTime) {
  NuberoScheduleItem i;
  // Rounding to the nearest second would give 1767225601, so .75 tells it apart from rounding
  // down.
  i.scheduleTime = platform::Date{1767225600.75};
  const std::optional<SchedulesArchive::Items> back = SchedulesArchive::decode(*SchedulesArchive::encode({i}));
  ASSERT_TRUE(back && back->size() == 1);
  EXPECT_EQ((*back)[0].scheduleTime.secondsSince1970, 1767225600.0);
}

TEST(NuberoScheduleItem, OnlyTheExactTextYesTurnsSslOn) {
  NuberoScheduleItem i;
  i.setSSL("yes");
  EXPECT_FALSE(i.isUseSSL());
  i.setSSL("YES");
  EXPECT_TRUE(i.isUseSSL());
  // Set after "YES", this shows that the setter also turns the flag off again.
  i.setSSL("NO");
  EXPECT_FALSE(i.isUseSSL());
}

TEST(NuberoScheduleItem, TextHelpersNameTypesFrequenciesAndDays) {
  plomartest::TempKeyTable keys;
  NuberoScheduleItem i;
  // The {7} and {} rows differ on purpose in their results: a day out of range is skipped and
  // leaves an empty text, while an empty list reads "None".
  struct DayCase {
    std::vector<std::int64_t> days;
    const char* text;
  } dayCases[] = {{{1, 3, 5}, "Monday,Wednesday,Friday"}, {{7}, ""}, {{}, "None"}, {{0, 6}, "Sunday,Saturday"}};
  i.frequency = NuberoScheduleItem::kSelectedDays;
  for (const DayCase& c : dayCases) {
    i.selectedDaysForSchedule = c.days;
    EXPECT_EQ(i.scheduledDays(), c.text);
    // For selected days both methods must agree, as frequencyString() hands over to
    // scheduledDays().
    EXPECT_EQ(i.frequencyString(), c.text);
  }
  // The day list still holds {0, 6} from the last row, so "None" here comes from the frequency,
  // not from an empty list.
  i.frequency = NuberoScheduleItem::kOneTime;
  EXPECT_EQ(i.frequencyString(), "None");
  EXPECT_EQ(i.scheduledDays(), "None");
  i.frequency = NuberoScheduleItem::kHourly;
  EXPECT_EQ(i.frequencyString(), "Hourly ");
  const std::pair<int, const char*> backupTypes[] = {
      {0, "Online Backup"}, {1, "Local Backup"}, {2, "NetworkDrive Backup"}, {3, "-"}, {9, ""}};
  // The 9 row stands for an unknown type, which gives an empty text, unlike type 3 with its "-".
  for (const auto& [type, name] : backupTypes) {
    i.backupType = type;
    EXPECT_EQ(i.backupTypeString(), name);
  }
  const std::pair<int, const char*> statuses[] = {{0, ""}, {2, "Canceled"}, {3, "Completed"}, {7, "InvalidStatus"}};
  for (const auto& [status, name] : statuses) {
    i.status = status;
    EXPECT_EQ(i.statusString(), name);
  }
  i.nuberoUserName = "svc: alice";
  EXPECT_EQ(i.serviceUser(), "svc");
}

TEST(NuberoScheduleItem, ACopyHasAnEmptyDayListEvenWhenTheOriginalHasDays) {
  // The original has days {1, 4}, scheduleTimeSettings 7, a non-zero notifyMe and isBackupNow set,
  // so the empty and zero values below can only come from the reset.
  const NuberoScheduleItem original = everyFieldSet();
  const NuberoScheduleItem copy = original.copyWithZone();
  EXPECT_TRUE(copy.selectedDaysForSchedule.empty());
  EXPECT_EQ(copy.scheduleTimeSettings, 0);
  EXPECT_EQ(copy.notifyMe, 0);
  EXPECT_FALSE(copy.isBackupNow);
  // The remaining checks sample fields that must be carried over, including the private SSL flag.
  EXPECT_EQ(copy.username, original.username);
  EXPECT_EQ(copy.scheduleTime, original.scheduleTime);
  EXPECT_EQ(copy.isUseSSL(), original.isUseSSL());
}

}  // namespace
