// The remote settings store against real files in a temporary key table and home.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>
#include <unistd.h>

#include <zlib.h>

#include "foundation/accounts/AdminNotificationBlock.h"
#include "foundation/accounts/DesktopAccountFolder.h"
#include "foundation/text/HVLocalizedString.h"
#include "foundation/utility/HVUtility.h"
#include "foundation/http/urlEncode.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "platform/Json.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "remote/store/PersistentStorageReadWrite.h"
#include "remote/store/XmlItem.h"
#include "schedule/ScheduleSettingsFile.h"
#include "schedule/SchedulesArchive.h"
#include "testing/TraceCapture.h"
#include "testing/TempKeyTable.h"

namespace platform {
void PrintTo(const Value& v, std::ostream* os) { *os << platform::json::serialize(v); }
}  // namespace platform
void PrintTo(const NuberoScheduleItem& i, std::ostream* os) { *os << platform::json::serialize(i.encodeWithCoder()); }

namespace {

using platform::Date;
using platform::Value;
using remote::persistentStorageReadWrite;
namespace text = platform::text;

// Records what the store asks of the daemon.
class RecordingDelegate : public remote::PersistentStorageDelegate {
 public:
  int kind = 0;
  std::vector<Value> sent;
  int cdpUpdates = 0, throttleChanges = 0, excludeChanges = 0;
  void sendData(const Value& m, long, const std::optional<std::string>&, const std::string&) override { sent.push_back(m); }
  int typeOfUser(const std::string&) override { return kind; }
  void receivedCDPUpdateMessageWithDetails(const Value&) override { ++cdpUpdates; }
  void receivedBandwidthThrottleChangedMessageWithDetails(const Value&) override { ++throttleChanges; }
  void cdpExcludeChanged(const std::string&) override { ++excludeChanges; }
  std::vector<std::string> repushed;
  bool monitorRunning = false;
  int launches = 0;
  std::vector<Value> toMonitor;
  std::string consoleUserName() override { return "alice"; }
  bool isMonitorRunningForConsoleUser() override { return monitorRunning; }
  bool launchMonitorForConsoleUser() override {
    ++launches;
    return true;
  }
  void sendToMonitor(const Value& m, long tag, const std::optional<std::string>&) override {
    Value entry = m;
    entry["tag"] = static_cast<std::int64_t>(tag);
    toMonitor.push_back(entry);
  }
  void initializePersistenceForProfile(const std::string& p) override { repushed.push_back(p); }
  bool realDedup = false;
  std::optional<std::string> deviceId;
  std::vector<Value> dedupChecks;
  bool isRealDedupUser(const std::string&, const std::string&) override { return realDedup; }
  std::optional<std::string> currentDeviceId() override { return deviceId; }
  void deduplicationCheckMethodWithDetails(const Value& d) override { dedupChecks.push_back(d); }
};

class SettingsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    home = keys.makeHome("alice");
    store.setDelegate(delegate);
  }
  std::string key(const std::string& k, std::vector<std::string> args = {}) {
    return text::standardizePath(text::format(HVLocalizedString(k), args));
  }
  Value readPlist(const std::string& path) { return platform::plist::readFile(path).value_or(Value()); }
  void writePlist(const std::string& path, const Value& v) {
    platform::fileio::createDirectories(text::deletingLastPathComponent(path));
    ASSERT_TRUE(platform::plist::writeFile(path, v));
  }
  std::string appDefaults() { return *persistentStorageReadWrite::appDefaultSettingsPath("alice"); }

  plomartest::TempKeyTable keys;
  std::string home;
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  persistentStorageReadWrite store;
};

// --- Acceptance and locks ----------------------------------------------------------------------

TEST_F(SettingsStore, OnlyANewerNumberOrTimeIsAcceptedPerUserFieldAndSet) {
  struct Case {
    const char* key;
    std::int64_t number;
    std::optional<std::string> set;
    bool websocket;
    bool accepted;
  };
  const Case cases[] = {
      {"freq", 10, "Default BackupSet", false, true},
      {"freq", 10, "Default BackupSet", false, false},  // equal
      {"freq", 9, "Default BackupSet", false, false},   // smaller
      {"freq", 10, "LocalBackupSet", false, true},      // freqLB apart from freqDB
      {"freq", 11, "Default BackupSet", false, true},   // larger
      {"lock", 5, "LocalBackupSet", true, true},
      {"lock", 5, std::nullopt, true, false},           // both are "lockinfo"
      {"freq", 7, "LocalBackupSet_alice", true, true},
      {"freq", 7, "LocalBackupSet", true, false},       // both are freqLB in the time file
  };
  for (const Case& c : cases) {
    const bool got = c.websocket ? store.shouldAcceptWebsockPropagationChangesforKey(c.key, c.number, "svc", c.set, "alice")
                                 : store.shouldAcceptPropagationChangesforOp(c.key, c.number, "svc", c.set, "alice", false);
    EXPECT_EQ(got, c.accepted) << c.key << " " << c.number << " " << c.set.value_or("-") << " " << c.websocket;
  }
  const Value ids = readPlist(key("PropagationDetails", {home}));
  EXPECT_EQ(ids["svc"]["freqDB"], Value("11"));
  EXPECT_EQ(ids["svc"]["freqLB"], Value("10"));
  const Value times = readPlist(key("WebsockPropagationDetails", {home}));
  EXPECT_EQ(times["svc"]["lockinfo"], Value(5));
  EXPECT_EQ(times["svc"]["freqLB"], Value(7));
  EXPECT_FALSE(store.checkCleanInstalForUser("svc", "alice"));
  EXPECT_TRUE(store.checkCleanInstalForUser("other", "alice"));
}

TEST_F(SettingsStore, AnUnreadableAcceptanceFileRefusesEveryChangeAndIsKept) {
  const std::string path = key("PropagationDetails", {home});
  platform::fileio::createDirectories(text::deletingLastPathComponent(path));
  ASSERT_TRUE(platform::fileio::atomicWrite(path, "not a property list"));
  EXPECT_FALSE(store.shouldAcceptPropagationChangesforOp("chk_cdp", 99, "svc", std::nullopt, "alice", false));
  EXPECT_EQ(platform::fileio::readFile(path).value_or(""), "not a property list");
  const std::string ws = key("WebsockPropagationDetails", {home});
  ASSERT_TRUE(platform::fileio::atomicWrite(ws, "{"));
  EXPECT_FALSE(store.shouldAcceptWebsockPropagationChangesforKey("chk_cdp", 99, "svc", std::nullopt, "alice"));
  EXPECT_FALSE(store.checkCleanInstalForUser("svc", "alice"));
}

