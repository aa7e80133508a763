// The remote settings store against real files in a temporary key table and home.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "foundation/HVLocalizedString.h"
#include "platform/Clock.h"
#include "platform/FileIO.h"
#include "platform/PropertyList.h"
#include "platform/Text.h"
#include "remote/PersistentStorageReadWrite.h"
#include "remote/XmlItem.h"
#include "schedule/ScheduleSettingsFile.h"
#include "schedule/SchedulesArchive.h"
#include "testing/TempKeyTable.h"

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

}  // namespace