TEST_F(SettingsStore, AcceptanceFilesAreTheAccountsAlone) {
  ASSERT_TRUE(store.shouldAcceptPropagationChangesforOp("chk_cdp", 1, "svc", std::nullopt, "alice", true));
  struct stat st {};
  ASSERT_EQ(::stat(key("AdminConsolePropagationDetails", {home}).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsStore, LockStringsAndListsNameTheirFieldsAndTheGateFollowsThem) {
  EXPECT_EQ(persistentStorageReadWrite::fetchLockSettings("5,26,40", true), Value::dictionary({{"chk_update", true}}));
  EXPECT_EQ(persistentStorageReadWrite::fetchLockSettings("", false), Value::dictionary({{"chk_cdp", false}}));
  EXPECT_EQ(persistentStorageReadWrite::getLockState(""), Value::dictionary());
  std::string lockString(18, '0');  // positions 0..17
  lockString[0] = '1';
  lockString[1] = 'x';
  lockString[2] = '2';
  lockString[6] = '1';
  lockString[7] = '1';  // no field
  lockString[9] = '1';
  lockString[17] = '1';
  const Value locks = persistentStorageReadWrite::getLockState(lockString);
  EXPECT_EQ(locks["chk_cdp"], Value(1));
  EXPECT_EQ(locks["chk_7dayalert"], Value(0));  // not a digit
  EXPECT_EQ(locks["chk_pwroff"], Value(2));
  EXPECT_EQ(locks["chk_autopause"], Value(1));
  EXPECT_EQ(locks["chk_asksave"], Value(0));
  EXPECT_EQ(locks["exclude"], Value(1));             // position 9
  EXPECT_EQ(locks["freqLB"], Value(1));              // position 17
  EXPECT_FALSE(locks.contains("Default BackupSet"));  // past the string
  EXPECT_EQ(locks.size(), 16u);                      // positions 0..17 less 7 and 8

  EXPECT_TRUE(store.shouldAcceptPropagationChangesforOpForLock("slide_pcuse", "svc", std::nullopt));  // no file
  ASSERT_TRUE(store.writeLockDetails(locks, "svc"));
  struct Case {
    const char* key;
    std::optional<std::string> set;
    bool accepted;
  };
  const Case cases[] = {{"slide_pcuse", std::nullopt, false}, {"cmb_cdp", std::nullopt, false},
                        {"lst_partexclude", std::nullopt, false}, {"cmb_7dayalert", std::nullopt, true},
                        {"freq", "LocalBackupSet", false}, {"freq", "Default BackupSet", true},
                        {"chk_pwroff", std::nullopt, false}, {"chk_update", std::nullopt, true}};
  for (const Case& c : cases)
    EXPECT_EQ(store.shouldAcceptPropagationChangesforOpForLock(c.key, "svc", c.set), c.accepted) << c.key;
  ASSERT_TRUE(store.writeLockDetails(persistentStorageReadWrite::getLockState(""), "svc"));
  EXPECT_TRUE(store.shouldAcceptPropagationChangesforOpForLock("slide_pcuse", "svc", std::nullopt));
}

// --- Settings record ---------------------------------------------------------------------------

TEST_F(SettingsStore, ASettingsRecordBuiltFromFixtureFilesRecreatesThemOnAFreshCopy) {
  const std::string folder = keys.path("data/My \"<&> Folder");
  ASSERT_TRUE(platform::fileio::createDirectories(folder));
  const Value U = Value::dictionary({
      {"BackupFailTextFieldValue", 7}, {"ScheduleBackupFailAlert", true}, {"blockProfile", ""},
      {"PowerAfterScheduledJob ", false}, {"AutoUpdate", true}, {"SleepWakeupModeKey", true},
      {"NotifyFaiulreValue", 4}, {"MonochromeMenuIcon", 1}, {"launchOnStartup", 1}, {"ShowHiddenFilesKey ", 0},
      {"UploadMultipleFileChunksKey", 1}, {"NotifySpecialFailureValue", 6}, {"NotifySpecialFailureState", true},
      {"enableExcludeHiddenFilesKey", true}, {"batteryPercent", 30}, {"batteryButtonStatus", false},
      {"User specified Exclusion", Value::dictionary({{folder, 1}, {"/data/a&b=\"c\".txt", 0}})},
      {"User Profile Default Exclusion", Value::dictionary({{home + "/Library/Caches", 1}})},
      {"Partial File Exclusion", Value::dictionary({{".tmp", 1}, {"node_modules/", 0}})}});
  const Value P = Value::dictionary({{"EnableBandwidthThrottleKey", "1"}, {"BandwidthThrottleAutoPauseKey", "40"},
                                     {"BandwidthThrottleForIdleKey", "90"}, {"BandwidthThrottleKey", "70"}});
  Value prefs = P;
  prefs["svc"] = P;
  const Value cdp = Value::dictionary({{"Enabled", "1"}, {"Frequency", "30"}, {"Username", "svc"}});
  writePlist(appDefaults(), Value::dictionary({{"svc", U}}));
  writePlist(key("DeamonPreferencePath"), prefs);
  writePlist(key("CDPFilePath", {"svc"}), cdp);

  const Value record = store.updateSettingsInPresesistance("alice", "svc", false);
  EXPECT_EQ(record.size(), 26u);  // kind 0: no verify_bkset
  EXPECT_EQ(record["cmb_cdp"], Value("30 Minutes"));
  // The XML line escapes every value, so it reads back whole.
  const Value line = store.updateSettingsInPresesistance("alice", "svc", true);
  const auto attributes = remote::xmlitem::firstElementAttributes(line.asString());
  ASSERT_TRUE(attributes);
  for (const auto& [name, value] : record.asDictionary()) EXPECT_EQ((*attributes)[name], value) << name;

  // A fresh copy: none of the three files.
  for (const std::string& p : {appDefaults(), key("DeamonPreferencePath"), key("CDPFilePath", {"svc"})})
    platform::fileio::removeFile(p);
  store.updateSettingsInClient("alice", "svc", record);
  EXPECT_EQ(readPlist(appDefaults())["svc"], U);
  EXPECT_EQ(readPlist(key("DeamonPreferencePath")), prefs);
  EXPECT_EQ(readPlist(key("CDPFilePath", {"svc"})), cdp);
  EXPECT_EQ(store.updateSettingsInPresesistance("alice", "svc", false), record);
  EXPECT_EQ(delegate->cdpUpdates, 1);
  EXPECT_EQ(delegate->throttleChanges, 1);
  EXPECT_EQ(delegate->excludeChanges, 1);

  // Neither the daemon preference file nor the account's settings are open to other accounts.
  struct stat st {};
  ASSERT_EQ(::stat(key("DeamonPreferencePath").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
  ASSERT_EQ(::stat(appDefaults().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The dashboard's bandwidth sliders reach the engine as percentages: out of range is bounded,
// what is no number is refused and the stored value stays.
TEST_F(SettingsStore, BandwidthValuesFromTheDashboardAreBoundedPercentages) {
  writePlist(key("DeamonPreferencePath"), Value::dictionary({{"svc", Value::dictionary({{"BandwidthThrottleKey", "70"}})}}));
  const struct {
    const char* given;
    const char* stored;
  } cases[] = {{"35", "35"}, {"0", "1"}, {"-20", "1"}, {"250", "100"}, {"999999999999", "100"}, {"fast", "100"},
               {"12abc", "100"}, {"", "100"}};
  for (const auto& c : cases) {
    store.updateSettingsInClient("alice", "svc", Value::dictionary({{"slide_throttle", c.given}}));
    const Value prefs = readPlist(key("DeamonPreferencePath"));
    EXPECT_EQ(prefs["svc"]["BandwidthThrottleKey"].toString(), c.stored) << c.given;
    EXPECT_EQ(prefs["BandwidthThrottleKey"].toString(), c.stored) << c.given;
  }
}

TEST_F(SettingsStore, SettingsEdgeCasesChangeOnlyWhatTheyName) {
  writePlist(key("CDPFilePath", {"svc"}), Value::dictionary({{"Enabled", "1"}, {"Frequency", "60"}, {"Username", "svc"}}));
  writePlist(appDefaults(), Value::dictionary({{"svc", Value::dictionary({
      {"User specified Exclusion", Value::dictionary({{"/keep", 1}})}, {"enableExcludeHiddenFilesKey", true}})}}));
  const Value before = readPlist(appDefaults());
  // Already "60 Minutes": no CDP update; "0" and "" exclusion lists and an equal exclude_hidden change nothing.
  store.updateSettingsInClient("alice", "svc", Value::dictionary({{"chk_cdp", "1"}, {"cmb_cdp", "60 Minutes"},
                                                                   {"lst_fullexclude", "0"}, {"lst_partexclude", ""},
                                                                   {"exclude_hidden", "1"}}));
  EXPECT_EQ(delegate->cdpUpdates, 0);
  EXPECT_EQ(delegate->excludeChanges, 0);
  EXPECT_EQ(readPlist(appDefaults()), before);
  // An unknown cmb_cdp keeps the frequency; "10 Minutes" changes it and is told.
  store.updateSettingsInClient("alice", "svc", Value::dictionary({{"cmb_cdp", "5 Hours"}}));
  EXPECT_EQ(readPlist(key("CDPFilePath", {"svc"}))["Frequency"], Value("60"));
  store.updateSettingsInClient("alice", "svc", Value::dictionary({{"cmb_cdp", "10 Minutes"}}));
  EXPECT_EQ(readPlist(key("CDPFilePath", {"svc"}))["Frequency"], Value("10"));
  EXPECT_EQ(delegate->cdpUpdates, 1);
  // A folder line keeps the path without its "/"; a partial name keeps its "/".
  store.updateSettingsInClient("alice", "svc", Value::dictionary({{"lst_fullexclude", "/srv/x/1\r\n"},
                                                                   {"lst_partexclude", "cache/0\r\n"}}));
  const Value U = readPlist(appDefaults())["svc"];
  EXPECT_EQ(U["User specified Exclusion"], Value::dictionary({{"/srv/x", 1}}));
  EXPECT_EQ(U["Partial File Exclusion"], Value::dictionary({{"cache/", 0}}));
}

// The CPU switch of a deduplicating account turns its deduplication the other way, and the daemon
// is asked to check the account again, with the device it runs as when there is one.
TEST_F(SettingsStore, ADedupAccountsCpuSwitchTurnsDeduplicationAndTheDaemonChecksTheAccountAgain) {
  delegate->kind = 2;
  delegate->realDedup = true;
  delegate->deviceId = "dev-1";
  // Without a dedup settings file the record shows the machine's default, and the computer's name
  // is the one the session registers.
  const Value built = store.updateSettingsInPresesistance("alice", "svc", false);
  EXPECT_EQ(built["chk_optcpu"], Value(HVUtility::optimizeCpuDefaultValue() ? "1" : "0"));
  EXPECT_EQ(built["txt_mpc"], Value(HVUtility::machineName()));

  const std::string dedup = key("DeduplicationSettingFilePath", {"svc"});
  writePlist(dedup, Value::dictionary({{"OptimizeCpu", false}, {"deduplicationEnabled", true}}));
  const struct {
    const char* given;
    std::optional<std::string> device;
    bool optimize;        // stored afterwards
    std::size_t checks;   // checks asked for so far
  } cases[] = {{"1", "dev-1", true, 1},   // switched: deduplication off
               {"1", "dev-1", true, 1},   // the same value again: nothing
               {"yes", "dev-1", true, 1}, // not a switch value: nothing
               {"0", std::nullopt, false, 2}};  // back on, no device known: no DeviceId
  for (const auto& c : cases) {
    delegate->deviceId = c.device;
    store.updateSettingsInClient("alice", "svc", Value::dictionary({{"chk_optcpu", c.given}}));
    const Value file = readPlist(dedup);
    EXPECT_EQ(file["OptimizeCpu"].toBool(), c.optimize) << c.given;
    EXPECT_EQ(file["deduplicationEnabled"].toBool(), !c.optimize) << c.given;
    ASSERT_EQ(delegate->dedupChecks.size(), c.checks) << c.given;
  }
  EXPECT_EQ(delegate->dedupChecks[0], Value::dictionary({{"Profile", "alice"}, {"UserName", "svc"},
                                                         {"Deduplication", false}, {"DeviceId", "dev-1"}}));
  EXPECT_EQ(delegate->dedupChecks[1],
            Value::dictionary({{"Profile", "alice"}, {"UserName", "svc"}, {"Deduplication", true}}));
  // An account that is not a real dedup account keeps its switch.
  delegate->realDedup = false;
  store.updateSettingsInClient("alice", "svc", Value::dictionary({{"chk_optcpu", "1"}}));
  EXPECT_FALSE(readPlist(dedup)["OptimizeCpu"].toBool());
  EXPECT_EQ(delegate->dedupChecks.size(), 2u);
}

TEST_F(SettingsStore, AVerifyScheduleReadsBackInTheFormItWasGiven) {
  delegate->kind = 2;
  for (const char* value : {"00:05:30", "03:14:30"}) {
    store.updateSettingsInClient("alice", "svc", Value::dictionary({{"verify_bkset", value}}));
    EXPECT_EQ(store.updateSettingsInPresesistance("alice", "svc", false)["verify_bkset"], Value(value));
  }
  const Value file = readPlist(key("EnumerationVerifySelectionSettings", {home, "svc"}));
  EXPECT_EQ(file["svc"]["EnumerationFrequency"], Value("Days"));
  EXPECT_EQ(file["svc"]["VerifySelection"], Value("3"));
}

// --- Scheduler records -------------------------------------------------------------------------

class SchedulerStore : public SettingsStore {
 protected:
  void SetUp() override {
    SettingsStore::SetUp();
    // A fixed Wednesday noon.
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 23;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    now = Date{static_cast<double>(std::mktime(&tm))};
    platform::Clock::setNowForTesting([this] { return now.toTimePoint(); });
  }
  void TearDown() override { platform::Clock::setNowForTesting({}); }
  Date at(int dayOffset, int hour, int minute) {
    std::tm tm{};
    const std::time_t t = static_cast<std::time_t>(now.secondsSince1970);
    ::localtime_r(&t, &tm);
    tm.tm_mday += dayOffset;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return Date{static_cast<double>(std::mktime(&tm))};
  }
  NuberoScheduleItem item(std::int32_t backupType, Date time, std::int32_t frequency, std::vector<std::int64_t> days) {
    NuberoScheduleItem i;
    i.username = "svc: alice";
    i.nuberoUserName = "svc";
    i.profileName = "alice";
    i.backupType = backupType;
    i.scheduleTime = time;
    i.frequency = frequency;
    i.selectedDaysForSchedule = std::move(days);
    i.setSSL("YES");
    return i;
  }
  SchedulesArchive archive() { return SchedulesArchive::forAccount("alice"); }
  Date now;
};

TEST_F(SchedulerStore, NextRunDatesFollowTheirFrequency) {
  struct Case {
    const char* what;
    Date time;
    std::int32_t frequency;
    std::vector<std::int64_t> days;
    Date expected;
  };
  const Case cases[] = {
      {"daily, earlier today", at(0, 9, 0), 2, {}, at(1, 9, 0)},
      {"daily, later today", at(0, 18, 0), 2, {}, at(0, 18, 0)},
      {"hourly", at(-3, 9, 15), 1, {}, at(0, 12, 15)},
      {"selected days, today ten minutes ago", at(0, 11, 50), 5, {3}, at(7, 11, 50)},
      {"selected days 1,3,5 from Wednesday noon", at(0, 8, 0), 5, {1, 3, 5}, at(2, 8, 0)},
      {"week-days, later today", at(2, 20, 0), 3, {}, at(0, 20, 0)},
      {"monthly, earlier today", at(0, 9, 0), 4, {}, at(31, 9, 0)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(persistentStorageReadWrite::nextTransferDate(c.time, c.frequency, c.days, now).secondsSince1970,
              c.expected.secondsSince1970)
        << c.what;
  // Week-days: Friday 20:00 seen from Saturday is Monday, not a week later.
  EXPECT_EQ(persistentStorageReadWrite::nextTransferDate(at(0, 20, 0), 3, {}, at(3, 21, 0)).secondsSince1970,
            at(5, 20, 0).secondsSince1970);
  // Monthly from 31 January past its time: the last day of February (day 39 is 2027-01-31).
  EXPECT_EQ(persistentStorageReadWrite::nextTransferDate(at(39, 9, 0), 4, {}, at(39, 12, 0)).secondsSince1970,
            at(39 + 28, 9, 0).secondsSince1970);
}

TEST_F(SchedulerStore, FreqDigitsSetFrequencyAndDaysAndAnEmptyFreqRemovesTheSchedule) {
  ASSERT_TRUE(archive().write({item(0, at(1, 9, 0), 2, {})}));
  const Value base = Value::dictionary({{"bksetname", "Default BackupSet_alice"}, {"nxttrftime", "08:00:00"}});
  Value r = base;
  r["freq"] = "246";
  ASSERT_TRUE(store.updateSchedulerDetailsInClient("alice", "svc", r));
  auto items = archive().read().value();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].frequency, 5);
  EXPECT_EQ(items[0].selectedDaysForSchedule, (std::vector<std::int64_t>{1, 3, 5}));
  EXPECT_EQ(items[0].scheduleTime.secondsSince1970, at(2, 8, 0).secondsSince1970);  // Friday

  r["freq"] = "1234567";
  ASSERT_TRUE(store.updateSchedulerDetailsInClient("alice", "svc", Value::array({r})));
  items = archive().read().value();
  EXPECT_EQ(items[0].frequency, 2);
  EXPECT_EQ(items[0].selectedDaysForSchedule.size(), 7u);

  // A time no format reads refuses the record instead of moving the job to midnight.
  Value bad = r;
  bad["nxttrftime"] = "half past eight";
  EXPECT_FALSE(store.updateSchedulerDetailsInClient("alice", "svc", bad));
  EXPECT_EQ(archive().read().value(), items);

  // The ":" repair reads an hour with two colons.
  r["nxttrftime"] = "7::";
  ASSERT_TRUE(store.updateSchedulerDetailsInClient("alice", "svc", r));
  EXPECT_EQ(archive().read().value()[0].scheduleTime.secondsSince1970, at(1, 7, 0).secondsSince1970);

  r["freq"] = "";
  ASSERT_TRUE(store.updateSchedulerDetailsInClient("alice", "svc", r));
  EXPECT_TRUE(archive().read().value().empty());
}

TEST_F(SchedulerStore, SchedulerRecordsBuiltFromFixtureFilesRecreateThemOnAFreshCopy) {
  const NuberoScheduleItem online = item(0, at(2, 8, 0), 5, {1, 3, 5});
  const NuberoScheduleItem local = item(1, at(0, 21, 30), 2, {0, 1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(archive().write({online, local}));
  const std::string settings = key("NotificationDetailsFilePath", {home, "svc"});
  const Value n = Value::dictionary({{"startMissedJobState", 1}, {"desktopNotfnState", 0}, {"notifyMe", 1},
                                     {"emailEnableState", 1}, {"emailIDs", "a@example.invalid"},
                                     {"notifyMeOfLocal", 0}, {"emailEnableStateOfLocal", 0}, {"emailIDsOfLocal", ""}});
  writePlist(settings, n);
  const std::string root = key("NotificationDetailsRootFilePath", {"svc"});
  writePlist(root, Value::dictionary({{"EnableCutoffTimeKey", 1}, {"CutoffTimeKey", at(0, 6, 45)},
                                      {"LocalEnableCutoffTimeKey", 0}}));

  const Value records = store.updateSchedulerInPresesistance("alice", "svc", "online", false);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.at(0)["freq"], Value("246"));
  EXPECT_EQ(records.at(0)["cutoff"], Value("06:45:00 AM"));
  EXPECT_EQ(records.at(1)["freq"], Value("1234567"));
  const Value xml = store.updateSchedulerInPresesistance("alice", "svc", "local", true);
  EXPECT_EQ(xml.asString().find("<item recno=\"1\""), 0u);  // online first whatever was asked
  EXPECT_NE(xml.asString().find("<item recno=\"2\""), std::string::npos);

  // A fresh copy: the same jobs at other times and days, and no notification files.
  ASSERT_TRUE(archive().write({item(0, at(5, 1, 0), 2, {}), item(1, at(5, 2, 0), 5, {4})}));
  platform::fileio::removeFile(settings);
  platform::fileio::removeFile(root);
  for (std::size_t i = 0; i < records.size(); ++i) {
    Value r = records.at(i);
    r["misssch_mac"] = r["misssch"];
    r["desknoti_mac"] = r["desknoti"];
    ASSERT_TRUE(store.updateSchedulerDetailsInClient("alice", "svc", Value::array({r})));
  }
  EXPECT_EQ(archive().read().value(), (SchedulesArchive::Items{online, local}));
  EXPECT_EQ(readPlist(settings), n);
  EXPECT_EQ(store.updateSchedulerInPresesistance("alice", "svc", "online", false), records);
}

// The dashboard's e-mail value is bounded: an over-long one is named in the trace and never
// reaches the settings the monitor reads; the rest of the record still applies.
TEST_F(SchedulerStore, AnOverLongEmailValueFromTheDashboardIsRefusedAndTheStoredAddressesStay) {
  ASSERT_TRUE(archive().write({item(0, at(1, 9, 0), 2, {})}));
  const std::string settings = key("NotificationDetailsFilePath", {home, "svc"});
  writePlist(settings, Value::dictionary({{"emailEnableState", 1}, {"emailIDs", "a@example.invalid"}, {"notifyMe", 1}}));
  plomartest::TraceCapture capture;
  const Value record = Value::dictionary({{"bksetname", "Default BackupSet_alice"},
                                          {"nxttrftime", "08:00:00"},
                                          {"freq", "1234567"},
                                          {"mailnoti", "3"},
                                          {"email", std::string(100000, 'a') + "@example.invalid"}});
  ASSERT_TRUE(store.updateSchedulerDetailsInClient("alice", "svc", record));
  const Value n = readPlist(settings);
  EXPECT_EQ(n["emailIDs"], Value("a@example.invalid"));
  EXPECT_EQ(n["emailEnableState"], Value(1));
  EXPECT_EQ(n["notifyMe"], Value(0));
  EXPECT_EQ(capture.countContaining(platform::TraceKind::Remote, "e-mail addresses of 100016 bytes refused"), 1u);
  // A list of ordinary length is taken.
  Value ordinary = record;
  ordinary["email"] = "b@example.invalid, c@example.invalid";
  ASSERT_TRUE(store.updateSchedulerDetailsInClient("alice", "svc", ordinary));
  EXPECT_EQ(readPlist(settings)["emailIDs"], Value("b@example.invalid, c@example.invalid"));
}

TEST_F(SchedulerStore, AScheduleChangeWithoutARecordAppliesNothing) {
  const Date time = at(1, 10, 0);
  ASSERT_TRUE(archive().write({item(0, time, NuberoScheduleItem::kDaily, {})}));
  struct Case {
    const char* name;
    Value content;
  } cases[] = {{"an empty list", Value::array()},
               {"a list of nothing", Value::array({Value()})},
               {"a list of text", Value::array({Value("freq")})},
               {"a record without fields", Value::dictionary()},
               {"text", Value("<item freq=\"\"/>")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(store.updateSchedulerDetailsInClient("alice", "svc", c.content));
    EXPECT_FALSE(store.createNewScheduleFromUI("online", "svc", "alice", c.content));
    const auto items = archive().read().value_or(SchedulesArchive::Items{});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].scheduleTime, time);
  }
  // Without a schedule, nothing is created either.
  ASSERT_TRUE(archive().write({}));
  EXPECT_FALSE(store.updateSchedulerDetailsInClient("alice", "svc", Value::array()));
  EXPECT_TRUE(archive().read().value_or(SchedulesArchive::Items{}).empty());
}

TEST_F(SchedulerStore, AUserWithoutASchedulGetsOneEmptyRecordOfTheAskedKind) {
  const Value records = store.updateSchedulerInPresesistance("alice", "svc", "local", false);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.at(0)["recno"], Value("2"));
  EXPECT_EQ(records.at(0)["freq"], Value(""));
  EXPECT_EQ(records.at(0)["nxttrftime"], Value(""));
}

// --- Backup sets -------------------------------------------------------------------------------

class BackupSetStore : public SettingsStore {
 protected:
  std::string folder() { return *persistentStorageReadWrite::setFolder("alice", "svc"); }
  // The set files the backups read, by kind: online, local, and the running local backup's copy.
  static std::string setFile(const char* kind) {
    const std::string k = kind;
    if (k == "temp") return persistentStorageReadWrite::tempLocalBackupsetReferenceFile("svc");
    return persistentStorageReadWrite::backupsetReferenceFile(k == "online", "alice", "svc");
  }
  std::vector<std::string> reference(const char* kind) {
    std::vector<std::string> out;
    const Value list = readPlist(setFile(kind));
    for (const Value& v : list.asArray()) out.push_back(v.asString());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(BackupSetStore, ASetTextAddsAFolderOverItsChildrenAndTakesPathsOut) {
  for (const char* d : {"Documents/a", "Pictures", "Music"}) platform::fileio::createDirectories(home + "/" + d);
  writePlist(setFile("online"),
             Value::array({home + "/Documents/a", home + "/Pictures", home + "/Music/song.mp3"}));
  const std::string text = "Documents\\1\\n" + home + "/Documents/x\\1\n" + home + "/Pictures\\0\n" + home +
                           "/Music/song.mp3\\1\n/nowhere/else\\0";
  ASSERT_TRUE(store.updateBackupsetFromPropagation(text, "OnlineBackupSet", "alice", "svc"));
  EXPECT_EQ(reference("online"),
            (std::vector<std::string>{home + "/Documents", home + "/Music/song.mp3"}));
  // Both size files the daemon's size runs share wait for the new paths' sizes.
  for (const char* file : {"BackupsetSizePath", "NewOnlineBackupsetSizePath"}) {
    EXPECT_EQ(readPlist(key(file, {home, "svc"})),
              Value::dictionary({{home + "/Documents", "--"}, {home + "/Music/song.mp3", "--"}}))
        << file;
  }
  EXPECT_EQ(readPlist(key("DedupBackupsetOrder", {home, "svc"}))[home + "/Documents"], Value("0"));
  struct stat st {};
  ASSERT_EQ(::stat(setFile("online").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The local set: a flag-0 line for a path it never had changes nothing else.
  ASSERT_TRUE(store.updateBackupsetFromPropagation("Music\\1\n/x/y\\0", "LocalBackupSet", "alice", "svc"));
  EXPECT_EQ(reference("local"), (std::vector<std::string>{home + "/Music"}));
  EXPECT_EQ(reference("temp"), reference("local"));
}

// The rule is the account's own: the home belongs to a second uid; what it may read enters the set
// wherever it lies, what it may not (a root-only folder, another account's private home, "..",
// a link or macro that leads there) is refused and named.
TEST_F(BackupSetStore, PathsOutsideWhatTheAccountMayReadAreRefusedAndNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home to another uid";
  ::chmod(keys.path("").c_str(), 0755);
  ::chmod(keys.homeRoot().c_str(), 0755);
  const std::string bob = keys.makeHome("bob");
  platform::fileio::createDirectories(bob + "/secret");
  ASSERT_EQ(::chown(bob.c_str(), 64000, 64000), 0);
  ::chmod(bob.c_str(), 0700);
  const std::string closed = keys.path("root-only");
  platform::fileio::createDirectories(closed + "/inner");
  ::chmod(closed.c_str(), 0700);
  platform::fileio::createDirectories(home + "/Documents");
  ASSERT_EQ(::symlink("/etc", (home + "/etc-link").c_str()), 0);
  ASSERT_EQ(::symlink((bob + "/secret").c_str(), (home + "/bob-link").c_str()), 0);
  ASSERT_EQ(::symlink(closed.c_str(), (home + "/closed-link").c_str()), 0);
  for (const std::string& p : {home, home + "/Documents", home + "/etc-link", home + "/bob-link", home + "/closed-link"})
    ASSERT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p;
  const std::vector<std::string> refusedPaths = {
      closed, closed + "/inner", bob + "/secret", home + "/../bob/secret", home + "/Documents/../../bob",
      home + "/closed-link/inner", home + "/bob-link", "relative/path"};
  std::vector<std::string> paths = refusedPaths;
  for (const std::string& p : {home + "/Documents", std::string("/etc"), home + "/etc-link/passwd"}) paths.push_back(p);
  std::vector<std::string> refused;
  EXPECT_FALSE(store.updateBackupset(paths, "OnlineBackupSet", "alice", "svc", &refused));
  EXPECT_EQ(refused, refusedPaths);
  EXPECT_EQ(reference("online"), (std::vector<std::string>{"/etc", home + "/Documents", home + "/etc-link/passwd"}));

  // The same through a set text, macros included.
  std::string text;
  for (const std::string& p : {closed, bob + "/secret", std::string("Documents:/../../bob"), home + "/etc-link"})
    text += p + "\\1\n";
  refused.clear();
  const Value flags = store.backupsetDictionaryFromText(text + "Documents\\1", "OnlineBackupSet", "alice", false, &refused);
  EXPECT_EQ(flags, Value::dictionary({{home + "/Documents", "1"}, {home + "/etc-link", "1"}}));
  EXPECT_EQ(refused.size(), 3u);
}

// The local set's size files are tried again when a write fails: the "New" file a size run
// holds at the first attempt still gets the kept size and the new path.
TEST_F(BackupSetStore, ALocalSetSizeFileThatCannotBeWrittenAtFirstIsWrittenAtALaterAttempt) {
  for (const char* d : {"Documents", "Music"}) platform::fileio::createDirectories(home + "/" + d);
  const std::string sizes = key("LocalBackupsetSizePath", {home, "svc"});
  const std::string newSizes = key("NewLocalBackupsetSizePath", {home, "svc"});
  writePlist(sizes, Value::dictionary({{home + "/Documents", "123"}}));
  // Something else stands where the "New" file goes until the first attempt has written the other.
  platform::fileio::createDirectories(newSizes, 0700);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, text::deletingLastPathComponent(sizes).c_str(), IN_MOVED_TO), 0);
  std::atomic<bool> done{false};
  std::thread unblock([&] {
    alignas(struct inotify_event) char buffer[4096];
    while (!done) {
      struct pollfd p {watch, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(watch, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if (e->len && std::string(e->name) == text::lastPathComponent(sizes)) {
          ::rmdir(newSizes.c_str());
          return;
        }
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
      }
    }
  });
  const bool updated = store.updateBackupset({home + "/Documents", home + "/Music"}, "LocalBackupSet", "alice", "svc");
  done = true;
  unblock.join();
  ::close(watch);
  ASSERT_TRUE(updated);
  EXPECT_EQ(readPlist(newSizes), Value::dictionary({{home + "/Documents", "123"}, {home + "/Music", "--"}}));
  EXPECT_EQ(readPlist(sizes), Value::dictionary({{home + "/Documents", "123"}, {home + "/Music", "--"}}));
  EXPECT_EQ(reference("local"), (std::vector<std::string>{home + "/Documents", home + "/Music"}));
}

TEST_F(BackupSetStore, APartialExclusionTextKeepsTheDefaultEntries) {
  writePlist(appDefaults(), Value::dictionary({{"svc", Value::dictionary({{"Partial File Exclusion",
      Value::dictionary({{"Cloud-Drive", true}, {".cache", true}})}})}}));
  store.updatePartialExcludefromPropagation("Cloud-Drive0\\n.tmp1\\nnode_modules/0", "alice", "svc");
  EXPECT_EQ(readPlist(appDefaults())["svc"]["Partial File Exclusion"],
            Value::dictionary({{"Cloud-Drive", true}, {".tmp", true}, {"node_modules/", false}}));
  EXPECT_EQ(delegate->excludeChanges, 1);
}

// The set record the dashboard gets, applied as its paths to a fresh copy, gives the same set.
TEST_F(BackupSetStore, ASetRecordBuiltFromFixtureFilesRecreatesTheSetOnAFreshCopy) {
  for (const char* d : {"Documents", "Pictures/2024 & <old>"}) platform::fileio::createDirectories(home + "/" + d);
  ASSERT_TRUE(platform::fileio::atomicWrite(home + "/notes \"a\".txt", "x"));
  const std::vector<std::string> set = {home + "/Documents", home + "/Pictures/2024 & <old>", home + "/notes \"a\".txt"};
  Value sizes = Value::dictionary();
  for (const std::string& p : set) sizes[p] = "--";
  writePlist(key("NewOnlineBackupsetSizePath", {home, "svc"}), sizes);
  const Value record = store.getBackupSetSizeDetailsForBackupType("OnlineBackupSet", "alice", "svc", true);
  ASSERT_EQ(record.size(), set.size());
  std::vector<std::string> paths;
  for (const Value& e : record.asArray()) paths.push_back(text::standardizePath(e["path"].toString()));
  ASSERT_TRUE(store.updateBackupset(paths, "OnlineBackupSet", "alice", "svc"));
  std::vector<std::string> expected = set;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(reference("online"), expected);
}

// The periodic-cleanup record in both forms recreates the user's three settings on a fresh copy.
TEST_F(SettingsStore, ACleanupRecordBuiltFromFixtureFilesRecreatesThemOnAFreshCopy) {
  const Value U = Value::dictionary({{"AutomaticSync", true}, {"mNumberOfDays", 30}, {"mPercentageOfFiles", 20}});
  writePlist(appDefaults(), Value::dictionary({{"svc", U}}));
  const Value record = store.updatePeriodicCleanupSettingsInPresesistance("alice", "svc", false);
  const Value line = store.updatePeriodicCleanupSettingsInPresesistance("alice", "svc", true);
  const auto attributes = remote::xmlitem::firstElementAttributes(line.asString());
  ASSERT_TRUE(attributes);
  for (const Value& given : {record, *attributes}) {
    writePlist(appDefaults(), Value::dictionary({{"svc", Value::dictionary()}}));
    store.updatePeriodicCleanupDetailsInClient("alice", "svc", given);
    EXPECT_EQ(readPlist(appDefaults())["svc"], U) << platform::json::serialize(given);
  }
}

TEST_F(BackupSetStore, SizeDetailsReportMissingAndUnmeasuredEntries) {
  platform::fileio::createDirectories(home + "/Documents");
  ASSERT_TRUE(platform::fileio::atomicWrite(home + "/notes.txt", "x"));
  delegate->kind = 2;
  writePlist(key("DedupBackupsetSize", {home, "svc"}),
             Value::dictionary({{home + "/Documents", Value::dictionary({{"fileSize", "10"}, {"fileCount", "2"}, {"IsFile", "0"}})},
                                {home + "/notes.txt", Value::dictionary({{"IsFile", "1"}})},
                                {home + "/Gone", Value::dictionary({{"IsFile", "0"}})}}));
  EXPECT_EQ(store.getBackupSetSizeDetailsForBackupType("OnlineBackupSet", "alice", "svc", true),
            Value::array({Value::dictionary({{"path", home + "/Documents/"}, {"size", "10"}, {"count", "2"}}),
                          Value::dictionary({{"path", home + "/Gone"}, {"size", "Folder is missing"}, {"count", "Folder is missing"}}),
                          Value::dictionary({{"path", home + "/notes.txt"}, {"size", "scanning"}, {"count", "scanning"}})}));
  writePlist(key("NewLocalBackupsetSizePath", {home, "svc"}),
             Value::dictionary({{home + "/Documents", "--"}, {home + "/notes.txt", "1"}, {home + "/Gone", "5"}}));
  EXPECT_EQ(store.getBackupSetSizeDetailsForBackupType("LocalBackupSet", "alice", "svc", true),
            Value::array({Value::dictionary({{"path", home + "/Documents/"}, {"size", ""}, {"count", ""}}),
                          Value::dictionary({{"path", home + "/Gone"}, {"size", "File/Folder is missing"}, {"count", "File/Folder is missing"}}),
                          Value::dictionary({{"path", home + "/notes.txt"}, {"size", "1"}, {"count", ""}})}));
  // What a size run measured: its size and count, for the online set of a plain account too.
  delegate->kind = 0;
  const Value measured = Value::dictionary({{"fileCount", 2}, {"fileSize", 10}, {"fileStatus", true}});
  writePlist(key("NewOnlineBackupsetSizePath", {home, "svc"}),
             Value::dictionary({{home + "/Documents", measured}, {home + "/Gone", measured}}));
  EXPECT_EQ(store.getBackupSetSizeDetailsForBackupType("OnlineBackupSet", "alice", "svc", true),
            Value::array({Value::dictionary({{"path", home + "/Documents/"}, {"size", "10"}, {"count", "2"}}),
                          Value::dictionary({{"path", home + "/Gone"}, {"size", "File/Folder is missing"}, {"count", "File/Folder is missing"}})}));
}

// --- Intake ------------------------------------------------------------------------------------

class IntakeStore : public SchedulerStore {
 protected:
  Value throttle() { return readPlist(key("DeamonPreferencePath"))["svc"]["BandwidthThrottleKey"]; }
  std::string line(const char* type, const char* k, const std::string& value, int id, const char* set = nullptr) {
    std::string text = std::string("<item type=\"") + type + "\" key=\"" + k + "\" value=\"" + value + "\" id=\"" +
                       std::to_string(id) + "\"";
    if (set) text += std::string(" bksetname=\"") + set + "\"";
    return text + "/>\r\n";
  }
};

TEST_F(IntakeStore, AMessageOfMixedTypesAppliesEveryTypeOnlyOnceAndOnlyWhenNewer) {
  platform::fileio::createDirectories(home + "/Documents");
  ASSERT_TRUE(archive().write({item(0, at(1, 9, 0), 2, {})}));
  const std::string lines = line("set", "slide_throttle", "40", 5) +
                            line("sch", "freq", "246", 6, "Default BackupSet") +
                            line("bkpset_mac", "DefaultBackupSet", "Documents\\1", 7);
  store.parsePropagationData(lines, "svc", {"alice"}, false, false);
  EXPECT_EQ(throttle(), Value("40"));
  EXPECT_EQ(archive().read().value()[0].selectedDaysForSchedule, (std::vector<std::int64_t>{1, 3, 5}));
  const Value set = readPlist(persistentStorageReadWrite::backupsetReferenceFile(true, "alice", "svc"));
  EXPECT_EQ(set, Value::array({home + "/Documents"}));
  EXPECT_EQ(delegate->repushed, std::vector<std::string>{"alice"});

  // The same numbers again, and older ones, change nothing.
  store.parsePropagationData(line("set", "slide_throttle", "10", 5) + line("set", "slide_throttle", "20", 4), "svc",
                             {"alice"}, false, false);
  EXPECT_EQ(throttle(), Value("40"));
  EXPECT_EQ(delegate->repushed.size(), 1u);
}

TEST_F(IntakeStore, ALongBackupSetLineIsReadWhole) {
  platform::fileio::createDirectories(home + "/Documents");
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "/gone/path/number/" + std::to_string(i) + "\\0\\n";
  text += "Documents\\1";
  store.parsePropagationData(line("bkpset_mac", "LocalBackupSet", text, 1), "svc", {"alice"}, false, false);
  EXPECT_EQ(readPlist(persistentStorageReadWrite::backupsetReferenceFile(false, "alice", "svc")),
            Value::array({home + "/Documents"}));
}

TEST_F(IntakeStore, ALockedFieldIsRecordedButAppliedOnlyFromAnAdministrator) {
  ASSERT_TRUE(store.writeLockDetails(persistentStorageReadWrite::fetchLockSettings("6", true), "svc"));
  store.parsePropagationData(line("set", "slide_throttle", "30", 10), "svc", {"alice"}, false, false);
  EXPECT_TRUE(throttle().isNull());
  EXPECT_EQ(readPlist(key("PropagationDetails", {home}))["svc"]["slide_throttle"], Value("10"));
  store.parsePropagationData(line("set", "slide_throttle", "30", 10), "svc", {"alice"}, false, true);
  EXPECT_EQ(throttle(), Value("30"));
}

TEST_F(IntakeStore, AProfileWithNothingToApplyDoesNotEndTheIntakeForTheNext) {
  keys.makeHome("bob");
  ASSERT_TRUE(store.shouldAcceptPropagationChangesforOp("slide_throttle", 50, "svc", std::nullopt, "alice", false));
  store.parsePropagationData(line("set", "slide_throttle", "55", 20), "svc", {"alice", "bob"}, false, false);
  EXPECT_EQ(throttle(), Value("55"));  // applied for bob
  EXPECT_EQ(delegate->repushed, (std::vector<std::string>{"alice", "bob"}));
}

TEST_F(IntakeStore, TheFirstFullPullOnlyRecordsTheNumbers) {
  const std::string lines = line("set", "slide_throttle", "70", 3) + line("sch", "freq", "", 4, "LocalBackupSet");
  store.parseTotalPropagationData(lines, "svc", "alice", false);
  EXPECT_TRUE(throttle().isNull());
  const Value ids = readPlist(key("PropagationDetails", {home}))["svc"];
  EXPECT_EQ(ids["slide_throttle"], Value("3"));
  EXPECT_EQ(ids["freqLB"], Value("4"));
  store.parseTotalPropagationData(line("set", "slide_throttle", "70", 8), "svc", "alice", false);
  EXPECT_EQ(throttle(), Value("70"));
}

TEST_F(IntakeStore, AFirstPolicyAppliesOnlyLocksAndTheSwitchThenNewerFieldsApply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the home to another uid";
  platform::fileio::createDirectories(home + "/Documents");
  // The home belongs to its account; a folder only root may read lies beside it.
  ::chmod(keys.path("").c_str(), 0755);
  ::chmod(keys.homeRoot().c_str(), 0755);
  for (const std::string& p : {home, home + "/Documents"}) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  const std::string closed = keys.path("root-only");
  platform::fileio::createDirectories(closed);
  ::chmod(closed.c_str(), 0700);
  const auto field = [](std::int64_t time, Value value) {
    return Value(platform::json::serialize(Value::dictionary({{"time", time}, {"value", value}})));
  };
  const auto policy = [&](std::int64_t t) {
    Value entries = Value::array({Value::dictionary({{"path", "Documents"}, {"chk", "1"}}),
                                  Value::dictionary({{"path", "Pictures"}, {"chk", "0"}}),
                                  Value::dictionary({{"path", closed}, {"chk", "1"}})});
    return Value::dictionary({{"content", Value::dictionary({
        {"settings", Value::array({Value::dictionary({{"slide_throttle", field(t, "35")}})})},
        {"backupset", Value::array({Value::dictionary({{"bkpsetname", "Default BackupSet_MAC"},
                                                       {"bkpcontent", field(t, entries)}})})},
        {"config", Value::array({Value::dictionary({{"lock", field(t, "1")}, {"chk_noti", field(t, "0")}})})}})}});
  };
  store.parseWebsockPropagationData(policy(100), "svc", "alice", false, true);
  EXPECT_TRUE(throttle().isNull());
  EXPECT_EQ(readPlist(key("lockDetailsPath", {"svc"}))["chk_cdp"], Value(1));
  EXPECT_EQ(readPlist(key("NotificationDetailsRootFilePath", {"svc"}))["adminNotificationEnableState"], Value(0));
  // The switch itself is kept in root's own record, which alone decides.
  EXPECT_EQ(readPlist(key("AdminNotificationBlockPath", {"svc"}))["adminNotificationEnableState"], Value(0));
  EXPECT_FALSE(AdminNotificationBlock::isBlocked("svc"));
  const std::string reference = persistentStorageReadWrite::backupsetReferenceFile(true, "alice", "svc");
  EXPECT_FALSE(platform::fileio::exists(reference));

  store.parseWebsockPropagationData(policy(100), "svc", "alice", false, true);  // equal times
  EXPECT_TRUE(throttle().isNull());
  store.parseWebsockPropagationData(policy(101), "svc", "alice", false, true);
  EXPECT_EQ(throttle(), Value("35"));
  // Pictures is unselected and the root-only folder refused: only Documents.
  EXPECT_EQ(readPlist(reference), Value::array({home + "/Documents"}));
}

std::string gzipBase64(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return urlEncode::base64EncodeData(out);
}

TEST_F(IntakeStore, AnAdministratorMessageAppliesToItsTargetsAndLocksTheOthers) {
  ASSERT_TRUE(store.writeLockDetails(persistentStorageReadWrite::fetchLockSettings("6", true), "svc"));
  // pusers is read wherever it stands in the line.
  const std::string lines = "<item type=\"set\" key=\"slide_throttle\" value=\"44\" id=\"3\" pusers=\"svc\"/>\r\n"
                            "<item lousers=\"all\" key=\"5,6\"/>\r\n<item ulusers=\"other\" key=\"5\"/>\r\n";
  store.parsePropagationDataForAdminAcc(gzipBase64(lines), "parent", {{"svc", {"alice"}}, {"other", {"alice"}}});
  EXPECT_EQ(throttle(), Value("44"));  // an administrator passes the lock
  EXPECT_EQ(readPlist(key("AdminConsolePropagationDetails", {home}))["svc"]["slide_throttle"], Value("3"));
  // "other" is in both lists: locked.
  EXPECT_EQ(readPlist(key("lockDetailsPath", {"other"})),
            Value::dictionary({{"chk_update", true}, {"chk_autopause", true}}));
  EXPECT_EQ(readPlist(key("lockDetailsPath", {"svc"})), Value::dictionary({{"chk_autopause", true}}));
}

TEST_F(IntakeStore, AnAdministratorMessageThatInflatesPastItsCapChangesNothing) {
  std::string lines = "<item type=\"set\" key=\"slide_throttle\" value=\"44\" id=\"3\" pusers=\"all\"/>\r\n";
  lines += std::string(persistentStorageReadWrite::kMaximumAdminPropagationBytes, ' ');
  store.parsePropagationDataForAdminAcc(gzipBase64(lines), "parent", {{"svc", {"alice"}}});
  EXPECT_TRUE(throttle().isNull());
  EXPECT_FALSE(persistentStorageReadWrite::gunzipCapped("not gzip", 100));
}

TEST_F(SettingsStore, AnInstallRequestRunsOncePerNumberAndOnlyForThisMachine) {
  const std::string marker = DesktopAccountFolder::path("alice") + "/remoteInstall";
  store.remoteInstallFromAdmin("<item type=\"install\" id=\"7\"/>", "parent");
  EXPECT_EQ(delegate->launches, 1);  // no monitor ran: the marker, then a monitor as the console user
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  // The console account's own, in its own folder: its monitor consumes it, no other account sees it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat homeStat {};
  ASSERT_EQ(::stat(home.c_str(), &homeStat), 0);
  EXPECT_EQ(st.st_uid, homeStat.st_uid);
  store.remoteInstallFromAdmin("<item type=\"install\" id=\"7\"/>", "parent");  // equal: ignored
  EXPECT_EQ(delegate->launches, 1);
  delegate->monitorRunning = true;
  store.remoteInstallFromAdmin("<item type=\"install\" id=\"8\"/>", "parent");
  ASSERT_EQ(delegate->toMonitor.size(), 1u);
  EXPECT_EQ(delegate->toMonitor[0]["tag"], Value(1));
  EXPECT_EQ(delegate->toMonitor[0]["data"]["ChannelType"], Value("remoteInstall"));

  const std::string me = HVUtility::machineIDForRemoteMange().value_or("") + "_" + HVUtility::machineName();
  std::string upper = me, lowerName = me;
  for (char& c : lowerName) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other = lowerName != me ? lowerName : upper;
  ASSERT_NE(other, me);
  struct Case {
    Value config;
    bool runs;
  } cases[] = {{Value::dictionary({{"value", 1}, {"machines", "X_y," + me}}), true},
               {Value::dictionary({{"value", 1}, {"machines", other}}), false},  // compared exactly
               {Value::dictionary({{"value", 1}}), false},
               {Value::dictionary({{"install", 1}}), true}};
  for (const Case& c : cases) EXPECT_EQ(store.processMachineInfoForInstall(c.config), c.runs) << platform::json::serialize(c.config);
}

TEST_F(IntakeStore, AnAdministratorFullPullRecordsFirstAndAFreshInstallationNeverRunsItsRequest) {
  const auto document = [](int id, const char* throttle) {
    return gzipBase64(std::string("<Admin><User id=\"svc\">") + "<slide_throttle type=\"set\" value=\"" + throttle +
                      "\" id=\"" + std::to_string(id) + "\"/>" +
                      "<freq type=\"sch\" value=\"246\" id=\"" + std::to_string(id) + "\" bksetname=\"LocalBackupSet\"/>" +
                      "<nxttrftime type=\"sch\" value=\"08:00:00\" id=\"" + std::to_string(id) + "\" bksetname=\"LocalBackupSet\"/>" +
                      "<lock type=\"lock\" value=\"0000001\"/>" + "<install type=\"install\" id=\"" + std::to_string(id) +
                      "\"/></User><User id=\"other\"/></Admin>");
  };
  const std::string newInstall = key("NewInstall");
  platform::fileio::createDirectories(text::deletingLastPathComponent(newInstall));
  ASSERT_TRUE(platform::fileio::atomicWrite(newInstall, ""));
  store.parseTotalAdminPropagationDataForAdminAcc(document(4, "61"), "parent", "svc", "alice", true);
  EXPECT_TRUE(throttle().isNull());  // only recorded
  EXPECT_EQ(readPlist(key("lockDetailsPath", {"svc"}))["chk_autopause"], Value(1));
  EXPECT_EQ(readPlist(key("AdminConsolePropagationDetails", {home}))["svc"]["freqLB"], Value("4"));
  EXPECT_EQ(delegate->launches, 0);  // the fresh installation's request is recorded as done
  EXPECT_FALSE(platform::fileio::exists(newInstall));

  store.parseTotalAdminPropagationDataForAdminAcc(document(5, "62"), "parent", "svc", "alice", false);
  EXPECT_EQ(throttle(), Value("62"));
  const auto items = archive().read().value_or(SchedulesArchive::Items{});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].backupType, 1);
  EXPECT_EQ(items[0].selectedDaysForSchedule, (std::vector<std::int64_t>{1, 3, 5}));
  EXPECT_EQ(delegate->launches, 1);  // a newer request runs
}

}  // namespace
